// window_probe: reads the end state of a running provisor.exe from outside, as another
// program on the desktop can: the counters' texts, the number of rows and where the
// list's rows are on the screen (the Wine stage checks the rows' colours there).
//
//   window_probe.exe      prints "counters S F T", "rows N", "list L T R B" (screen pixels
//                         of the rows' area); exit 1 when no station window is up
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kStationWindowClass[] = L"ProvisorDialogWindow";
constexpr int kSuccessValue = 1004;
constexpr int kFailureValue = 1006;
constexpr int kTotalValue = 1008;
constexpr int kDeviceList = 1016;
constexpr UINT kTimeoutMs = 5000;
constexpr int kMaxText = 256;

// The control's text through WM_GETTEXT, which the system carries across processes.
std::string ControlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    wchar_t text[kMaxText] = {};
    DWORD_PTR got = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, kMaxText, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, kTimeoutMs, &got);
    char utf8[kMaxText * 4] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), nullptr, nullptr);
    return utf8;
}

}  // namespace

int main() {
    HWND dialog = FindWindowW(kStationWindowClass, nullptr);
    if (dialog == nullptr) {
        std::fprintf(stderr, "window_probe: no station window\n");
        return 1;
    }
    std::printf("counters %s %s %s\n", ControlText(dialog, kSuccessValue).c_str(),
                ControlText(dialog, kFailureValue).c_str(),
                ControlText(dialog, kTotalValue).c_str());
    HWND list = GetDlgItem(dialog, kDeviceList);
    DWORD_PTR rows = 0;
    SendMessageTimeoutW(list, LVM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &rows);
    std::printf("rows %d\n", static_cast<int>(rows));
    RECT area{};
    GetClientRect(list, &area);
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&area), 2);
    DWORD_PTR header = 0;
    SendMessageTimeoutW(list, LVM_GETHEADER, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &header);
    RECT headerRect{};
    if (header != 0 && GetWindowRect(reinterpret_cast<HWND>(header), &headerRect)) {
        area.top += headerRect.bottom - headerRect.top;
    }
    std::printf("list %ld %ld %ld %ld\n", area.left, area.top, area.right, area.bottom);
    return 0;
}

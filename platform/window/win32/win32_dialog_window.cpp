/*
 * Creates a top-level Win32 window from a dialog template, with one child window per control. The
 * dialog font is picked from installed faces, and control rectangles come from the base units
 * measured with that font. Each control is kept as an Entry in creation order; Find (by id) and
 * FindHandle (by window) back every setter, getter and message handler. Grid lists also carry a
 * ListState that holds row colours, column fonts, the fonts the list owns and its row-height image
 * list, and the custom-draw handler reads it. StationWindowProc routes messages to HandleMessage,
 * which forwards clicks, sizing, close requests, device changes and keys to DialogEvents. m_ended,
 * once set by EndDialog, WM_DESTROY or a failed creation, turns later calls into no-ops and stops
 * RunMessageLoop, which returns the code given to EndDialog.
 */
#include "platform/window/win32/win32_dialog_window.h"

#include <windows.h>
// after windows.h
#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/window/win32/win32_control_params.h"

namespace prov {

namespace {

// Registered once per process by RegisterWindowClassOnce; the constructor creates every dialog
// window with this class.
constexpr wchar_t kWindowClass[] = L"ProvisorDialogWindow";
// Posted by PostToUi: run the queued calls.
constexpr UINT kWmRunPosted = WM_APP + 1;
// A text read back from a control is cut at this many UTF-16 units.
constexpr int kMaxTextUnits = 4096;
// The open-file dialog's path buffer, in UTF-16 units.
constexpr DWORD kMaxPathUnits = 32768;
// Grey of the empty list's text.
constexpr COLORREF kEmptyTextColor = RGB(0x6d, 0x6d, 0x6d);

void RegisterWindowClassOnce(WNDPROC proc) {
    // The static initialiser runs once, so only the first caller's proc is registered. The
    // common-control classes are initialised here, before any list, tab or tree child is created.
    // A failed registration is not reported here; CreateWindowExW then fails and the constructor
    // marks the window ended.
    static const bool registered = [proc] {
        INITCOMMONCONTROLSEX init{sizeof(init), ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES |
                                                    ICC_TREEVIEW_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&init);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        // The Win32 convention that a system colour index plus one stands for that colour's brush.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kWindowClass;
        wc.lpfnWndProc = proc;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

std::wstring WindowText(HWND hwnd) {
    const int n = GetWindowTextLengthW(hwnd);
    // One more unit for the terminating NUL that GetWindowTextW writes. The resize keeps only the
    // units actually copied, so text that changed between the two calls is cut, not overrun.
    std::wstring text(static_cast<size_t>(std::max(n, 0)) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

bool FaceInstalled(const std::wstring& face) {
    // A name with LF_FACESIZE units or more would not fit in lfFaceName with its terminator, so it
    // counts as not installed, as does an empty name.
    if (face.empty() || face.size() >= LF_FACESIZE) {
        return false;
    }
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    std::copy(face.begin(), face.end(), query.lfFaceName);
    bool found = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExW(
        dc, &query,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
            *reinterpret_cast<bool*>(found) = true;
            // Returning 0 stops the enumeration at the first match.
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

int FormatOf(ColumnAlign align) {
    switch (align) {
        case ColumnAlign::Center:
            return LVCFMT_CENTER;
        case ColumnAlign::Right:
            return LVCFMT_RIGHT;
        case ColumnAlign::Left:
            break;
    }
    // Left, and any other value, give LVCFMT_LEFT.
    return LVCFMT_LEFT;
}

HWND HeaderOf(HWND list) {
    return reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
}

int HeaderCount(HWND list) {
    HWND header = HeaderOf(list);
    // Column counts come from the header. A list without a header reports 0 columns, so every
    // column-indexed call rejects its column.
    return header != nullptr ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

HTREEITEM ItemOf(int64_t handle) {
    // Handles pass through intptr_t, so a value from TreeGetRoot or TreeGetChildren converts back
    // to the same item.
    return reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(handle));
}
int64_t HandleOf(HTREEITEM item) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(item));
}
HTREEITEM NextTreeItem(HWND tree, HTREEITEM item, WPARAM relation) {
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_GETNEXTITEM, relation, reinterpret_cast<LPARAM>(item)));
}
// True when `handle` is an item of `tree` (handles from another tree or stale ones are
// refused instead of being handed to the control).
bool TreeOwns(HWND tree, int64_t handle) {
    // 0 is the null item, which TreeGetRoot also returns for an empty tree.
    if (handle == 0) {
        return false;
    }
    // Depth-first walk with an explicit stack over every item. Each step is a message to the
    // control, so a handle that is not there costs a full walk of the tree.
    std::vector<HTREEITEM> todo;
    for (HTREEITEM it = NextTreeItem(tree, nullptr, TVGN_ROOT); it != nullptr;
         it = NextTreeItem(tree, it, TVGN_NEXT)) {
        todo.push_back(it);
    }
    while (!todo.empty()) {
        HTREEITEM it = todo.back();
        todo.pop_back();
        if (HandleOf(it) == handle) {
            return true;
        }
        for (HTREEITEM c = NextTreeItem(tree, it, TVGN_CHILD); c != nullptr;
             c = NextTreeItem(tree, c, TVGN_NEXT)) {
            todo.push_back(c);
        }
    }
    return false;
}

Rect ToRect(const RECT& r) {
    return Rect{r.left, r.top, r.right, r.bottom};
}

HWND H(void* handle) {
    return static_cast<HWND>(handle);
}
HFONT F(void* font) {
    return static_cast<HFONT>(font);
}

// The dialog font: the template's face when it is installed, else the first stand-in
// that is, at the template's point size on this screen.
HFONT MakeDialogFont(const DialogTemplate& dlg, const std::vector<std::string>& faces) {
    std::wstring face = Widen(dlg.fontFace);
    if (!FaceInstalled(face)) {
        for (const std::string& candidate : faces) {
            if (FaceInstalled(Widen(candidate))) {
                face = Widen(candidate);
                break;
            }
        }
    }
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    LogFont font;
    // Example: 9 points at 96 dpi gives MulDiv(9, 96, 72) = 12, so the height is -12 (a character
    // height). A template with no positive point size gets 9.
    font.height = -MulDiv(dlg.fontPoints > 0 ? dlg.fontPoints : 9, dpi, 72);
    font.weight = FW_NORMAL;
    font.charSet = dlg.charSet;
    font.faceName = Narrow(face);
    const LOGFONTW lf = ToLogFontW(font);
    return CreateFontIndirectW(&lf);
}

LRESULT CALLBACK StationWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Rows and columns are sized to fill the list without scroll bars. Bars still shown from an
// earlier size (a minimised window lays the list out at 0 x 0) take room from those rows
// and columns and so keep each other up: take them away and let the list bring back the
// ones it still needs.
void DropScrollBars(HWND list) {
    ShowScrollBar(list, SB_BOTH, FALSE);
}

// The height of one row of a report-view list as the list lays it out; an empty list gets
// a row for the measurement and loses it again without being drawn.
int MeasuredRowHeight(HWND list) {
    // Redraw is turned off so the temporary row is never painted.
    const bool empty = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 0;
    if (empty) {
        SendMessageW(list, WM_SETREDRAW, FALSE, 0);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.pszText = const_cast<wchar_t*>(L"");
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    RECT row{};
    // LVM_GETITEMRECT takes the part of the item to measure in the left member.
    row.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
    if (empty) {
        SendMessageW(list, LVM_DELETEITEM, 0, 0);
        SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    }
    // If the item rectangle cannot be read, the rectangle stays zero and 0 is returned;
    // ListSetRowHeight then treats the measurement as missing.
    return row.bottom - row.top;
}

}  // namespace

// Per-list state for a grid list. rowColors is keyed by row index and columnFonts by column index;
// every HFONT and the image list here belong to the window and are freed in its destructor. `font`
// is the record listFont was made from, which ListGetFont returns and ListSetRowHeight rescales.
struct Win32DialogWindow::ListState {
    std::map<int, ColorRef> rowColors;
    std::map<int, HFONT> columnFonts;
    LogFont font;  // the list's own font
    HFONT listFont = nullptr;
    HFONT headerFont = nullptr;
    HIMAGELIST rowHeightImages = nullptr;
    std::wstring emptyText;
};

// Defined here, where ListState is complete, as the unique_ptr member requires.
Win32DialogWindow::Entry::Entry() = default;
Win32DialogWindow::Entry::Entry(Entry&&) noexcept = default;
Win32DialogWindow::Entry& Win32DialogWindow::Entry::operator=(Entry&&) noexcept = default;
Win32DialogWindow::Entry::~Entry() = default;

Win32DialogWindow::Win32DialogWindow(const DialogTemplate& dlg, std::vector<std::string> fontFaces)
    : m_dialogId(dlg.id) {
    RegisterWindowClassOnce(&StationWindowProc);
    // The font must exist before the base units are measured, and the units before any rectangle
    // is computed.
    m_templateFont = MakeDialogFont(dlg, fontFaces);

    // Base units of the dialog font, measured as the dialog manager measures them.
    HDC dc = GetDC(nullptr);
    // The font is selected into the screen DC so the measurements below are of the dialog font,
    // not of the DC's default.
    HGDIOBJ old = SelectObject(dc, m_templateFont);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SIZE alphabet{};
    static constexpr wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    GetTextExtentPoint32W(dc, kAlphabet, 52, &alphabet);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    m_units = BaseUnitsFromMetrics(alphabet.cx, tm.tmHeight);

    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    if (dlg.sizingFrame) {
        style |= WS_THICKFRAME;
    }
    if (dlg.minimizeBox) {
        style |= WS_MINIMIZEBOX;
    }
    if (dlg.maximizeBox) {
        style |= WS_MAXIMIZEBOX;
    }
    const DWORD exStyle = WS_EX_CONTROLPARENT | WS_EX_WINDOWEDGE;
    // The template gives the client size; AdjustWindowRectEx adds the frame and caption so the
    // client area comes out at exactly that size.
    const Rect client = DluRectToPixels(0, 0, dlg.cx, dlg.cy, m_units);
    RECT outer{0, 0, client.Width(), client.Height()};
    AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    m_hwnd = CreateWindowExW(exStyle, kWindowClass, L"", style, CW_USEDEFAULT, CW_USEDEFAULT,
                             outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                             GetModuleHandleW(nullptr), this);
    if (m_hwnd == nullptr) {
        // With m_ended set, every later call is a no-op and RunMessageLoop returns 0 at once.
        m_ended = true;
        return;
    }
    // No redraw is requested, since the window is not shown yet.
    SendMessageW(H(m_hwnd), WM_SETFONT, reinterpret_cast<WPARAM>(m_templateFont), FALSE);
    for (const ControlTemplate& t : dlg.controls) {
        CreateControl(t);
    }
    // An empty path installs the stock icon.
    SetIcon({});

    // Device arrivals and removals of every interface class, on top of the node-change
    // broadcast every top-level window gets.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // Kept so the destructor can unregister it. If registration fails, the handle is null and the
    // destructor skips it.
    m_deviceNotify = RegisterDeviceNotificationW(
        H(m_hwnd), &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
}

Win32DialogWindow::~Win32DialogWindow() {
    if (m_deviceNotify != nullptr) {
        // Unregistered before the window it refers to is destroyed.
        UnregisterDeviceNotification(m_deviceNotify);
    }
    if (m_hwnd != nullptr && ::IsWindow(H(m_hwnd))) {
        // m_ended is set first, so messages sent during destruction do not reach the event
        // handler. The window goes before the fonts because its controls still use them.
        m_ended = true;
        DestroyWindow(H(m_hwnd));
    }
    for (Entry& e : m_controls) {
        if (e.font != nullptr) {
            DeleteObject(e.font);
        }
        if (e.list) {
            for (auto& [column, font] : e.list->columnFonts) {
                DeleteObject(font);
            }
            if (e.list->listFont != nullptr) {
                DeleteObject(e.list->listFont);
            }
            if (e.list->headerFont != nullptr) {
                DeleteObject(e.list->headerFont);
            }
            if (e.list->rowHeightImages != nullptr) {
                ImageList_Destroy(e.list->rowHeightImages);
            }
        }
    }
    if (m_dialogFont != nullptr) {
        DeleteObject(m_dialogFont);
    }
    if (m_templateFont != nullptr) {
        DeleteObject(m_templateFont);
    }
    // m_icon holds only an icon loaded from a file; the stock icon is never stored, so it is never
    // destroyed.
    if (m_icon != nullptr) {
        DestroyIcon(static_cast<HICON>(m_icon));
    }
}

void Win32DialogWindow::CreateControl(const ControlTemplate& t) {
    const Win32ControlParams params = ControlParamsOf(t, m_units);
    // The control id is passed as the menu handle, which is how a child window carries its id;
    // GetDlgCtrlID and WM_COMMAND read it back.
    HWND child = CreateWindowExW(
        params.exStyle, params.className.c_str(), L"", params.style, params.rect.left,
        params.rect.top, params.rect.Width(), params.rect.Height(), H(m_hwnd),
        reinterpret_cast<HMENU>(static_cast<intptr_t>(t.id)), GetModuleHandleW(nullptr), nullptr);
    if (child == nullptr) {
        // A child that fails to create gets no Entry, so every call with its id finds nothing.
        return;
    }
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(m_templateFont), FALSE);
    Entry e;
    e.id = t.id;
    e.kind = t.kind;
    e.hwnd = child;
    if (t.kind == ControlKind::GridList) {
        e.list = std::make_unique<ListState>();
        SendMessageW(child, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                     LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
        LOGFONTW lf{};
        GetObjectW(m_templateFont, sizeof(lf), &lf);
        // The entry is stored first because SetListFont works on the stored Entry. The list gets
        // its own copy of the template font, so ListState::font is filled and the list owns its
        // HFONT.
        m_controls.push_back(std::move(e));
        SetListFont(m_controls.back(), FromLogFontW(lf));
        return;
    }
    m_controls.push_back(std::move(e));
}

// ----- messages -------------------------------------------------------------------------

namespace {

LRESULT CALLBACK StationWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // A window can receive messages before WM_NCCREATE; until the pointer is stored they go to
    // DefWindowProcW.
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<Win32DialogWindow*>(create->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32DialogWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    return self->HandleMessage(hwnd, msg, wParam, lParam);
}

}  // namespace

intptr_t Win32DialogWindow::HandleMessage(void* hwnd, unsigned msg, uintptr_t wParam,
                                          intptr_t lParam) {
    // Messages of the window's creation come before CreateWindowExW has returned.
    if (m_hwnd == nullptr) {
        // The first message carries the handle that CreateWindowExW has not returned yet, so
        // handlers used during creation have a window to work with.
        m_hwnd = hwnd;
    }
    switch (msg) {
        case WM_COMMAND: {
            const ControlId id = LOWORD(wParam);
            const Entry* e = FindHandle(reinterpret_cast<HWND>(lParam));
            // Only clicks from a known push button or check box whose id matches are forwarded.
            // Menu and accelerator commands have no control handle, so they are ignored, as are
            // edit notifications.
            if (HIWORD(wParam) == BN_CLICKED && e != nullptr && e->id == id &&
                (e->kind == ControlKind::PushButton || e->kind == ControlKind::CheckBox) &&
                m_events != nullptr && !m_ended) {
                m_events->OnCommand(id);
            }
            return 0;
        }
        case WM_NOTIFY:
            return OnNotify(lParam);
        case WM_DRAWITEM:
            OnDrawItem(lParam);
            // TRUE reports that the owner-drawn item was handled.
            return TRUE;
        case WM_SIZE:
            if (m_events != nullptr && !m_ended) {
                // wParam is the size type; the low and high words of lParam are the client width
                // and height.
                m_events->OnSize(static_cast<int>(wParam), LOWORD(lParam), HIWORD(lParam));
            }
            return 0;
        case WM_SIZING:
            if (m_events != nullptr && !m_ended) {
                auto* r = reinterpret_cast<RECT*>(lParam);
                Rect outer = ToRect(*r);
                m_events->OnSizing(static_cast<int>(wParam), outer);
                *r = RECT{outer.left, outer.top, outer.right, outer.bottom};
            }
            return TRUE;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            // With no minimum set, the system's minimum stands; otherwise the larger of the two
            // applies.
            if (m_minOuterWidth > 0 || m_minOuterHeight > 0) {
                info->ptMinTrackSize.x = std::max<LONG>(info->ptMinTrackSize.x, m_minOuterWidth);
                info->ptMinTrackSize.y = std::max<LONG>(info->ptMinTrackSize.y, m_minOuterHeight);
            }
            return 0;
        }
        case WM_CLOSE:
            // A handler that answers false keeps the window open. With no handler, or after the
            // end, the dialog ends with IDCANCEL.
            if (!m_ended && m_events != nullptr && !m_events->OnCloseRequest()) {
                return 0;
            }
            EndDialog(IDCANCEL);
            return 0;
        case WM_DEVICECHANGE:
            if (m_deviceChange) {
                m_deviceChange(static_cast<uint32_t>(wParam));
            }
            // TRUE grants any device-change query.
            return TRUE;
        case kWmRunPosted:
            RunPosted();
            return 0;
        case WM_DESTROY:
            // This also covers a destruction that did not go through EndDialog; m_result then
            // keeps its current value.
            m_ended = true;
            return 0;
        default:
            break;
    }
    return DefWindowProcW(H(m_hwnd), msg, wParam, lParam);
}

intptr_t Win32DialogWindow::OnNotify(intptr_t lParam) {
    const NMHDR& header = *reinterpret_cast<const NMHDR*>(lParam);
    // Only custom-draw notifications from grid lists are handled; every other notification gets 0.
    const Entry* e = FindHandle(header.hwndFrom);
    if (e == nullptr || !e->list || header.code != NM_CUSTOMDRAW) {
        return 0;
    }
    auto& draw = *reinterpret_cast<NMLVCUSTOMDRAW*>(lParam);
    // The count is read on every notification, so the empty-list text follows the list's current
    // state.
    const int count = static_cast<int>(SendMessageW(H(e->hwnd), LVM_GETITEMCOUNT, 0, 0));
    const ListDrawStep step = ListCustomDrawStep(draw, e->list->rowColors, e->list->columnFonts,
                                                 e->list->listFont, count);
    if (step.font != nullptr) {
        // Selected before returning, because CDRF_NEWFONT tells the list to use the font now in
        // the DC.
        SelectObject(draw.nmcd.hdc, step.font);
    }
    if (step.paintEmptyText) {
        PaintEmptyText(*e, draw.nmcd.hdc);
    }
    return step.result;
}

void Win32DialogWindow::PaintEmptyText(const Entry& e, void* context) {
    HDC dc = static_cast<HDC>(context);
    if (e.list->emptyText.empty()) {
        return;
    }
    RECT area{};
    ::GetClientRect(H(e.hwnd), &area);
    HWND header = HeaderOf(H(e.hwnd));
    RECT headerRect{};
    if (header != nullptr && ::IsWindowVisible(header) && ::GetWindowRect(header, &headerRect)) {
        // The text starts below a visible header.
        area.top += headerRect.bottom - headerRect.top;
    }
    area.top += 8;
    // Drawn in the list's own font; the DC's font is restored afterwards.
    HGDIOBJ old = SelectObject(dc, e.list->listFont);
    SetTextColor(dc, kEmptyTextColor);
    SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, e.list->emptyText.c_str(), -1, &area,
              DT_CENTER | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
}

void Win32DialogWindow::OnDrawItem(intptr_t lParam) {
    const DRAWITEMSTRUCT& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    const Entry* e = FindHandle(item.hwndItem);
    if (e == nullptr || e->kind != ControlKind::FontLabel) {
        return;
    }
    // A new font for every paint, as the label has always made it; nothing is kept.
    RECT client = item.rcItem;
    // The label is owner-drawn, so its background is filled here before the text is drawn.
    FillRect(item.hDC, &client, GetSysColorBrush(COLOR_BTNFACE));
    const LOGFONTW lf = LabelLogFont(e->label);
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ old = SelectObject(item.hDC, font);
    SetTextColor(item.hDC, e->label.m_crText);
    SetBkMode(item.hDC, TRANSPARENT);
    const std::wstring text = WindowText(H(e->hwnd));
    DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &client,
              LabelDrawFlags(e->label));
    // The old font is restored before the new one is deleted, because a font still selected into a
    // DC must not be deleted.
    SelectObject(item.hDC, old);
    DeleteObject(font);
}

bool Win32DialogWindow::PreTranslate(const void* message) {
    const MSG& msg = *static_cast<const MSG*>(message);
    if (msg.message != WM_KEYDOWN || m_events == nullptr || m_ended) {
        return false;
    }
    // Keys for other windows, such as a message box, pass through untouched.
    if (msg.hwnd != H(m_hwnd) && !IsChild(H(m_hwnd), msg.hwnd)) {
        return false;
    }
    // True means the handler consumed the key, and the loop then skips dialog navigation and
    // dispatch.
    return m_events->OnKeyDown(static_cast<int>(msg.wParam));
}

int Win32DialogWindow::RunMessageLoop() {
    MSG msg;
    while (!m_ended) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // 0 is WM_QUIT and -1 is an error; both end the loop.
        if (got == 0 || got == -1) {
            break;
        }
        if (PreTranslate(&msg)) {
            continue;
        }
        // m_ended is checked again because the key handler may have ended the dialog, destroying
        // the window. IsDialogMessageW provides Tab navigation between controls.
        if (!m_ended && IsDialogMessageW(H(m_hwnd), &msg)) {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return m_result;
}

void Win32DialogWindow::ShowAndPaint() {
    if (m_ended) {
        return;
    }
    ShowWindow(H(m_hwnd), SW_SHOW);
    // Paints at once, before the message loop starts.
    UpdateWindow(H(m_hwnd));
}

void Win32DialogWindow::SetDeviceChangeHandler(std::function<void(uint32_t)> handler) {
    m_deviceChange = std::move(handler);
}

void Win32DialogWindow::PostToUi(std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(m_postedLock);
        // The lock lets other threads queue calls. There is one posted message per call, so calls
        // run in the order they were queued.
        m_posted.push_back(std::move(call));
    }
    PostMessageW(H(m_hwnd), kWmRunPosted, 0, 0);
}

void Win32DialogWindow::RunPosted() {
    // One message per call, but a call may run a nested loop (a box) that handles the
    // next message: take one call at a time, never hold the lock while it runs.
    std::function<void()> call;
    {
        std::lock_guard<std::mutex> lock(m_postedLock);
        if (m_posted.empty()) {
            return;
        }
        call = std::move(m_posted.front());
        m_posted.pop_front();
    }
    // Once the dialog has ended, queued calls are dropped as their messages arrive.
    if (!m_ended) {
        call();
    }
}

// ----- lookup ---------------------------------------------------------------------------

const Win32DialogWindow::Entry* Win32DialogWindow::Find(ControlId id) const {
    // Id 0 never matches any control. After the end, every lookup fails, so every control method
    // becomes a no-op.
    if (id == 0 || m_ended) {
        return nullptr;
    }
    for (const Entry& e : m_controls) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

Win32DialogWindow::Entry* Win32DialogWindow::Find(ControlId id) {
    return const_cast<Entry*>(std::as_const(*this).Find(id));
}

const Win32DialogWindow::Entry* Win32DialogWindow::FindHandle(void* hwnd) const {
    // FindHandle does not check m_ended, so message handlers still find their control while the
    // window is being torn down.
    if (hwnd == nullptr) {
        return nullptr;
    }
    for (const Entry& e : m_controls) {
        if (H(e.hwnd) == hwnd) {
            return &e;
        }
    }
    return nullptr;
}

const Win32DialogWindow::ListState* Win32DialogWindow::List(ControlId id, void** hwnd) const {
    // Returns null for a control that is not a grid list; `hwnd` is optional.
    const Entry* e = Find(id);
    if (e == nullptr || !e->list) {
        return nullptr;
    }
    if (hwnd != nullptr) {
        *hwnd = H(e->hwnd);
    }
    return e->list.get();
}

Win32DialogWindow::ListState* Win32DialogWindow::List(ControlId id, void** hwnd) {
    return const_cast<ListState*>(std::as_const(*this).List(id, hwnd));
}

// ----- the dialog -----------------------------------------------------------------------

int Win32DialogWindow::DialogId() const {
    return m_dialogId;
}
bool Win32DialogWindow::IsWindow() const {
    return !m_ended;
}
void Win32DialogWindow::SetEventHandler(DialogEvents* events) {
    m_events = events;
}
void Win32DialogWindow::SetTitle(const std::string& text) {
    if (!m_ended) {
        SetWindowTextW(H(m_hwnd), Widen(text).c_str());
    }
}
std::string Win32DialogWindow::GetTitle() const {
    // Returns an empty title once the dialog has ended.
    return m_ended ? std::string() : Narrow(WindowText(H(m_hwnd)));
}

void Win32DialogWindow::SetIcon(const std::string& iconPath) {
    if (m_ended) {
        return;
    }
    HICON icon = nullptr;
    if (!iconPath.empty()) {
        icon = static_cast<HICON>(LoadImageW(nullptr, Widen(iconPath).c_str(), IMAGE_ICON, 0, 0,
                                             LR_LOADFROMFILE | LR_DEFAULTSIZE));
    }
    // A missing path or a file that fails to load gives the stock icon. The same handle is used
    // for both the big and the small icon.
    HICON shown = icon != nullptr ? icon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    SendMessageW(H(m_hwnd), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(shown));
    SendMessageW(H(m_hwnd), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(shown));
    if (m_icon != nullptr) {
        // The previously loaded icon is destroyed only after the window has switched to the new
        // one.
        DestroyIcon(static_cast<HICON>(m_icon));
    }
    m_icon = icon;
}

void Win32DialogWindow::SetDialogFont(const LogFont& font) {
    if (m_ended) {
        return;
    }
    const LOGFONTW lf = ToLogFontW(font);
    HFONT made = CreateFontIndirectW(&lf);
    // Sent to the dialog window only; the controls keep the fonts they already have. The previous
    // font is deleted once it has been replaced.
    SendMessageW(H(m_hwnd), WM_SETFONT, reinterpret_cast<WPARAM>(made), TRUE);
    if (m_dialogFont != nullptr) {
        DeleteObject(m_dialogFont);
    }
    m_dialogFont = made;
}

Rect Win32DialogWindow::GetWindowRect() const {
    RECT r{};
    if (!m_ended) {
        ::GetWindowRect(H(m_hwnd), &r);
    }
    return ToRect(r);
}

Rect Win32DialogWindow::GetClientRect() const {
    RECT r{};
    // A minimised window reports an empty client rectangle.
    if (!m_ended && !IsIconic(H(m_hwnd))) {
        ::GetClientRect(H(m_hwnd), &r);
    }
    return ToRect(r);
}

int Win32DialogWindow::GetSizeType() const {
    if (m_ended) {
        return kSizeRestored;
    }
    if (IsIconic(H(m_hwnd))) {
        return kSizeMinimized;
    }
    return IsZoomed(H(m_hwnd)) ? kSizeMaximized : kSizeRestored;
}

void Win32DialogWindow::SetMinimumSize(int outerWidth, int outerHeight) {
    // Read at WM_GETMINMAXINFO, so it takes effect the next time the window is sized.
    m_minOuterWidth = outerWidth;
    m_minOuterHeight = outerHeight;
}

void Win32DialogWindow::RedrawNow() {
    if (!m_ended) {
        RedrawWindow(H(m_hwnd), nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    }
}

int Win32DialogWindow::LogicalDpiY() const {
    // After the end, the screen DC is used; if the value cannot be read, 96 is returned.
    HDC dc = GetDC(m_ended ? nullptr : H(m_hwnd));
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(m_ended ? nullptr : H(m_hwnd), dc);
    return dpi > 0 ? dpi : 96;
}

void Win32DialogWindow::EndDialog(int result) {
    if (m_ended) {
        return;
    }
    m_result = result;
    // m_ended is set before DestroyWindow, so messages from the destruction do not reach the
    // handler. Any later call keeps the first result.
    m_ended = true;
    DestroyWindow(H(m_hwnd));
    // Wakes RunMessageLoop when the end came from another message loop (a box).
    PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
}

// ----- any control ----------------------------------------------------------------------

std::vector<ControlId> Win32DialogWindow::ChildIds() const {
    std::vector<ControlId> ids;
    if (m_ended) {
        return ids;
    }
    // EnumChildWindows visits every descendant, so the list may also hold the ids of windows the
    // controls themselves created, such as a list's header.
    EnumChildWindows(
        H(m_hwnd),
        [](HWND child, LPARAM out) -> BOOL {
            reinterpret_cast<std::vector<ControlId>*>(out)->push_back(GetDlgCtrlID(child));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&ids));
    return ids;
}

bool Win32DialogWindow::GetClassName(ControlId id, std::string& className) const {
    const Entry* e = Find(id);
    if (e == nullptr) {
        return false;
    }
    // Class names are read into 256 units and cut there.
    std::array<wchar_t, 256> name{};
    const int n = GetClassNameW(H(e->hwnd), name.data(), static_cast<int>(name.size()));
    if (n <= 0) {
        return false;
    }
    className = Narrow(std::wstring_view(name.data(), static_cast<size_t>(n)));
    return true;
}

bool Win32DialogWindow::HasControl(ControlId id) const {
    return Find(id) != nullptr;
}

void Win32DialogWindow::SetText(ControlId id, const std::string& text) {
    if (const Entry* e = Find(id)) {
        SetWindowTextW(H(e->hwnd), Widen(text).c_str());
        if (e->kind == ControlKind::FontLabel) {
            // Font labels draw their own text, so a repaint is requested to show the new text.
            InvalidateRect(H(e->hwnd), nullptr, TRUE);
        }
    }
}

std::string Win32DialogWindow::GetText(ControlId id) const {
    const Entry* e = Find(id);
    return e != nullptr ? Narrow(WindowText(H(e->hwnd))) : std::string();
}

void Win32DialogWindow::Enable(ControlId id, bool enable) {
    if (const Entry* e = Find(id)) {
        EnableWindow(H(e->hwnd), enable ? TRUE : FALSE);
    }
}
bool Win32DialogWindow::IsEnabled(ControlId id) const {
    const Entry* e = Find(id);
    return e != nullptr && IsWindowEnabled(H(e->hwnd)) != FALSE;
}
void Win32DialogWindow::Show(ControlId id, bool show) {
    if (const Entry* e = Find(id)) {
        ShowWindow(H(e->hwnd), show ? SW_SHOW : SW_HIDE);
    }
}
bool Win32DialogWindow::IsVisible(ControlId id) const {
    // The control's own flag: a control of a window not yet shown is visible.
    const Entry* e = Find(id);
    return e != nullptr && (GetWindowLongW(H(e->hwnd), GWL_STYLE) & WS_VISIBLE) != 0;
}

void Win32DialogWindow::SetCheck(ControlId id, int state) {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::CheckBox) {
        return;
    }
    if (state == kIndeterminate) {
        // Only a three-state box can show the third state.
        SendMessageW(H(e->hwnd), BM_SETSTYLE, BS_AUTO3STATE, TRUE);
    }
    // Any state other than checked or indeterminate is set as unchecked.
    const WPARAM check = state == kChecked         ? BST_CHECKED
                         : state == kIndeterminate ? BST_INDETERMINATE
                                                   : BST_UNCHECKED;
    SendMessageW(H(e->hwnd), BM_SETCHECK, check, 0);
}

int Win32DialogWindow::GetCheck(ControlId id) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::CheckBox) {
        return kUnchecked;
    }
    switch (SendMessageW(H(e->hwnd), BM_GETCHECK, 0, 0)) {
        case BST_CHECKED:
            return kChecked;
        case BST_INDETERMINATE:
            return kIndeterminate;
        default:
            return kUnchecked;
    }
}

void Win32DialogWindow::SetControlFont(ControlId id, const LogFont& font) {
    Entry* e = Find(id);
    if (e == nullptr) {
        return;
    }
    if (e->list) {
        // Lists go through SetListFont so that ListState stays in step with the font in use.
        SetListFont(*e, font);
        return;
    }
    const LOGFONTW lf = ToLogFontW(font);
    HFONT made = CreateFontIndirectW(&lf);
    SendMessageW(H(e->hwnd), WM_SETFONT, reinterpret_cast<WPARAM>(made), TRUE);
    if (e->font != nullptr) {
        DeleteObject(e->font);
    }
    // Each non-list control owns at most one font made here; the previous one is deleted once it
    // has been replaced.
    e->font = made;
}

Rect Win32DialogWindow::GetControlRect(ControlId id) const {
    const Entry* e = Find(id);
    if (e == nullptr) {
        return {};
    }
    RECT r{};
    ::GetWindowRect(H(e->hwnd), &r);
    // Converts from screen coordinates to the dialog's client coordinates.
    MapWindowPoints(nullptr, H(m_hwnd), reinterpret_cast<POINT*>(&r), 2);
    return ToRect(r);
}

void Win32DialogWindow::MoveControl(ControlId id, const Rect& rect, bool repaint) {
    if (const Entry* e = Find(id)) {
        // Against an empty client area (minimised) sizes come out negative: show nothing.
        MoveWindow(H(e->hwnd), rect.left, rect.top, std::max(0, rect.Width()),
                   std::max(0, rect.Height()), repaint ? TRUE : FALSE);
    }
}

void Win32DialogWindow::SetLabelFont(ControlId id, const std::string& face, int height,
                                     ColorRef color, uint8_t style) {
    Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::FontLabel) {
        return;
    }
    // Only the style is stored here; the new font and colour take effect at the next WM_DRAWITEM.
    e->label.SetTextFont(face, height, color, style);
    InvalidateRect(H(e->hwnd), nullptr, TRUE);
}

// ----- the list -------------------------------------------------------------------------

void Win32DialogWindow::SetRowImageHeight(ListState& list, void* hwnd, int height) {
    // An image list one pixel wide of the given height. The list shares it rather than owning it,
    // so the window destroys the old one once it has been replaced.
    HIMAGELIST images = ImageList_Create(1, height, ILC_COLOR, 1, 0);
    SendMessageW(H(hwnd), LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
    if (list.rowHeightImages != nullptr) {
        ImageList_Destroy(list.rowHeightImages);
    }
    list.rowHeightImages = images;
}

void Win32DialogWindow::SetListFont(Entry& e, const LogFont& font) {
    ListState& list = *e.list;
    const LOGFONTW lf = ToLogFontW(font);
    HFONT made = CreateFontIndirectW(&lf);
    SendMessageW(H(e.hwnd), WM_SETFONT, reinterpret_cast<WPARAM>(made), TRUE);
    if (list.listFont != nullptr) {
        DeleteObject(list.listFont);
    }
    list.listFont = made;
    list.font = font;
    // The list hands its font to its header: the header keeps its own.
    if (list.headerFont != nullptr) {
        SendMessageW(HeaderOf(H(e.hwnd)), WM_SETFONT, reinterpret_cast<WPARAM>(list.headerFont),
                     TRUE);
    }
}

void Win32DialogWindow::ListInsertColumn(ControlId id, int column, const std::string& heading,
                                         int width, ColumnAlign align) {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr) {
        return;
    }
    std::wstring text = Widen(heading);
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    col.fmt = FormatOf(align);
    col.cx = width;
    col.pszText = text.data();
    col.iSubItem = column;
    const int count = HeaderCount(H(hwnd));
    // The position is capped at the column count, so a column past the end is appended; iSubItem
    // keeps the requested number. Example: with 2 columns, inserting column 5 puts it at position
    // 2 with sub-item 5.
    SendMessageW(H(hwnd), LVM_INSERTCOLUMNW, static_cast<WPARAM>(std::min(column, count)),
                 reinterpret_cast<LPARAM>(&col));
}

int Win32DialogWindow::ListGetColumnCount(ControlId id) const {
    void* hwnd = nullptr;
    return List(id, &hwnd) != nullptr ? HeaderCount(H(hwnd)) : 0;
}

void Win32DialogWindow::ListSetColumnText(ControlId id, int column, const std::string& text) {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr || column < 0 || column >= HeaderCount(H(hwnd))) {
        return;
    }
    std::wstring wide = Widen(text);
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = wide.data();
    SendMessageW(H(hwnd), LVM_SETCOLUMNW, static_cast<WPARAM>(column),
                 reinterpret_cast<LPARAM>(&col));
}

std::string Win32DialogWindow::ListGetColumnText(ControlId id, int column) const {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr || column < 0 || column >= HeaderCount(H(hwnd))) {
        return {};
    }
    // Headings longer than kMaxTextUnits are cut.
    std::wstring buffer(kMaxTextUnits, L'\0');
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = buffer.data();
    col.cchTextMax = kMaxTextUnits;
    if (SendMessageW(H(hwnd), LVM_GETCOLUMNW, static_cast<WPARAM>(column),
                     reinterpret_cast<LPARAM>(&col)) == 0) {
        return {};
    }
    return Narrow(std::wstring_view(buffer.c_str()));
}

int Win32DialogWindow::ListGetColumnWidth(ControlId id, int column) const {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr || column < 0 || column >= HeaderCount(H(hwnd))) {
        return 0;
    }
    return static_cast<int>(
        SendMessageW(H(hwnd), LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
}

void Win32DialogWindow::ListSetColumnWidth(ControlId id, int column, int width) {
    void* hwnd = nullptr;
    if (List(id, &hwnd) != nullptr && column >= 0 && column < HeaderCount(H(hwnd))) {
        SendMessageW(H(hwnd), LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column),
                     MAKELPARAM(width, 0));
        // A width change can leave stale scroll bars, so they are dropped here.
        DropScrollBars(H(hwnd));
    }
}

void Win32DialogWindow::ListSetColumnAlign(ControlId id, int column, ColumnAlign align) {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr || column < 0 || column >= HeaderCount(H(hwnd))) {
        return;
    }
    LVCOLUMNW col{};
    col.mask = LVCF_FMT;
    col.fmt = FormatOf(align);
    SendMessageW(H(hwnd), LVM_SETCOLUMNW, static_cast<WPARAM>(column),
                 reinterpret_cast<LPARAM>(&col));
}

void Win32DialogWindow::ListSetEmptyText(ControlId id, const std::string& text) {
    void* hwnd = nullptr;
    if (ListState* list = List(id, &hwnd)) {
        list->emptyText = Widen(text);
        InvalidateRect(H(hwnd), nullptr, TRUE);
    }
}

int Win32DialogWindow::ListInsertItem(ControlId id, int row, const std::string& text) {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr) {
        return -1;
    }
    std::wstring wide = Widen(text);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    // A negative row inserts at the top. The index is the list's own choice, or -1 on failure.
    item.iItem = std::max(row, 0);
    item.pszText = wide.data();
    const int index = static_cast<int>(
        SendMessageW(H(hwnd), LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (index == 0) {
        // The empty-list text goes away with the first row.
        InvalidateRect(H(hwnd), nullptr, TRUE);
    }
    return index;
}

int Win32DialogWindow::ListGetItemCount(ControlId id) const {
    void* hwnd = nullptr;
    return List(id, &hwnd) != nullptr
               ? static_cast<int>(SendMessageW(H(hwnd), LVM_GETITEMCOUNT, 0, 0))
               : 0;
}

void Win32DialogWindow::ListSetItemText(ControlId id, int row, int column,
                                        const std::string& text) {
    void* hwnd = nullptr;
    // Only negative indexes are rejected here; for rows or columns past the end, the outcome is
    // left to the list control.
    if (List(id, &hwnd) == nullptr || row < 0 || column < 0) {
        return;
    }
    std::wstring wide = Widen(text);
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = wide.data();
    SendMessageW(H(hwnd), LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                 reinterpret_cast<LPARAM>(&item));
}

std::string Win32DialogWindow::ListGetItemText(ControlId id, int row, int column) const {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr || row < 0 || column < 0) {
        return {};
    }
    std::wstring buffer(kMaxTextUnits, L'\0');
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer.data();
    item.cchTextMax = kMaxTextUnits;
    const auto n = SendMessageW(H(hwnd), LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                                reinterpret_cast<LPARAM>(&item));
    // The returned count of copied units is used as the length.
    return Narrow(std::wstring_view(buffer.data(), static_cast<size_t>(std::max<LRESULT>(n, 0))));
}

void Win32DialogWindow::ListSetRowColor(ControlId id, int row, ColorRef color) {
    void* hwnd = nullptr;
    if (ListState* list = List(id, &hwnd)) {
        // A colour may be set for a row that does not exist yet; only that row is redrawn.
        list->rowColors[row] = color;
        SendMessageW(H(hwnd), LVM_REDRAWITEMS, static_cast<WPARAM>(row), static_cast<LPARAM>(row));
    }
}

void Win32DialogWindow::ListClearRowColor(ControlId id, int row) {
    void* hwnd = nullptr;
    ListState* list = List(id, &hwnd);
    // The row is redrawn only if a colour was actually removed.
    if (list != nullptr && list->rowColors.erase(row) > 0) {
        SendMessageW(H(hwnd), LVM_REDRAWITEMS, static_cast<WPARAM>(row), static_cast<LPARAM>(row));
    }
}

std::optional<ColorRef> Win32DialogWindow::ListGetRowColor(ControlId id, int row) const {
    const ListState* list = List(id);
    if (list == nullptr) {
        return std::nullopt;
    }
    const auto it = list->rowColors.find(row);
    return it != list->rowColors.end() ? std::optional<ColorRef>(it->second) : std::nullopt;
}

void Win32DialogWindow::ListSetColumnFont(ControlId id, int column, const LogFont& font) {
    void* hwnd = nullptr;
    ListState* list = List(id, &hwnd);
    if (list == nullptr || column < 0 || column >= HeaderCount(H(hwnd))) {
        return;
    }
    const LOGFONTW lf = ToLogFontW(font);
    HFONT made = CreateFontIndirectW(&lf);
    // operator[] creates an empty slot for a new column. An existing font is deleted after its
    // replacement is made, and the whole list is repainted.
    HFONT& slot = list->columnFonts[column];
    if (slot != nullptr) {
        DeleteObject(slot);
    }
    slot = made;
    InvalidateRect(H(hwnd), nullptr, TRUE);
}

bool Win32DialogWindow::ListGetFont(ControlId id, LogFont& font) const {
    const ListState* list = List(id);
    // A list without a font of its own reports none.
    if (list == nullptr || list->listFont == nullptr) {
        return false;
    }
    font = list->font;
    return true;
}

void Win32DialogWindow::ListSetHeaderFont(ControlId id, const LogFont& font) {
    void* hwnd = nullptr;
    ListState* list = List(id, &hwnd);
    if (list == nullptr) {
        return;
    }
    const LOGFONTW lf = ToLogFontW(font);
    HFONT made = CreateFontIndirectW(&lf);
    // The header gets its own font, which SetListFont sends again each time the list font changes.
    SendMessageW(HeaderOf(H(hwnd)), WM_SETFONT, reinterpret_cast<WPARAM>(made), TRUE);
    if (list->headerFont != nullptr) {
        DeleteObject(list->headerFont);
    }
    list->headerFont = made;
}

void Win32DialogWindow::ListSetRowHeight(ControlId id, int pixels) {
    Entry* e = Find(id);
    if (e == nullptr || !e->list || e->list->listFont == nullptr) {
        return;
    }
    // The font is scaled so that its characters fit the row; the row's height itself is
    // the height of the (empty) small-icon image list, which a report view's rows follow.
    LogFont font = e->list->font;
    // When the conversion gives no positive size, the font keeps its current height.
    const int size = RowPixelsToPoints(pixels, LogicalDpiY());
    if (size > 0) {
        font.height = -size;
    }
    SetListFont(*e, font);
    // A height of 0 or less rescales the font only, without changing the rows.
    if (pixels <= 0) {
        return;
    }
    // The list adds its own padding (and the grid line) to the image's height: measure a
    // row and take the difference off, so that rows are `pixels` tall and as many fit as
    // the caller computed.
    SetRowImageHeight(*e->list, H(e->hwnd), pixels);
    const int measured = MeasuredRowHeight(H(e->hwnd));
    if (measured > 0 && measured != pixels) {
        // Example: asking for 20 gives an image 20 high; if a row then measures 23, the image
        // becomes 2 * 20 - 23 = 17, so rows come out at 20, assuming the list's padding stays the
        // same.
        SetRowImageHeight(*e->list, H(e->hwnd), std::max(1, 2 * pixels - measured));
    }
    DropScrollBars(H(e->hwnd));
}

Rect Win32DialogWindow::ListGetClientRect(ControlId id) const {
    void* hwnd = nullptr;
    if (List(id, &hwnd) == nullptr) {
        return {};
    }
    // The area rows are drawn in, as if no scroll bar were shown: bars come and go while
    // rows still have their old height, and rows sized from this leave no bar.
    RECT client{};
    ::GetClientRect(H(hwnd), &client);
    const LONG style = GetWindowLongW(H(hwnd), GWL_STYLE);
    int width = client.right;
    int height = client.bottom;
    if ((style & WS_VSCROLL) != 0) {
        // The width of a bar that is currently shown is added back; for example, a 300-pixel
        // client area with a 17-pixel vertical bar gives 317.
        width += GetSystemMetrics(SM_CXVSCROLL);
    }
    if ((style & WS_HSCROLL) != 0) {
        height += GetSystemMetrics(SM_CYHSCROLL);
    }
    HWND header = HeaderOf(H(hwnd));
    RECT headerRect{};
    if (header != nullptr && ::IsWindowVisible(header) && ::GetWindowRect(header, &headerRect)) {
        // The rows start below a visible header, so its height is taken off.
        height -= headerRect.bottom - headerRect.top;
    }
    return Rect{0, 0, std::max(0, width), std::max(0, height)};
}

// ----- tabs and trees -------------------------------------------------------------------

int Win32DialogWindow::TabGetCount(ControlId id) const {
    const Entry* e = Find(id);
    // Any control that is not a tab control reports 0 tabs.
    return (e != nullptr && e->kind == ControlKind::TabControl)
               ? static_cast<int>(SendMessageW(H(e->hwnd), TCM_GETITEMCOUNT, 0, 0))
               : 0;
}

void Win32DialogWindow::TabSetText(ControlId id, int tab, const std::string& text) {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TabControl) {
        return;
    }
    std::wstring wide = Widen(text);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = wide.data();
    // The tab index is not checked here; a bad index fails in the control without being reported.
    SendMessageW(H(e->hwnd), TCM_SETITEMW, static_cast<WPARAM>(tab),
                 reinterpret_cast<LPARAM>(&item));
}

std::string Win32DialogWindow::TabGetText(ControlId id, int tab) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TabControl) {
        return {};
    }
    std::wstring buffer(kMaxTextUnits, L'\0');
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = buffer.data();
    item.cchTextMax = kMaxTextUnits;
    if (SendMessageW(H(e->hwnd), TCM_GETITEMW, static_cast<WPARAM>(tab),
                     reinterpret_cast<LPARAM>(&item)) == 0) {
        return {};
    }
    return Narrow(std::wstring_view(item.pszText));
}

int64_t Win32DialogWindow::TreeGetRoot(ControlId id) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TreeView) {
        return 0;
    }
    // An empty tree gives a null item, which comes back as 0.
    return HandleOf(NextTreeItem(H(e->hwnd), nullptr, TVGN_ROOT));
}

std::vector<int64_t> Win32DialogWindow::TreeGetChildren(ControlId id, int64_t item) const {
    const Entry* e = Find(id);
    // The handle is checked against the whole tree before the control is asked anything.
    if (e == nullptr || e->kind != ControlKind::TreeView || !TreeOwns(H(e->hwnd), item)) {
        return {};
    }
    std::vector<int64_t> out;
    for (HTREEITEM c = NextTreeItem(H(e->hwnd), ItemOf(item), TVGN_CHILD); c != nullptr;
         c = NextTreeItem(H(e->hwnd), c, TVGN_NEXT)) {
        out.push_back(HandleOf(c));
    }
    return out;
}

void Win32DialogWindow::TreeSetItemText(ControlId id, int64_t item, const std::string& text) {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TreeView || !TreeOwns(H(e->hwnd), item)) {
        return;
    }
    std::wstring wide = Widen(text);
    TVITEMW tv{};
    tv.mask = TVIF_TEXT;
    tv.hItem = ItemOf(item);
    tv.pszText = wide.data();
    SendMessageW(H(e->hwnd), TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
}

std::string Win32DialogWindow::TreeGetItemText(ControlId id, int64_t item) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TreeView || !TreeOwns(H(e->hwnd), item)) {
        return {};
    }
    std::wstring buffer(kMaxTextUnits, L'\0');
    TVITEMW tv{};
    tv.mask = TVIF_TEXT;
    tv.hItem = ItemOf(item);
    tv.pszText = buffer.data();
    tv.cchTextMax = kMaxTextUnits;
    SendMessageW(H(e->hwnd), TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
    // TVM_GETITEMW may point pszText at the control's own text instead of the buffer, so the text
    // is read through pszText.
    return Narrow(std::wstring_view(tv.pszText));
}

// ----- boxes ----------------------------------------------------------------------------

int Win32DialogWindow::MessageBox(const std::string& text, const std::string& caption,
                                  unsigned flags) {
    // Only a visible window becomes the owner. Without an owner, MB_TASKMODAL still disables the
    // thread's top-level windows while the box is open.
    HWND owner = (!m_ended && ::IsWindowVisible(H(m_hwnd))) ? H(m_hwnd) : nullptr;
    const int answer = MessageBoxW(owner, Widen(text).c_str(), Widen(caption).c_str(),
                                   MessageBoxStyle(flags) | (owner == nullptr ? MB_TASKMODAL : 0));
    if (answer == 0) {
        // MessageBoxW returns 0 on failure, which is reported as OK for an OK-only box and as
        // Cancel otherwise.
        return (flags & kMbButtonsMask) == kMbOk ? kIdOk : kIdCancel;
    }
    return answer;
}

std::optional<std::string> Win32DialogWindow::OpenFileDialog(const std::string& filter,
                                                             const std::string& initialDir,
                                                             const std::string& title) {
    // No owner window, as the station has always opened it.
    std::wstring path(kMaxPathUnits, L'\0');
    const std::wstring filters = OpenFileFilter(filter);
    const std::wstring dir = Widen(initialDir);
    const std::wstring caption = Widen(title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    // An empty filter passes no filter at all; nFilterIndex 1 selects the first pair.
    ofn.lpstrFilter = filters.empty() ? nullptr : filters.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = kMaxPathUnits;
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
    ofn.Flags =
        OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn)) {
        // Cancel and failure both return no path.
        return std::nullopt;
    }
    return Narrow(std::wstring_view(path.c_str()));
}

}  // namespace prov

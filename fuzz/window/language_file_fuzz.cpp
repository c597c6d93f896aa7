// Any bytes as a language file: the engine applies what it can to a dialog with every
// control class it knows, or fails cleanly; lookups answer afterwards. The same bytes go
// through the open-file filter splitter.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "services/multi_language.h"
#include "support/text.h"
#include "tests/doubles/recording_window.h"

namespace {

prov::DialogTemplate FuzzDialog() {
    prov::DialogTemplate dlg;
    dlg.id = 102;
    dlg.cx = 400;
    dlg.cy = 400;
    dlg.controls = {{1001, prov::ControlKind::PushButton, 0, 0, 10, 10, false, false},
                    {1003, prov::ControlKind::FontLabel, 0, 0, 10, 10, false, false},
                    {1016, prov::ControlKind::GridList, 0, 0, 10, 10, false, false},
                    {1030, prov::ControlKind::TabControl, 0, 0, 10, 10, false, false},
                    {7, prov::ControlKind::TreeView, 0, 0, 10, 10, false, false}};
    return dlg;
}

const std::string& Dir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/provisor-fuzz-lang-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)prov::ParseFileFilter(bytes);

    {
        std::ofstream out(Dir() + "/lang.ini", std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    prov::RecordingWindow window(FuzzDialog());
    for (int c = 0; c < 3; ++c) {
        window.ListInsertColumn(1016, c, "", 50, prov::ColumnAlign::Left);
    }
    window.TabAdd(1030, "t");
    int64_t root = window.TreeAddItem(7, 0, "r");
    window.TreeAddItem(7, window.TreeAddItem(7, root, "c"), "g");

    int ok = 0;
    cmMultiLanguage ml(Dir(), {{"lang.ini", "Font Face Name That Is Longer Than Thirty-One", 9}},
                       nullptr, ok);
    if (ok != 1) {
        abort();
    }
    ml.SetCurLang(0);
    ml.AddWindow(&window, 102);
    int applied = ml.SetLanguageString();
    std::string text;
    int found = ml.GetLanguageString("DIALOG_102", "BUTTON_1001", text);
    // A file that applied has the dialog's section, so the lookup must find it.
    if (applied == 1 && found != 1) {
        abort();
    }
    if (applied == 1 && window.GetText(1001) != text) {
        abort();
    }
    if (prov::Utf16Length(window.ListGetColumnText(1016, 0)) > cmMultiLanguage::kMaxItemText) {
        abort();
    }
    return 0;
}

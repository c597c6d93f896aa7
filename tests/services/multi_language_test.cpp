/*
 * Tests for cmMultiLanguage, run against a RecordingWindow double that records every call made on
 * it. The fixture builds one dialog holding one control per kind the engine knows, plus list
 * columns, tabs and a tree to overwrite. Each test writes a language file into a temporary
 * directory and builds the engine with Make. The expected order is: construct, SetCurLang,
 * AddWindow, then SetLanguageString, which loads the file and walks the registered dialogs. Only
 * after that load do GetLanguageString, GetFont and MissingKeys answer. A separate test scans the
 * program's sources for prompt keys.
 */
#include "services/multi_language.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/multi_language_keys.h"
#include "support/recording_log.h"
#include "support/text.h"
#include "tests/doubles/recording_window.h"
#include "tests/support/temp_dir.h"

namespace {

using prov::ControlKind;
using prov::RecordingWindow;

// The bytes FF FE are the UTF-16LE byte order mark, and the text follows as little-endian UTF-16
// units; the "utf-8 bytes" case shows that a file in any other form yields no sections.
std::string Utf16File(const std::string& text) {
    return std::string("\xFF\xFE", 2) + prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16(text));
}

// A small dialog with one control of every class the engine knows, an edit field and a
// child without an id, laid out by hand (positions do not matter here).
prov::DialogTemplate TestDialog(int id) {
    // The id picks the [DIALOG_<id>] section; tests build dialogs 103 and 104 too, for which
    // kFullFile has no section.
    prov::DialogTemplate dlg;
    dlg.id = id;
    dlg.cx = 200;
    dlg.cy = 100;
    dlg.fontFace = "Face";
    // The ids match the keys of kFullFile: BUTTON_ covers both the push button and the check box,
    // LABEL_ covers both label kinds, and the edit 1017 has no key at all.
    dlg.controls = {
        {1001, ControlKind::PushButton, 0, 0, 10, 10, false, false},
        {1024, ControlKind::CheckBox, 0, 0, 10, 10, false, true},
        {1003, ControlKind::FontLabel, 0, 0, 10, 10, false, false},
        {1019, ControlKind::Label, 0, 0, 10, 10, false, false},
        {1017, ControlKind::Edit, 0, 0, 10, 10, false, false},
        {1016, ControlKind::GridList, 0, 0, 10, 10, false, false},
        {1030, ControlKind::TabControl, 0, 0, 10, 10, false, false},
        {7, ControlKind::TreeView, 0, 0, 10, 10, false, false},
    };
    return dlg;
}

class MultiLanguageTest : public ::testing::Test {
protected:
    // Every text set here is one the translation must overwrite, blank or leave alone; the child
    // without an id must be skipped by the walk.
    MultiLanguageTest() : m_window(TestDialog(102)) {
        m_window.SetText(1017, "/keep/this/path");
        m_window.AddUnnamedChild("Static", "frame");
        for (const char* h : {"a", "b", "c"}) {
            m_window.ListInsertColumn(1016, 9, h, 50, prov::ColumnAlign::Center);
        }
        m_window.TabAdd(1030, "t0");
        m_window.TabAdd(1030, "t1");
        // Parent 0 makes a top-level item, so the tree is root with children c0 and c1, g0 under
        // c1, and a second root.
        m_root = m_window.TreeAddItem(7, 0, "root");
        m_child0 = m_window.TreeAddItem(7, m_root, "c0");
        m_child1 = m_window.TreeAddItem(7, m_root, "c1");
        m_grandChild = m_window.TreeAddItem(7, m_child1, "g0");
        m_secondRoot = m_window.TreeAddItem(7, 0, "second root");
    }

    // Writes the language file and builds the engine with one language selected.
    std::unique_ptr<cmMultiLanguage> Make(const std::string& fileBytes,
                                          const std::string& fontName = "", int fontSize = 9) {
        // Overwrites any earlier file, so a test can call Make more than once; without the
        // SetCurLang(0) below, SetLanguageString fails with m_curLang<0.
        m_dir.Write("lang/en.ini", fileBytes);
        int ok = -1;
        auto ml = std::make_unique<cmMultiLanguage>(
            m_dir.File("lang"), std::vector<LangProperty>{{"en.ini", fontName, fontSize}}, &m_log,
            ok);
        EXPECT_EQ(ok, 1);
        ml->SetCurLang(0);
        return ml;
    }

    prov::test::TempDir m_dir;
    prov::RecordingLog m_log;
    RecordingWindow m_window;
    int64_t m_root = 0, m_child0 = 0, m_child1 = 0, m_grandChild = 0, m_secondRoot = 0;
};

// Header 2, tab 0 and tree child c0 have no key on purpose, so that blanking can be checked; a
// tree key is the path of indexes, e.g. TREEVIEW_7_0_1_0 is the first child of the second child of
// the first root.
const char* const kFullFile =
    "[DIALOG_102]\r\n"
    "DIALOG_TITLE=Station\r\n"
    "BUTTON_1001=Start\r\n"
    "BUTTON_1024=LOCK\r\n"
    "LABEL_1003=Success\r\n"
    "LABEL_1019=Attributes\r\n"
    "LISTVIEW_1016_Header_0=No.\r\n"
    "LISTVIEW_1016_Header_1=Port\r\n"
    "TABCTRL_1030_Tab_1=Second\r\n"
    "TREEVIEW_7_0=Root\r\n"
    "TREEVIEW_7_0_1=Child one\r\n"
    "TREEVIEW_7_0_1_0=Grandchild\r\n"
    "[PROMPT]\r\n"
    "IDS_READY=Ready\r\n";

TEST_F(MultiLanguageTest, AppliesEveryClassByIdAndBlanksMissingKeys) {
    auto ml = Make(Utf16File(kFullFile));
    ASSERT_EQ(ml->AddWindow(&m_window, 102), 1);
    ASSERT_EQ(ml->SetLanguageString(), 1);

    EXPECT_EQ(m_window.GetTitle(), "Station");
    EXPECT_EQ(m_window.GetText(1001), "Start");
    EXPECT_EQ(m_window.GetText(1024), "LOCK");
    EXPECT_EQ(m_window.GetText(1003), "Success");
    EXPECT_EQ(m_window.GetText(1019), "Attributes");
    EXPECT_EQ(m_window.GetText(1017), "/keep/this/path");  // edit fields are not translated
    EXPECT_EQ(m_window.ListGetColumnText(1016, 0), "No.");
    EXPECT_EQ(m_window.ListGetColumnText(1016, 1), "Port");
    // A missing key does not keep the old heading "c": the text is replaced by an empty one.
    EXPECT_EQ(m_window.ListGetColumnText(1016, 2), "");  // key missing: empty heading
    EXPECT_EQ(m_window.TabGetText(1030, 0), "");
    EXPECT_EQ(m_window.TabGetText(1030, 1), "Second");
    EXPECT_EQ(m_window.TreeGetItemText(7, m_root), "Root");
    EXPECT_EQ(m_window.TreeGetItemText(7, m_child0), "");
    EXPECT_EQ(m_window.TreeGetItemText(7, m_child1), "Child one");
    EXPECT_EQ(m_window.TreeGetItemText(7, m_grandChild), "Grandchild");
    EXPECT_EQ(m_window.TreeGetItemText(7, m_secondRoot), "second root");  // only the first root
    // No language font: nobody gets a font.
    EXPECT_EQ(m_window.CountCalls("SetControlFont"), 0u);
    EXPECT_FALSE(m_window.DialogFont().has_value());
}

TEST_F(MultiLanguageTest, FontGoesToButtonsLabelsAndDialogOnly) {
    auto ml = Make(Utf16File(kFullFile), "Song", 9);
    ml->AddWindow(&m_window, 102);
    ASSERT_EQ(ml->SetLanguageString(), 1);
    ASSERT_TRUE(ml->GetFont().has_value());
    // The height is negative points times dpi over 72: 9 × 96 / 72 = 12, giving -12.
    EXPECT_EQ(ml->GetFont()->height, -12);  // 9 points at 96 dpi
    EXPECT_EQ(ml->GetFont()->faceName, "Song");
    EXPECT_EQ(ml->GetFont()->charSet, 1);
    // These ids are the buttons and labels; the edit, list, tab and tree below keep the dialog
    // template's face.
    for (int id : {1001, 1024, 1003, 1019}) {
        EXPECT_EQ(m_window.ControlFont(id)->faceName, "Song") << id;
    }
    for (int id : {1017, 1016, 1030, 7}) {
        EXPECT_EQ(m_window.ControlFont(id)->faceName, "Face") << id;
    }
    ASSERT_TRUE(m_window.DialogFont().has_value());
    EXPECT_EQ(m_window.DialogFont()->faceName, "Song");
    // The dialog gets its font after its children.
    EXPECT_EQ(m_window.Calls().back().rfind("SetDialogFont", 0), 0u);
}

TEST_F(MultiLanguageTest, FontHeightFollowsTheDisplayResolution) {
    m_window.SetLogicalDpiY(144);
    auto ml = Make(Utf16File(kFullFile), "Song", 10);
    ml->AddWindow(&m_window, 102);
    ASSERT_EQ(ml->SetLanguageString(), 1);
    // 10 points at 144 dpi: 10 × 144 / 72 = 20, giving -20.
    EXPECT_EQ(ml->GetFont()->height, -20);
}

TEST_F(MultiLanguageTest, ConstructorChecksDirectoryAndList) {
    int ok = -1;
    cmMultiLanguage missing(m_dir.File("nope"), {{"en.ini", "", 9}}, &m_log, ok);
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(m_log.Contains("cmMultiLanguage-->PathFileExists failed"));

    ok = -1;
    cmMultiLanguage empty(m_dir.Path(), {}, &m_log, ok);
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(m_log.Contains("cmMultiLanguage-->m_vecLangProperty.size<=0"));

    // Directory normalised to end with the separator, backslashes turned around when it
    // ends with one; a null log is fine.
    ok = -1;
    cmMultiLanguage good(m_dir.Path(), {{"en.ini", "", 9}}, nullptr, ok);
    EXPECT_EQ(ok, 1);
    // Only the trailing separator is added; the path is otherwise kept as given.
    EXPECT_EQ(good.GetLangPath(), m_dir.Path() + "/");
    // Construction selects no language, so GetCurLang stays -1 until SetCurLang succeeds.
    EXPECT_EQ(good.GetCurLang(), -1);
}

TEST_F(MultiLanguageTest, SetCurLangRejectsOutOfRangeAndSetLanguageStringThenFails) {
    int ok = 0;
    cmMultiLanguage ml(m_dir.Path(), {{"a.ini", "", 9}, {"b.ini", "", 9}}, &m_log, ok);
    ASSERT_EQ(ok, 1);
    // Index equal to the count, and negative: unchanged, but the index is echoed back.
    EXPECT_EQ(ml.SetCurLang(2), 2);
    EXPECT_EQ(ml.SetCurLang(-1), -1);
    EXPECT_EQ(ml.GetCurLang(), -1);
    EXPECT_EQ(ml.SetLanguageString(), 0);
    EXPECT_TRUE(m_log.Contains("SetLanguageString-->m_curLang<0"));
    EXPECT_EQ(ml.SetCurLang(1), 1);
    EXPECT_EQ(ml.GetCurLang(), 1);
}

TEST_F(MultiLanguageTest, MoreLanguagesThanTheCountHoldsSelectsNone) {
    int ok = 0;
    // 300 would wrap to 44 in an 8-bit count and make 0..43 selectable.
    std::vector<LangProperty> langs(300, LangProperty{"x.ini", "", 9});
    cmMultiLanguage ml(m_dir.Path(), langs, &m_log, ok);
    ASSERT_EQ(ok, 1);
    ml.SetCurLang(0);
    // Construction still reports success, but no index can be selected.
    EXPECT_EQ(ml.GetCurLang(), -1);
}

TEST_F(MultiLanguageTest, AddWindowRefusesNullDeadAndDuplicates) {
    auto ml = Make(Utf16File(kFullFile));
    EXPECT_EQ(ml->AddWindow(nullptr, 102), 0);
    EXPECT_EQ(ml->AddWindow(&m_window, 102), 1);
    // A second registration of the same window is refused, so the walk below visits it once.
    EXPECT_EQ(ml->AddWindow(&m_window, 102), 0);
    RecordingWindow dead(TestDialog(103));
    // Ending the dialog makes the window dead, and AddWindow then refuses it.
    dead.EndDialog(0);
    EXPECT_EQ(ml->AddWindow(&dead, 103), 0);
    ASSERT_EQ(ml->SetLanguageString(), 1);
    EXPECT_EQ(m_window.CountCalls("SetTitle"), 1u);  // processed once
}

TEST_F(MultiLanguageTest, LoadFailureChangesNothingOnScreen) {
    int ok = 0;
    cmMultiLanguage ml(m_dir.Path(), {{"missing.ini", "Song", 9}}, &m_log, ok);
    ml.SetCurLang(0);
    ml.AddWindow(&m_window, 102);
    // Cleared after AddWindow, so the check below sees only what SetLanguageString did; although a
    // font is configured, the failed load stops it before any call.
    m_window.ClearCalls();
    EXPECT_EQ(ml.SetLanguageString(), 0);
    EXPECT_TRUE(m_log.Contains("SetLanguageString-->m_pIni->Load failed"));
    EXPECT_TRUE(m_window.Calls().empty());
}

// Files that carry no section of the dialog: the documented failure, after the font was
// made and before anything of the dialog changed. A UTF-8 file is not read as UTF-16LE
// and so has no sections either.
TEST_F(MultiLanguageTest, FileWithoutTheDialogSectionFailsBeforeTouchingIt) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"other section", Utf16File("[DIALOG_103]\r\nDIALOG_TITLE=x\r\n")},
        {"no keys at all", Utf16File("\r\n\r\n")},
        {"empty file", ""},
        {"utf-8 bytes", "[DIALOG_102]\r\nDIALOG_TITLE=x\r\nBUTTON_1001=y\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        auto ml = Make(c.bytes, "Song", 9);
        ml->AddWindow(&m_window, 102);
        // Only calls from SetLanguageString count; the font is made before the section lookup
        // fails, yet nothing reaches the window.
        m_window.ClearCalls();
        EXPECT_EQ(ml->SetLanguageString(), 0);
        EXPECT_TRUE(m_log.Contains("SetLanguageString-->GetSection DIALOG_102 failed"));
        EXPECT_TRUE(ml->GetFont().has_value());
        EXPECT_TRUE(m_window.Calls().empty());
        std::string text = "untouched";
        // A failed load leaves no [PROMPT] section either, so the lookup fails and leaves the text
        // as it was.
        EXPECT_EQ(ml->GetLanguageString("PROMPT", "IDS_READY", text), 0);
        EXPECT_EQ(text, "untouched");
    }
}

TEST_F(MultiLanguageTest, EarlierDialogsKeepTheirTextsWhenALaterOneFails) {
    auto ml = Make(Utf16File(kFullFile));
    // Dialog 104 has no section in kFullFile. The registered dialogs are walked in order, so 102
    // is fully translated before 104 fails.
    RecordingWindow second(TestDialog(104));
    ml->AddWindow(&m_window, 102);
    ml->AddWindow(&second, 104);
    EXPECT_EQ(ml->SetLanguageString(), 0);
    EXPECT_TRUE(m_log.Contains("SetLanguageString-->GetSection DIALOG_104 failed"));
    EXPECT_EQ(m_window.GetTitle(), "Station");
    EXPECT_TRUE(second.Calls().empty());
}

TEST_F(MultiLanguageTest, UnreadableClassNameFailsTheWalk) {
    auto ml = Make(Utf16File(kFullFile));
    ml->AddWindow(&m_window, 102);
    // Children are visited in template order: 1001 comes before the broken 1019 and is translated,
    // 1016 comes after and keeps its heading.
    m_window.BreakClassName(1019);
    EXPECT_EQ(ml->SetLanguageString(), 0);
    EXPECT_TRUE(m_log.Contains("SetLanguageString-->EnumChildWindows failed"));
    EXPECT_EQ(m_window.GetText(1001), "Start");           // visited before the broken one
    EXPECT_EQ(m_window.ListGetColumnText(1016, 0), "a");  // not reached
}

TEST_F(MultiLanguageTest, OverlongTextsAndFaceNamesAreCut) {
    std::string longText(300, 'x');
    std::string longCjk;
    for (int i = 0; i < 300; ++i) {
        // Each of these characters is three UTF-8 bytes, so the cut below is shown to count UTF-16
        // units, not bytes.
        longCjk += "\xE5\xAD\x97";  // one UTF-16 unit each
    }
    std::string face(40, 'F');
    auto ml = Make(Utf16File("[DIALOG_102]\r\nBUTTON_1001=" + longText +
                             "\r\nLISTVIEW_1016_Header_0=" + longText +
                             "\r\nLISTVIEW_1016_Header_1=" + longCjk +
                             "\r\nTABCTRL_1030_Tab_0=" + longText + "\r\n"),
                   face, 9);
    ml->AddWindow(&m_window, 102);
    ASSERT_EQ(ml->SetLanguageString(), 1);
    EXPECT_EQ(m_window.GetText(1001), longText);  // window texts have no fixed buffer
    // List headings and tab texts are cut to 259 units, the face name to 31.
    EXPECT_EQ(m_window.ListGetColumnText(1016, 0), std::string(259, 'x'));
    EXPECT_EQ(prov::Utf16Length(m_window.ListGetColumnText(1016, 1)), 259u);
    EXPECT_EQ(m_window.TabGetText(1030, 0), std::string(259, 'x'));
    EXPECT_EQ(ml->GetFont()->faceName, std::string(31, 'F'));
}

TEST_F(MultiLanguageTest, GetLanguageStringBySectionAndKey) {
    auto ml = Make(Utf16File(kFullFile));
    std::string text = "before";
    // Lookups read the loaded file, and nothing is loaded before SetLanguageString: the call
    // returns 0 and leaves the text alone.
    EXPECT_EQ(ml->GetLanguageString("PROMPT", "IDS_READY", text), 0);  // nothing loaded yet
    EXPECT_EQ(text, "before");
    ASSERT_EQ(ml->SetLanguageString(), 1);  // no window registered: just loads
    EXPECT_EQ(ml->GetLanguageString("PROMPT", "IDS_READY", text), 1);
    EXPECT_EQ(text, "Ready");
    // Section and key names match regardless of case.
    EXPECT_EQ(ml->GetLanguageString("prompt", "ids_ready", text), 1);
    EXPECT_EQ(text, "Ready");
    // A missing key in an existing section still succeeds, with an empty text; a missing section
    // fails and leaves the text alone.
    EXPECT_EQ(ml->GetLanguageString("PROMPT", "IDS_MISSING", text), 1);
    EXPECT_EQ(text, "");
    text = "kept";
    EXPECT_EQ(ml->GetLanguageString("NOPE", "IDS_READY", text), 0);
    EXPECT_EQ(text, "kept");
}

// Every text the window reads, by its key: a control's key absent from the file is named,
// a key present with an empty value is not, and so are the [PROMPT] keys.
TEST_F(MultiLanguageTest, MissingKeysNamesWhatTheWindowAndThePromptsLack) {
    std::string file = kFullFile;
    // The key is present with an empty value, so it must not be named as missing.
    file += "IDS_WRITE_KEY_OK=\r\n";
    auto ml = Make(Utf16File(file));
    EXPECT_TRUE(ml->MissingKeys().empty());  // nothing loaded yet
    ASSERT_EQ(ml->AddWindow(&m_window, 102), 1);
    ASSERT_EQ(ml->SetLanguageString(), 1);
    // Dialog keys come first, then the prompt keys in table order. The tree child c0 is blanked
    // but not named, so tree keys are not part of this list.
    std::vector<std::string> expected{"[DIALOG_102] LISTVIEW_1016_Header_2",
                                      "[DIALOG_102] TABCTRL_1030_Tab_0"};
    for (std::string_view key : prov::kPromptKeys) {
        if (key != "IDS_WRITE_KEY_OK") {
            expected.push_back("[PROMPT] " + std::string(key));
        }
    }
    EXPECT_EQ(ml->MissingKeys(), expected);
}

// The prompt table is the one list of the keys the program reads: every "IDS_" key in the
// program's sources is in it.
TEST(MultiLanguageKeys, EveryPromptKeyTheSourcesUseIsInTheTable) {
    const std::set<std::string> table(std::begin(prov::kPromptKeys), std::end(prov::kPromptKeys));
    // Captures the name inside a double-quoted literal, e.g. "IDS_READY" yields IDS_READY.
    const std::regex literal("\"(IDS_[A-Z0-9_]+)\"");
    size_t found = 0;
    for (const char* folder : {"app", "services", "platform/window"}) {
        const std::filesystem::path root = std::filesystem::path(PROVISOR_SOURCE_DIR) / folder;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") {
                continue;
            }
            const std::string text = prov::test::TempDir::Read(entry.path().string());
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
                // Every occurrence counts, repeats included.
                ++found;
                EXPECT_EQ(table.count((*it)[1].str()), 1u)
                    << (*it)[1].str() << " in " << entry.path();
            }
        }
    }
    // A loose floor: the scan must have found at least as many literals as the table has keys.
    EXPECT_GE(found, table.size());
}

TEST_F(MultiLanguageTest, LookupsFromManyThreads) {
    auto ml = Make(Utf16File(kFullFile));
    // Loaded once, before any thread starts; the threads then only read.
    ASSERT_EQ(ml->SetLanguageString(), 1);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::string text;
                if (ml->GetLanguageString("PROMPT", "IDS_READY", text) == 1 && text == "Ready") {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 8 threads × 200 lookups = 1600, and every one must succeed with the right text.
    EXPECT_EQ(good.load(), 8 * 200);
}

}  // namespace

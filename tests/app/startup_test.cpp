// Start-up and configuration of the station.
#include "tests/app/station_fixture.h"
#include "tests/support/case_name.h"

namespace prov::test {
namespace {

class StartupTest : public StationTest {};

TEST_F(StartupTest, BringsTheWindowUpInOrder) {
    ASSERT_EQ(Boot(), 1);
    EXPECT_EQ(m_dlg->FatalExitCode(), 0);
    EXPECT_EQ(m_window.GetTitle(), "Provisioning Station v1.0.1");
    // Sixteen rows and three columns; the last row, index 15, is labelled "16".
    EXPECT_EQ(m_window.ListGetItemCount(kList), 16);
    EXPECT_EQ(m_window.ListGetColumnCount(kList), 3);
    EXPECT_EQ(m_window.ListGetItemText(kList, 15, 0), "16");
    EXPECT_EQ(m_window.ListGetColumnWidth(kList, 2), 420);
    EXPECT_EQ(m_window.ListGetColumnText(kList, 1), "Port");
    for (ControlId id : {kIdcSuccessValue, kIdcFailureValue, kIdcTotalValue}) {
        EXPECT_EQ(m_window.GetText(id), "00000");
    }
    EXPECT_EQ(m_window.GetCheck(kIdcLock), kUnchecked);
    EXPECT_FALSE(m_window.IsEnabled(kIdcLock)) << "the LOCK box only shows the setting";
    // Idle station: Start offered, both attribute items off, the key file button hidden.
    EXPECT_EQ(m_window.GetText(kIdcStart), "Start");
    EXPECT_FALSE(m_window.IsEnabled(kIdcPermAttrPath));
    EXPECT_FALSE(m_window.IsEnabled(kIdcBrowsePermAttr));
    EXPECT_FALSE(m_window.IsEnabled(kIdcBrowsePermAttrCer));
    EXPECT_FALSE(m_window.IsVisible(kIdcKeyFileButton));
    EXPECT_TRUE(m_log.Contains("Batchline for halvern v1.5.3.0 start run"));
    std::string version;
    ASSERT_TRUE(m_dlg->GetFileVersionText(version));
    // The version text starts with a space so it can follow a title directly.
    EXPECT_EQ(version, " v1.5.3.0");
    EXPECT_TRUE(m_window.MessageBoxes().empty());
    // The monitor's first pass scans at once.
    ASSERT_TRUE(Settle());
    // At least one rescan once the monitor's first pass has settled.
    EXPECT_GE(m_dlg->RescanCount(), 1);
}

TEST_F(StartupTest, ConfigurationFailuresAreFatalWithTheirLogLineAndBox) {
    struct Case {
        const char* name;
        std::string config;  // empty: no config.ini at all
        const char* logLine;
        const char* box;
    };
    const std::string lang = "[Language]\nSelected=1\nLangPath=Lang/\nLang1File=English.ini\n";
    // "empty Lang2File" has Kinds far above the files given, so the second file name is empty and
    // the log shows two spaces around it; "Selected above Kinds" passes config loading and fails
    // only at the language step, with no log line checked.
    const std::vector<Case> cases = {
        {"no file", "", "LoadConfig-->PathFileExists failed", "Loading config file failed!"},
        {"no Language", "[System]\n", "LoadConfig-->GetSection Language failed",
         "Loading config file failed!"},
        {"Kinds 0", lang + "Kinds=0\n[System]\n", "LoadConfig-->GetKeyValue kinds failed",
         "Loading config file failed!"},
        {"Kinds word", lang + "Kinds=two\n[System]\n", "LoadConfig-->GetKeyValue kinds failed",
         "Loading config file failed!"},
        {"no Kinds", lang + "[System]\n", "LoadConfig-->GetKeyValue kinds failed",
         "Loading config file failed!"},
        {"Selected 0", "[Language]\nKinds=1\nSelected=0\n[System]\n",
         "LoadConfig-->GetKeyValue Selected failed", "Loading config file failed!"},
        {"bad LangPath", "[Language]\nKinds=1\nSelected=1\nLangPath=nowhere\n[System]\n",
         "LoadConfig-->PathFileExists LangPath failed", "Loading config file failed!"},
        {"missing Lang2File", lang + "Kinds=2\nLang2File=fr.ini\n[System]\n",
         "LoadConfig-->PathFileExists fr.ini failed", "Loading config file failed!"},
        {"empty Lang2File", lang + "Kinds=2000000000\n[System]\n",
         "LoadConfig-->PathFileExists  failed", "Loading config file failed!"},
        {"no System", lang + "Kinds=1\n", "LoadConfig-->GetSection System failed",
         "Loading config file failed!"},
        {"Selected above Kinds",
         "[Language]\nKinds=1\nSelected=2\nLangPath=Lang/\nLang1File=English.ini\n[System]\n",
         nullptr, "Setting Multi Language failed!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed on every pass, so "no file" finds none and each case writes its own.
        std::filesystem::remove(m_dir.File("config.ini"));
        if (!c.config.empty()) {
            // Written as UTF-16; UTF-8 text is refused, as the next test shows.
            m_dir.Write("config.ini", Utf16File(c.config));
        }
        m_log.Clear();
        // A new window and dialog per case, so each case sees exactly its own message box.
        RecordingWindow window(MainDialogTemplate());
        UseBench(MakeScenario(1));
        CProvisorDlg dlg(Services(window, true));
        // On a fatal start OnInitDialog returns 0 and FatalExitCode is -1.
        EXPECT_EQ(dlg.OnInitDialog(), 0);
        EXPECT_EQ(dlg.FatalExitCode(), -1);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(m_log.Contains(c.logLine)) << c.logLine;
        }
        ASSERT_EQ(window.MessageBoxes().size(), 1u);
        EXPECT_EQ(window.MessageBoxes()[0].text, c.box);
        EXPECT_EQ(window.MessageBoxes()[0].caption, "ERROR");
        EXPECT_EQ(window.MessageBoxes()[0].flags, kMbOk | kMbIconError);
        EXPECT_FALSE(m_log.Contains("Batchline for halvern v1.5.3.0 start run"));
        EXPECT_TRUE(dlg.MonitorExited()) << "no monitor after a fatal start";
    }
}

TEST_F(StartupTest, ConfigSavedAsUtf8IsRefusedWithTheConfigBox) {
    // An editor that saved the file as UTF-8 leaves nothing the station can read.
    WriteTwoLanguages();
    // Written without Utf16File, so the file is plain text and the Language section cannot be
    // found.
    m_dir.Write("config.ini", ConfigText(kTwoLanguages, "SetAvbLock=1"));
    EXPECT_EQ(Boot(), 0);
    EXPECT_TRUE(LogHas("LoadConfig-->GetSection Language failed"));
    ASSERT_EQ(m_window.MessageBoxes().size(), 1u);
    EXPECT_EQ(m_window.MessageBoxes()[0].text, "Loading config file failed!");
}

TEST_F(StartupTest, LanguageFileWithoutTheDialogSectionFailsTheLanguageStep) {
    WriteTwoLanguages();
    // A PROMPT section but no DIALOG_102, the section the language step needs.
    WriteUtf16("Lang/en.ini", "[PROMPT]\nIDS_START_BUTTON=Start\n");
    EXPECT_EQ(Boot(), 0);
    EXPECT_EQ(m_dlg->FatalExitCode(), -1);
    ASSERT_EQ(m_window.MessageBoxes().size(), 1u);
    EXPECT_EQ(m_window.MessageBoxes()[0].text, "Setting Multi Language failed!");
    EXPECT_TRUE(LogHas("SetLanguageString-->GetSection DIALOG_102 failed"));
}

// A language file lacking keys still starts (their texts stay empty); the log names each
// key missing, and none that is there.
TEST_F(StartupTest, LanguageFileLackingKeysStartsAndLogsEachMissingKey) {
    WriteTwoLanguages();  // en.ini holds the dialog's key file labels, none of the statuses
    ASSERT_EQ(Boot(), 1);
    EXPECT_TRUE(m_window.MessageBoxes().empty());
    for (const char* key : {"[PROMPT] IDS_WRITE_KEY_OK", "[PROMPT] IDS_TESTING_DEVICE",
                            "[DIALOG_102] LISTVIEW_1016_Header_0"}) {
        EXPECT_TRUE(LogHas(std::string("SetLanguageString-->missing key ") + key)) << key;
    }
    EXPECT_FALSE(LogHas("SetLanguageString-->missing key [PROMPT] IDS_START_BUTTON"));
    EXPECT_FALSE(LogHas("SetLanguageString-->missing key [DIALOG_102] BUTTON_1001"));
}

struct SelectedCase {
    const char* name;
    const char* selected;
    const char* title;
};
// 257 is kept in 8 bits as index 0, so it selects the first language.
constexpr SelectedCase kSelectedCases[] = {{"first", "1", "Alpha"},
                                           {"second", "2", "Beta"},
                                           {"257 wraps to first", "257", "Alpha"},
                                           {"258 wraps to second", "258", "Beta"}};

void PrintTo(const SelectedCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupSelectedTest : public StationTest,
                            public ::testing::WithParamInterface<SelectedCase> {};

TEST_P(StartupSelectedTest, PicksTheLanguageModulo256) {
    const SelectedCase& c = GetParam();
    WriteTwoLanguages();
    // Two language files whose titles are Alpha and Beta, chosen by Selected.
    WriteUtf16("config.ini", ConfigText("Kinds=2\nSelected=" + std::string(c.selected) +
                                            "\nLangPath=Lang/\nLang1File=en.ini\nLang2File=de.ini",
                                        ""));
    ASSERT_EQ(Boot(), 1);
    EXPECT_EQ(m_window.GetTitle(), std::string(c.title) + " v1.0.1");
}

INSTANTIATE_TEST_SUITE_P(Config, StartupSelectedTest, ::testing::ValuesIn(kSelectedCases),
                         NameOfCase());

struct FlagCase {
    const char* name;
    const char* value;
    int on;
};
// Numbers are read as a decimal prefix; a flag is on only when that number is exactly 1.
constexpr FlagCase kFlagCases[] = {{"one", "1", 1},           {"space then one", " 1", 1},
                                   {"leading zero", "01", 1}, {"one then text", "1x", 1},
                                   {"two", "2", 0},           {"yes", "yes", 0},
                                   {"minus one", "-1", 0},    {"empty", "", 0},
                                   {"zero", "0", 0}};

void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupFlagTest : public StationTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(StartupFlagTest, ResetAfterWriteAndSetAvbLockAreOnOnlyForOne) {
    const FlagCase& c = GetParam();
    // The same text for both flags, so one case checks both parsers.
    WriteTwoLanguages(std::string("ResetAfterWrite=") + c.value + "\nSetAvbLock=" + c.value);
    ASSERT_EQ(Boot(), 1);
    EXPECT_EQ(m_dlg->ResetAfterWrite(), c.on);
    EXPECT_EQ(m_dlg->SetAvbLock(), c.on);
    // The LOCK box mirrors SetAvbLock.
    EXPECT_EQ(m_window.GetCheck(kIdcLock), c.on ? kChecked : kUnchecked);
}

INSTANTIATE_TEST_SUITE_P(Config, StartupFlagTest, ::testing::ValuesIn(kFlagCases), NameOfCase());

TEST_F(StartupTest, SettingsAreReadAsConfigured) {
    m_dir.Write("Lang/Second.ini", Utf16File(kEnglishIni));
    m_dir.Write("config.ini",
                Utf16File("[Language]\nKinds=2\nSelected=1\nLangPath=Lang\\\n"
                          "Lang1File=English.ini\nLang1FontSize=-12\nLang1FontName=Serif\n"
                          "Lang2File=Second.ini\nLang2FontSize=0\n"
                          "[System]\nResetAfterWrite=0\nSetAvbLock=0\n"));
    ASSERT_EQ(Boot(), 1);
    // Selected counts from 1, the index from 0.
    EXPECT_EQ(m_dlg->LangIndex(), 0);
    // A LangPath ending in a backslash ends up under the app directory with a forward slash.
    EXPECT_EQ(m_dlg->LangDir(), m_dir.Path() + "/Lang/");
    ASSERT_EQ(m_dlg->Languages().size(), 2u);
    EXPECT_EQ(m_dlg->Languages()[0].nFontSize, -12);
    EXPECT_EQ(m_dlg->Languages()[0].strFontName, "Serif");
    // A font size of 0 is read as 9.
    EXPECT_EQ(m_dlg->Languages()[1].nFontSize, 9);
}

TEST_F(StartupTest, KeyFilterSwallowsEscapeAndEnterOnly) {
    ASSERT_EQ(Boot(), 1);
    // The window asks the dialog it was given at start-up.
    DialogEvents& events = *m_dlg;
    // Escape (0x1B) and Enter (0x0D) are swallowed; other keys such as Tab and Space pass on.
    EXPECT_TRUE(events.OnKeyDown(0x1B));
    EXPECT_TRUE(events.OnKeyDown(0x0D));
    EXPECT_FALSE(events.OnKeyDown('A'));
    EXPECT_FALSE(events.OnKeyDown(0x09));
    EXPECT_FALSE(events.OnKeyDown(0x20));
}

// ----- Attribute files -----

class AttributeFileTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        ASSERT_EQ(Boot(), 1);
    }
    // Writes size bytes of fill and returns the file's path.
    std::string File(const std::string& name, size_t size, char fill = 'a') {
        return m_dir.Write(name, std::string(size, fill));
    }
    // Queues the open-file answer (nullopt cancels), clicks, and returns the first message box not
    // yet returned, or "" if the click raised none; m_boxes keeps that position across calls.
    std::string Browse(ControlId button, std::optional<std::string> path) {
        m_window.QueueOpenFileAnswer(std::move(path));
        EXPECT_TRUE(m_window.Click(button));
        auto boxes = m_window.MessageBoxes();
        return boxes.size() > m_boxes ? boxes[m_boxes++].text : "";
    }
    size_t m_boxes = 0;
};

TEST_F(AttributeFileTest, SizesAreExactPerItem) {
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCerCheck));
    EXPECT_TRUE(m_window.IsEnabled(kIdcBrowsePermAttr));
    struct Case {
        ControlId button;
        ControlId field;
        size_t size;
        const char* box;  // "" : loaded
    };
    // Each item takes exactly its size, 1052 for the first and 256 for the certificate; one byte
    // more or less, or the other item's size, is refused.
    constexpr Case kCases[] = {
        {kIdcBrowsePermAttr, kIdcPermAttrPath, 1052, ""},
        {kIdcBrowsePermAttr, kIdcPermAttrPath, 1053, "File Size Error!"},
        {kIdcBrowsePermAttr, kIdcPermAttrPath, 1052, ""},
        {kIdcBrowsePermAttr, kIdcPermAttrPath, 1051, "File Size Error!"},
        {kIdcBrowsePermAttr, kIdcPermAttrPath, 256, "File Size Error!"},
        {kIdcBrowsePermAttrCer, kIdcPermAttrCerPath, 256, ""},
        {kIdcBrowsePermAttrCer, kIdcPermAttrCerPath, 1052, "File Size Error!"},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(kCases)));
        std::string path = File("f" + std::to_string(n++) + ".bin", c.size);
        EXPECT_EQ(Browse(c.button, path), c.box) << c.size;
        EXPECT_EQ(m_window.GetText(c.field), *c.box ? "" : path)
            << "a failed load drops the old file";
    }
    // Missing file: no message, nothing loaded.
    EXPECT_EQ(Browse(kIdcBrowsePermAttrCer, m_dir.File("none.bin")), "");
    EXPECT_EQ(m_window.GetText(kIdcPermAttrCerPath), "");
    // A checked box without contents keeps Start from starting.
    m_window.Click(kIdcStart);
    EXPECT_FALSE(m_dlg->IsRunning());
}

TEST_F(AttributeFileTest, CancelKeepsAndUncheckDropsTheFile) {
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));
    std::string good = File("good.bin", 1052);
    EXPECT_EQ(Browse(kIdcBrowsePermAttr, good), "");
    EXPECT_EQ(Browse(kIdcBrowsePermAttr, std::nullopt), "") << "cancel";
    EXPECT_EQ(m_window.GetText(kIdcPermAttrPath), good);
    // The dialog asked with the attribute filter, no initial directory and no title.
    const auto requests = m_window.OpenFileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].filter, "Key Database(*.bin)|*.bin|All File(*.*)|*.*||");
    EXPECT_EQ(requests[1].initialDir, "");
    EXPECT_EQ(requests[1].title, "");

    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));  // uncheck
    EXPECT_EQ(m_window.GetText(kIdcPermAttrPath), "");
    EXPECT_FALSE(m_window.IsEnabled(kIdcBrowsePermAttr));
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));  // check again: still empty
    EXPECT_EQ(m_window.GetText(kIdcPermAttrPath), "");
    m_window.Click(kIdcStart);
    EXPECT_FALSE(m_dlg->IsRunning()) << "Start refuses until a file is loaded again";
    EXPECT_EQ(Browse(kIdcBrowsePermAttr, good), "");
    // Start, then Stop and settle, so the test ends idle.
    m_window.Click(kIdcStart);
    EXPECT_TRUE(m_dlg->IsRunning());
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Settle());
}

// A permanent attributes file: version (little-endian), a key of `keyBits` declared bits
// with n0inv de ad be ef and key bytes 0, 1, 2, ..., product id a0 .. af.
std::string AttrFixture(uint32_t version, uint32_t keyBits) {
    // Byte layout: 0-3 version low byte first, 4-7 keyBits high byte first, 8-11 n0inv, 12-1035
    // counting bytes (file[4+i] = i-8, wrapping every 256), 1036-1051 product id; 1052 bytes in
    // all.
    std::string file(1052, '\0');
    for (int i = 0; i < 4; ++i) {
        file[static_cast<size_t>(i)] = static_cast<char>(version >> (8 * i));
        file[4 + static_cast<size_t>(i)] = static_cast<char>(keyBits >> (24 - 8 * i));
    }
    const char n0inv[4] = {'\xde', '\xad', '\xbe', '\xef'};
    std::copy(n0inv, n0inv + 4, file.begin() + 8);
    for (size_t i = 8; i < 1032; ++i) {
        file[4 + i] = static_cast<char>(i - 8);
    }
    for (size_t i = 0; i < 16; ++i) {
        file[1036 + i] = static_cast<char>(0xa0 + i);
    }
    return file;
}

TEST_F(AttributeFileTest, IdentityLabelShowsWhatTheLoadedFileIs) {
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCerCheck));
    const std::string good = m_dir.Write("good.bin", AttrFixture(1, 4096));
    const std::string oldVersion = m_dir.Write("v2.bin", AttrFixture(2, 4096));
    const std::string bigKey = m_dir.Write("big.bin", AttrFixture(1, 8192));
    EXPECT_EQ(m_window.GetText(kIdcPermAttrIdentity), "");

    // One line: non-breaking spaces, read here as plain ones.
    auto identity = [&] {
        std::string text = m_window.GetText(kIdcPermAttrIdentity);
        // Each two-byte UTF-8 non-breaking space becomes one plain space.
        for (size_t at; (at = text.find("\xc2\xa0")) != std::string::npos;) {
            text.replace(at, 2, " ");
        }
        return text;
    };
    EXPECT_EQ(Browse(kIdcBrowsePermAttr, good), "");
    // The raw label holds no plain space, so it cannot wrap.
    EXPECT_EQ(m_window.GetText(kIdcPermAttrIdentity).find(' '), std::string::npos);
    // The fingerprint is sha256 of the 1032 key bytes, computed apart from the station.
    EXPECT_EQ(identity(),
              "product a0a1a2a3a4a5a6a7a8a9aaabacadaeaf  key SHA-256 "
              "a14e958c0ed3b0c9617dd8c60938d8afb356ae1ea7cde5f113aad40cdff41cc1");
    // The certificate file is another item: its label stays the permanent file's.
    EXPECT_EQ(Browse(kIdcBrowsePermAttrCer, File("cer.bin", 256)), "");
    EXPECT_NE(m_window.GetText(kIdcPermAttrIdentity), "");

    struct Case {
        const char* name;
        std::string path;
        const char* warning;
    };
    const Case kCases[] = {
        {"format version 2", oldVersion, "WARNING: format version 2, expected 1"},
        {"key larger than its field", bigKey, "WARNING: key size 8192 bits does not fit"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Browse(kIdcBrowsePermAttr, c.path), "");
        EXPECT_EQ(m_window.GetText(kIdcPermAttrPath), c.path) << "still loaded and sent";
        // rfind at position 0 returning 0 means the label starts with the warning.
        EXPECT_EQ(identity().rfind(c.warning, 0), 0u) << identity() << ": the warning comes first";
    }
    // A file that fails to load, and unchecking, leave no identity of a file not loaded.
    EXPECT_EQ(Browse(kIdcBrowsePermAttr, File("short.bin", 1051)), "File Size Error!");
    EXPECT_EQ(m_window.GetText(kIdcPermAttrIdentity), "");
    EXPECT_EQ(Browse(kIdcBrowsePermAttr, good), "");
    // Unchecking drops the loaded file and with it the label.
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));
    EXPECT_EQ(m_window.GetText(kIdcPermAttrIdentity), "");
}

TEST_F(AttributeFileTest, BrowseButtonsWorkOnlyWhileTheirBoxIsChecked) {
    // With neither box checked, both Browse clicks are refused and no file dialog opens.
    EXPECT_FALSE(m_window.Click(kIdcBrowsePermAttr));
    EXPECT_FALSE(m_window.Click(kIdcBrowsePermAttrCer));
    EXPECT_TRUE(m_window.OpenFileRequests().empty());
}

TEST(AttributeFileLoadTest, UnreadableAndOddFilesLoadNothing) {
    TempDir dir;
    AttrContents contents;
    // A path that does not exist fails at stat.
    EXPECT_EQ(LoadAttributeFile(dir.File("missing"), 256, contents), AttrLoadResult::StatFailed);
    EXPECT_EQ(LoadAttributeFile(dir.Path(), 256, contents), AttrLoadResult::WrongSize)
        << "a directory is no file";
    // Neither a FIFO (opening it for reading would wait for a writer) nor an endless
    // device behind a symlink is read.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    // A FIFO is refused by its size check before any open, so the call does not block.
    EXPECT_EQ(LoadAttributeFile(dir.File("fifo"), 256, contents), AttrLoadResult::WrongSize);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero").c_str()), 0);
    EXPECT_EQ(LoadAttributeFile(dir.File("zero"), 256, contents), AttrLoadResult::WrongSize);
    // After these failures contents is left empty.
    EXPECT_FALSE(contents);
    std::string bytes(256, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i);
    }
    std::string path = dir.Write("cer.bin", bytes);
    ASSERT_EQ(LoadAttributeFile(path, 256, contents), AttrLoadResult::Loaded);
    ASSERT_TRUE(contents);
    EXPECT_EQ(std::string(contents->begin(), contents->end()), bytes);
    if (geteuid() != 0) {  // root reads anything
        chmod(path.c_str(), 0);
        // Unreadable after chmod 0: the open fails and contents is cleared again.
        EXPECT_EQ(LoadAttributeFile(path, 256, contents), AttrLoadResult::OpenFailed);
        EXPECT_FALSE(contents);
    }
    EXPECT_STREQ(AttrLoadMessage(AttrLoadResult::ShortRead), "read perm_buffer Error!");
    EXPECT_STREQ(AttrLoadMessage(AttrLoadResult::NoMemory), "Malloc perm_buffer Error!");
    // An open failure has no message text.
    EXPECT_STREQ(AttrLoadMessage(AttrLoadResult::OpenFailed), "");
}

}  // namespace
}  // namespace prov::test

// Start-up of the station program: every broken configuration gives its fixed box and the
// exit code -1 without a start line; good ones give the language's title, the LOCK box
// and the settings exactly as config.ini says.

#include <gtest/gtest.h>

#include "tests/gui/station_fixture.h"

namespace prov::test {
namespace {

using StartupTest = StationFixture;

struct FatalCase {
    const char* name;
    const char* language;  // the [Language] section's keys; null: no config.ini at all
    const char* system;    // the [System] section's keys; null: no [System] section
    const char* box;
    const char* logLine;  // empty: the line comes from the language loader, not checked
};

// Cases follow the station's configuration rules: every failing step of the config and
// language loading, plus the files an engineer most likely gets wrong.
constexpr FatalCase kFatalCases[] = {
    {"NoConfigFile", nullptr, "", "Loading config file failed!",
     "LoadConfig-->PathFileExists failed"},
    {"KindsZero", "Kinds=0\nSelected=1\nLangPath=Lang/\nLang1File=en.ini", "",
     "Loading config file failed!", "LoadConfig-->GetKeyValue kinds failed"},
    {"KindsNotANumber", "Kinds=two\nSelected=1\nLangPath=Lang/\nLang1File=en.ini", "",
     "Loading config file failed!", "LoadConfig-->GetKeyValue kinds failed"},
    {"KindsMissing", "Selected=1\nLangPath=Lang/\nLang1File=en.ini", "",
     "Loading config file failed!", "LoadConfig-->GetKeyValue kinds failed"},
    {"SelectedZero", "Kinds=1\nSelected=0\nLangPath=Lang/\nLang1File=en.ini", "",
     "Loading config file failed!", "LoadConfig-->GetKeyValue Selected failed"},
    {"LangPathMissing", "Kinds=1\nSelected=1\nLangPath=Nowhere/\nLang1File=en.ini", "",
     "Loading config file failed!", "LoadConfig-->PathFileExists LangPath failed"},
    // The line names the file as configured, not its full path.
    {"SecondLanguageFileMissing",
     "Kinds=2\nSelected=1\nLangPath=Lang/\nLang1File=en.ini\nLang2File=fr.ini", "",
     "Loading config file failed!", "LoadConfig-->PathFileExists fr.ini failed"},
    {"NoSystemSection", kTwoLanguages, nullptr, "Loading config file failed!",
     "LoadConfig-->GetSection System failed"},
    // Selected beyond Kinds passes the configuration but selects no language.
    {"SelectedKindsPlusOne",
     "Kinds=2\nSelected=3\nLangPath=Lang/\nLang1File=en.ini\nLang2File=de.ini", "",
     "Setting Multi Language failed!", "SetLanguageString-->m_curLang<0"},
};

class StartupFatalTest : public StationFixture, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(StartupFatalTest, ShowsItsBoxAndEndsWithMinusOne) {
    const FatalCase& c = GetParam();
    WriteUtf16("Lang/en.ini", LanguageText("Alpha"));
    WriteUtf16("Lang/de.ini", LanguageText("Beta"));
    if (c.language != nullptr) {
        std::string config = "[Language]\n" + std::string(c.language) + "\n";
        if (c.system != nullptr) {
            config += "[System]\n" + std::string(c.system) + "\n";
        }
        WriteUtf16("config.ini", config);
    }

    EXPECT_EQ(InitStation(), 0);
    EXPECT_EQ(m_dlg->FatalExitCode(), -1);
    auto boxes = m_window.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.box);
    EXPECT_EQ(boxes[0].caption, "ERROR");
    EXPECT_EQ(boxes[0].flags, unsigned{kMbOk | kMbIconError});
    if (*c.logLine != '\0') {
        EXPECT_TRUE(LogHas(c.logLine)) << c.logLine;
    }
    EXPECT_FALSE(LogHas("Batchline for halvern v1.5.3.0 start run"));
    EXPECT_TRUE(m_dlg->MonitorExited()) << "no monitor runs after a failed start-up";
}

INSTANTIATE_TEST_SUITE_P(Config, StartupFatalTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, ConfigSavedAsUtf8IsRefusedWithTheConfigBox) {
    // An editor that saved the file as UTF-8 leaves nothing the station can read.
    m_dir.Write("config.ini", ConfigText(kTwoLanguages, "SetAvbLock=1"));
    WriteUtf16("Lang/en.ini", LanguageText("Alpha"));
    WriteUtf16("Lang/de.ini", LanguageText("Beta"));
    EXPECT_EQ(InitStation(), 0);
    EXPECT_TRUE(LogHas("LoadConfig-->GetSection Language failed"));
    ASSERT_EQ(m_window.MessageBoxes().size(), 1u);
    EXPECT_EQ(m_window.MessageBoxes()[0].text, "Loading config file failed!");
}

TEST_F(StartupTest, LanguageFileWithoutTheDialogSectionFailsTheLanguageStep) {
    WriteUtf16("config.ini", ConfigText(kTwoLanguages, ""));
    WriteUtf16("Lang/en.ini", "[PROMPT]\nIDS_START_BUTTON=Start\n");
    WriteUtf16("Lang/de.ini", LanguageText("Beta"));
    EXPECT_EQ(InitStation(), 0);
    EXPECT_EQ(m_dlg->FatalExitCode(), -1);
    ASSERT_EQ(m_window.MessageBoxes().size(), 1u);
    EXPECT_EQ(m_window.MessageBoxes()[0].text, "Setting Multi Language failed!");
    EXPECT_TRUE(LogHas("SetLanguageString-->GetSection DIALOG_102 failed"));
}

TEST_F(StartupTest, GoodStartShowsTitleWithFixedSuffixAndLogsTheFileVersion) {
    WriteGoodData();
    ASSERT_EQ(InitStation(), 1);
    EXPECT_TRUE(m_window.MessageBoxes().empty());
    EXPECT_EQ(m_window.GetTitle(), "Alpha v1.0.1");
    EXPECT_TRUE(LogHas("Batchline for halvern v1.5.3.0 start run"));
    std::string version;
    ASSERT_TRUE(m_dlg->GetFileVersionText(version));
    EXPECT_EQ(version, " v1.5.3.0");
    // Idle station: Start offered, both attribute items off.
    EXPECT_EQ(m_window.GetText(kIdcStart), "Start");
    EXPECT_FALSE(m_window.IsEnabled(kIdcBrowsePermAttr));
    EXPECT_FALSE(m_window.IsEnabled(kIdcBrowsePermAttrCer));
    EXPECT_FALSE(m_window.IsEnabled(kIdcLock));
    EXPECT_FALSE(m_window.IsVisible(kIdcKeyFileButton));
}

struct SelectedCase {
    const char* selected;
    const char* title;
};
// 257 is kept in 8 bits as index 0, so it selects the first language.
constexpr SelectedCase kSelectedCases[] = {
    {"1", "Alpha"}, {"2", "Beta"}, {"257", "Alpha"}, {"258", "Beta"}};

class StartupSelectedTest : public StationFixture,
                            public ::testing::WithParamInterface<SelectedCase> {};

TEST_P(StartupSelectedTest, PicksTheLanguageModulo256) {
    const SelectedCase& c = GetParam();
    WriteUtf16("config.ini", ConfigText("Kinds=2\nSelected=" + std::string(c.selected) +
                                            "\nLangPath=Lang/\nLang1File=en.ini\nLang2File=de.ini",
                                        ""));
    WriteUtf16("Lang/en.ini", LanguageText("Alpha"));
    WriteUtf16("Lang/de.ini", LanguageText("Beta"));
    ASSERT_EQ(InitStation(), 1);
    EXPECT_EQ(m_window.GetTitle(), std::string(c.title) + " v1.0.1");
}

INSTANTIATE_TEST_SUITE_P(Config, StartupSelectedTest, ::testing::ValuesIn(kSelectedCases));

struct FlagCase {
    const char* value;
    int on;
};
// Numbers are read as a decimal prefix; a flag is on only when that number is exactly 1.
constexpr FlagCase kFlagCases[] = {{"1", 1},   {" 1", 1}, {"01", 1}, {"1x", 1}, {"2", 0},
                                   {"yes", 0}, {"-1", 0}, {"", 0},   {"0", 0}};

class StartupFlagTest : public StationFixture, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(StartupFlagTest, ResetAfterWriteAndSetAvbLockAreOnOnlyForOne) {
    const FlagCase& c = GetParam();
    WriteGoodData(std::string("ResetAfterWrite=") + c.value + "\nSetAvbLock=" + c.value);
    ASSERT_EQ(InitStation(), 1);
    EXPECT_EQ(m_dlg->ResetAfterWrite(), c.on);
    EXPECT_EQ(m_dlg->SetAvbLock(), c.on);
    EXPECT_EQ(m_window.GetCheck(kIdcLock), c.on ? kChecked : kUnchecked);
}

INSTANTIATE_TEST_SUITE_P(Config, StartupFlagTest, ::testing::ValuesIn(kFlagCases));

TEST_F(StartupTest, LockShownWithoutRestartWhenOnlySetAvbLockIsOne) {
    WriteGoodData("ResetAfterWrite=2\nSetAvbLock=1");
    ASSERT_EQ(InitStation(), 1);
    EXPECT_EQ(m_dlg->ResetAfterWrite(), 0);
    EXPECT_EQ(m_dlg->SetAvbLock(), 1);
    EXPECT_EQ(m_window.GetCheck(kIdcLock), kChecked);
    EXPECT_FALSE(m_window.IsEnabled(kIdcLock)) << "the LOCK box only shows the setting";
}

}  // namespace
}  // namespace prov::test

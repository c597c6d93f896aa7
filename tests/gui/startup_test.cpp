// Start-up of the station program beyond the configuration steps the station core's own
// tests walk through: files an engineer gets wrong in ways those steps do not name, the
// title from the selected language, the start line, and the two flags as config.ini
// spells them. The program's exit code after a fatal box is in program_test.cpp.

#include <gtest/gtest.h>

#include "tests/gui/station_fixture.h"

namespace prov::test {
namespace {

using StartupTest = StationFixture;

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
    EXPECT_FALSE(m_window.IsEnabled(kIdcLock)) << "the LOCK box only shows the setting";
}

INSTANTIATE_TEST_SUITE_P(Config, StartupFlagTest, ::testing::ValuesIn(kFlagCases));

}  // namespace
}  // namespace prov::test

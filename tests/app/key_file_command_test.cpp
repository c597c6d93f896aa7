// The key database load command of the hidden button 1000: cancel, replace, a bad file
// after a good one, the label caption rule and the buttons during the load.

#include <gtest/gtest.h>

#include <algorithm>

#include "keydb/key_file.h"
#include "tests/app/station_fixture.h"
#include "tests/keydb/kdb_builder.h"

namespace prov::test {
namespace {

// The four info labels in the order that Labels() reads them and CaptionsOnly() lists their bare
// captions; the label-caption test below sets and checks them in the same order.
constexpr ControlId kInfoLabels[] = {kIdcKeyFileLabel, kIdcKeyCountLabel, kIdcUnusedCountLabel,
                                     kIdcCreateTimeLabel};

// Each test starts from a station booted with two languages and no key database loaded. Key
// databases are built into the test directory and chosen through the fake file dialog.
class KeyFileCommandTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        WriteTwoLanguages();
        // ASSERT inside SetUp stops the test at once if boot does not return 1, so no test body
        // runs on a half-initialised dialog.
        ASSERT_EQ(Boot(), 1);
    }
    // Writes the database built from `layout` into the test directory and returns its full path,
    // which the tests later expect to see in the key file label.
    std::string Kdb(const std::string& name, const KdbLayout& layout) {
        return m_dir.Write(name, BuildKdb(layout));
    }
    // The operator's choice in the file dialog, then the (hidden) button pressed.
    void PressKeyFile(std::optional<std::string> path) {
        // The answer is queued before the command is sent because the command opens the file
        // dialog and takes the queued answer. std::nullopt plays the operator cancelling the
        // dialog.
        m_window.QueueOpenFileAnswer(std::move(path));
        m_dlg->OnCommand(kIdcKeyFileButton);
    }
    std::vector<std::string> Labels() const {
        std::vector<std::string> texts;
        for (ControlId id : kInfoLabels) {
            texts.push_back(m_window.GetText(id));
        }
        return texts;
    }
    // What the labels show with no database loaded: each keeps only its caption and no value.
    std::vector<std::string> CaptionsOnly() const {
        return {"Key file:", "Keys:", "Unused:", "Created:"};
    }
};

TEST_F(KeyFileCommandTest, LoadsAValidDatabaseAndShowsItsNumbers) {
    KdbLayout layout;
    // 0xFFFFFFFE is 4294967294, which must appear in the Keys label rather than a negative number.
    layout.keyCount = 0xFFFFFFFE;  // shown unsigned
    layout.unusedCount = 120;
    layout.totalSizeFlag = true;  // keeps the file small whatever the key count
    const std::string path = Kdb("a.kdb", layout);
    PressKeyFile(path);

    ASSERT_NE(m_dlg->m_pKeyFile, nullptr);
    EXPECT_EQ(m_dlg->m_pKeyFile->GetPath(), path);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"Key file:" + path, "Keys:4294967294",
                                                  "Unused:120", "Created:2021-03-09 07:05:04"}));
    EXPECT_TRUE(m_window.MessageBoxes().empty());
    // Exactly one file dialog is opened per press, with the kdb-then-all-files filter and an empty
    // starting directory and title.
    const auto requests = m_window.OpenFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].filter, "Key Database(*.kdb)|*.kdb|All File(*.*)|*.*||");
    EXPECT_EQ(requests[0].initialDir, "");
    EXPECT_EQ(requests[0].title, "");
}

TEST_F(KeyFileCommandTest, ButtonsAreDisabledWithTheLoadingCaptionWhileLoading) {
    PressKeyFile(Kdb("a.kdb", KdbLayout()));
    const auto calls = m_window.Calls();
    // `at` gives the index of a recorded call, or calls.size() when the call never happened. The
    // ASSERT_LT below therefore first proves the loading caption was set at all.
    auto at = [&](const std::string& line) {
        return std::find(calls.begin(), calls.end(), line) - calls.begin();
    };
    const auto loadingCaption = at("SetText 1000 Loading");
    ASSERT_LT(loadingCaption, static_cast<long>(calls.size()));
    // Each of the three buttons must be disabled after the caption changes to Loading and before
    // the key file button is enabled again.
    for (const char* off : {"Enable 1000 0", "Enable 1001 0", "Enable 1002 0"}) {
        EXPECT_GT(at(off), loadingCaption) << off;
        EXPECT_LT(at(off), at("Enable 1000 1")) << off;
    }
    // Afterwards the button has its own text back and all three work again.
    EXPECT_EQ(m_window.GetText(kIdcKeyFileButton), "Key file");
    for (ControlId id : {kIdcKeyFileButton, kIdcStart, kIdcExit}) {
        EXPECT_TRUE(m_window.IsEnabled(id)) << id;
    }
    EXPECT_FALSE(m_window.IsVisible(kIdcKeyFileButton)) << "the template keeps it hidden";
    EXPECT_FALSE(m_window.Click(kIdcKeyFileButton)) << "so the operator cannot press it";
}

TEST_F(KeyFileCommandTest, CancelKeepsTheEarlierDatabaseAndLabels) {
    PressKeyFile(Kdb("a.kdb", KdbLayout()));
    // The raw pointer is kept so the test can check that a cancel keeps the same object, not an
    // equal copy.
    const CKeyFile* before = m_dlg->m_pKeyFile.get();
    const auto labels = Labels();
    ASSERT_NE(before, nullptr);
    PressKeyFile(std::nullopt);
    EXPECT_EQ(m_dlg->m_pKeyFile.get(), before);
    EXPECT_EQ(Labels(), labels);
}

TEST_F(KeyFileCommandTest, SecondValidDatabaseReplacesTheFirst) {
    KdbLayout first;
    first.keyCount = 3;
    first.unusedCount = 2;
    PressKeyFile(Kdb("a.kdb", first));
    KdbLayout second;
    second.keyCount = 5;
    second.unusedCount = 4;
    // The year differs from the default so the Created label proves the label text came from the
    // second file.
    second.year = 2024;
    const std::string path = Kdb("b.kdb", second);
    PressKeyFile(path);
    ASSERT_NE(m_dlg->m_pKeyFile, nullptr);
    EXPECT_EQ(m_dlg->m_pKeyFile->GetPath(), path);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"Key file:" + path, "Keys:5", "Unused:4",
                                                  "Created:2024-03-09 07:05:04"}));
}

TEST_F(KeyFileCommandTest, BadFileAfterAGoodOneLeavesNoDatabaseAndShowsTheFailureBox) {
    PressKeyFile(Kdb("a.kdb", KdbLayout()));
    ASSERT_NE(m_dlg->m_pKeyFile, nullptr);
    std::string broken = BuildKdb(KdbLayout());
    // Flipping the low bit of the last byte leaves the file complete but makes its checksum fail.
    broken.back() ^= 1;  // data no longer matches its digest
    PressKeyFile(m_dir.Write("broken.kdb", broken));

    // A failed load also drops the database that was loaded before, rather than keeping it.
    EXPECT_EQ(m_dlg->m_pKeyFile, nullptr);
    EXPECT_EQ(Labels(), CaptionsOnly());
    const auto boxes = m_window.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Key database failed");
    EXPECT_EQ(boxes[0].caption, "ERROR");
    EXPECT_EQ(boxes[0].flags, unsigned{kMbOk | kMbIconError});
    EXPECT_EQ(m_window.GetText(kIdcKeyFileButton), "Key file");
    EXPECT_TRUE(m_window.IsEnabled(kIdcStart));
}

TEST_F(KeyFileCommandTest, MissingFileIsAFailedLoadToo) {
    // A path that names no file goes through the same failure path: no database, one message box
    // and captions only.
    PressKeyFile(m_dir.File("nowhere.kdb"));
    EXPECT_EQ(m_dlg->m_pKeyFile, nullptr);
    ASSERT_EQ(m_window.MessageBoxes().size(), 1u);
    EXPECT_EQ(Labels(), CaptionsOnly());
}

// `label` is the text put in every info label before the call; `shown` is what each label must
// read after the value "120" is set.
struct CaptionCase {
    const char* label;
    const char* shown;
};
// The caption is the text up to and including its first ASCII colon; a full-width colon
// does not count, so such a label shows the bare value.
constexpr CaptionCase kCaptionCases[] = {
    {"Unused:", "Unused:120"},
    {"Unused: 7", "Unused:120"},
    {"未用：", "120"},
    {"Keys", "120"},
    {"", "120"},
    {"a:b:", "a:120"},
};

// Traced: "Unused: 7" keeps "Unused:" and becomes "Unused:120". "a:b:" keeps "a:" and becomes
// "a:120". "Keys", the empty label and the full-width colon have no ASCII colon, so each shows
// just "120".
TEST(KeyFileLabelCaption, KeepsTextUpToTheFirstAsciiColon) {
    RecordingWindow window(MainDialogTemplate());
    for (const CaptionCase& c : kCaptionCases) {
        SCOPED_TRACE(c.label);
        for (ControlId id : kInfoLabels) {
            window.SetText(id, c.label);
        }
        // All four values are "120", so every label has the same expected text for a given case.
        ShowKeyFileInfo(window, "120", "120", "120", "120");
        for (ControlId id : kInfoLabels) {
            EXPECT_EQ(window.GetText(id), c.shown) << id;
        }
    }
}

using KeyFileLanguageTest = StationTest;

// With both prompt keys missing from the language file, the loading caption is set to empty text
// (the recorded call ends in a space) and the failure box has empty text. The button still gets
// BUTTON_1000 back afterwards.
TEST_F(KeyFileLanguageTest, MissingPromptKeysGiveEmptyButtonTextAndEmptyBox) {
    // A language without IDS_LOADING_FW_BUTTON and IDS_LOADING_FW_FAIL.
    WriteUtf16("config.ini",
               ConfigText("Kinds=1\nSelected=1\nLangPath=Lang/\nLang1File=en.ini", ""));
    WriteUtf16("Lang/en.ini",
               "[DIALOG_102]\nDIALOG_TITLE=T\nBUTTON_1000=Key file\n"
               "[PROMPT]\nIDS_START_BUTTON=Start\n");
    ASSERT_EQ(Boot(), 1);
    // A missing file forces the failure, so the failure box and its text can be checked.
    m_window.QueueOpenFileAnswer(m_dir.File("nowhere.kdb"));
    m_dlg->OnCommand(kIdcKeyFileButton);
    const auto calls = m_window.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetText 1000 "), calls.end());
    ASSERT_EQ(m_window.MessageBoxes().size(), 1u);
    EXPECT_EQ(m_window.MessageBoxes()[0].text, "");
    EXPECT_EQ(m_window.GetText(kIdcKeyFileButton), "Key file");
}

}  // namespace
}  // namespace prov::test

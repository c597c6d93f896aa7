// The window layer's plain parts: the font label's style rule, the open-file filter form
// and the recording fake's operator side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/window/font_label_style.h"
#include "platform/window/window.h"
#include "tests/doubles/recording_window.h"

namespace {

using prov::ColumnAlign;
using prov::FontLabelStyle;

// A default-constructed style must already hold these values, so a label never styled still draws
// in this face, size and colour. The five flags are OR-ed into one value so a single comparison
// checks that all of them are clear. The weight of 400 is tied to bold being clear.
TEST(FontLabelStyleTest, FreshLabelHasTheDocumentedDefaults) {
    FontLabelStyle s;
    EXPECT_EQ(s.m_strFaceName, "MS Sans Serif");
    EXPECT_EQ(s.m_nHeight, 8);
    EXPECT_EQ(s.m_crText, 0u);
    EXPECT_EQ(s.Alignment(), ColumnAlign::Left);
    EXPECT_EQ(s.Weight(), 400);
    EXPECT_EQ(s.m_bBold | s.m_bItalic | s.m_bUnderline | s.m_bStrikeOut | s.m_bAntialias, 0);
}

// Each row: styles applied in turn, then the expected flags. Alignment is the last call's;
// font bits accumulate.
TEST(FontLabelStyleTest, AttributesAccumulateAndOneAlignmentIsSet) {
    // One row of the table below: the style bytes fed to SetTextFont one call at a time, the font
    // bits expected afterwards, and the single alignment expected.
    struct Case {
        std::vector<uint8_t> styles;
        bool bold, italic, underline, strike, antialias;
        ColumnAlign align;
    };
    // Traced rows: 0x01 sets bold while 0x20 gives centre. 0xA0 gives centre although it shares a
    // bit with 0x80 (right), so centre takes precedence within one byte. 0x80 followed by 0x00
    // falls back to left, which shows that each call replaces the alignment. 0xFF sets every font
    // bit and centre.
    const Case cases[] = {
        {{0x01, 0x20}, true, false, false, false, false, ColumnAlign::Center},
        {{0xA0}, false, false, false, false, false, ColumnAlign::Center},
        {{0x80}, false, false, false, false, false, ColumnAlign::Right},
        {{0x80, 0x00}, false, false, false, false, false, ColumnAlign::Left},
        {{0x02, 0x04, 0x08, 0x10}, false, true, true, true, true, ColumnAlign::Left},
        {{0x40}, false, false, false, false, false, ColumnAlign::Left},  // no meaning
        {{0xFF}, true, true, true, true, true, ColumnAlign::Center},
    };
    for (const Case& c : cases) {
        // Names the failing row by its distance from the start of the array.
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        FontLabelStyle s;
        for (uint8_t st : c.styles) {
            // Face, height and colour stay the same on every call, so only the style byte varies
            // between rows. The checks below confirm that these three are stored as given,
            // including a non-ASCII face name.
            s.SetTextFont("宋体", 20, 0x0000FF00, st);
        }
        SCOPED_TRACE(testing::PrintToString(c.styles));
        EXPECT_EQ(s.m_bBold != 0, c.bold);
        EXPECT_EQ(s.m_bItalic != 0, c.italic);
        EXPECT_EQ(s.m_bUnderline != 0, c.underline);
        EXPECT_EQ(s.m_bStrikeOut != 0, c.strike);
        EXPECT_EQ(s.m_bAntialias != 0, c.antialias);
        // Whatever the sequence, exactly one of the three alignment flags is left set; a sum of 0
        // or 2 would mean a stale or missing alignment.
        EXPECT_EQ(s.m_bAlignLeft + s.m_bAlignCenter + s.m_bAlignRight, 1);
        EXPECT_EQ(s.Alignment(), c.align);
        // The weight is derived from the bold bit alone: 900 when bold is set, 400 when it is not.
        EXPECT_EQ(s.Weight(), c.bold ? 900 : 400);
        EXPECT_EQ(s.m_strFaceName, "宋体");
        EXPECT_EQ(s.m_nHeight, 20);
        EXPECT_EQ(s.m_crText, 0x0000FF00u);
    }
}

// Descriptions and patterns alternate between pipes, and the trailing "||" closes the list without
// adding an empty entry. A pattern field splits on ';' with the blank after it trimmed. A
// description left without a pattern ("Broken") is dropped, so the second string yields one entry,
// and "" and "||" yield none.
TEST(FileFilterTest, PipeFormSplitsIntoEntries) {
    auto f = prov::ParseFileFilter("Key Database(*.kdb)|*.kdb|All File(*.*)|*.*||");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].description, "Key Database(*.kdb)");
    EXPECT_EQ(f[0].patterns, std::vector<std::string>{"*.kdb"});
    EXPECT_EQ(f[1].patterns, std::vector<std::string>{"*.*"});
    auto multi = prov::ParseFileFilter("Images|*.png; *.bmp|Broken");
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(multi[0].patterns, (std::vector<std::string>{"*.png", "*.bmp"}));
    EXPECT_TRUE(prov::ParseFileFilter("").empty());
    EXPECT_TRUE(prov::ParseFileFilter("||").empty());
}

// Builds a dialog with five controls. Controls 3 and 4 differ from control 1 only in one of the
// two trailing flags each, and the click test expects both to refuse clicks. Control 5 is the grid
// list that the list tests use.
prov::DialogTemplate SmallDialog() {
    prov::DialogTemplate dlg;
    dlg.id = 7;
    dlg.cx = 100;
    dlg.cy = 80;
    dlg.controls = {{1, prov::ControlKind::PushButton, 0, 0, 10, 10, false, false},
                    {2, prov::ControlKind::CheckBox, 0, 0, 10, 10, false, false},
                    {3, prov::ControlKind::PushButton, 0, 0, 10, 10, false, true},
                    {4, prov::ControlKind::PushButton, 0, 0, 10, 10, true, false},
                    {5, prov::ControlKind::GridList, 0, 0, 10, 10, false, false}};
    return dlg;
}

// Records every command id in arrival order. Because allowClose starts false, each close request
// is refused until a test sets it.
class CommandLog final : public prov::DialogEvents {
public:
    void OnCommand(prov::ControlId id) override { commands.push_back(id); }
    bool OnCloseRequest() override { return allowClose; }
    std::vector<prov::ControlId> commands;
    bool allowClose = false;
};

// Only existing, usable controls accept a click and raise OnCommand, so the log reads {1, 2, 2}:
// the three refused clicks leave nothing. A close request refused by the handler keeps the window.
// An accepted close destroys the window, and after it even control 1 no longer exists.
TEST(RecordingWindowTest, ClicksReachOnlyUsableControlsAndToggleCheckBoxes) {
    prov::RecordingWindow w(SmallDialog());
    CommandLog events;
    w.SetEventHandler(&events);
    EXPECT_TRUE(w.Click(1));
    EXPECT_TRUE(w.Click(2));
    EXPECT_EQ(w.GetCheck(2), prov::kChecked);
    EXPECT_TRUE(w.Click(2));
    EXPECT_EQ(w.GetCheck(2), prov::kUnchecked);
    EXPECT_FALSE(w.Click(3));   // disabled
    EXPECT_FALSE(w.Click(4));   // hidden
    EXPECT_FALSE(w.Click(99));  // no such control
    EXPECT_EQ(events.commands, (std::vector<prov::ControlId>{1, 2, 2}));

    EXPECT_FALSE(w.RequestClose());
    EXPECT_TRUE(w.IsWindow());
    events.allowClose = true;
    EXPECT_TRUE(w.RequestClose());
    EXPECT_FALSE(w.IsWindow());
    EXPECT_FALSE(w.HasControl(1));
}

// Nobody answers a headless window: boxes are kept for the program to show and get the
// safe choice of their buttons, the open-file dialog is cancelled, state reads back.
TEST(HeadlessWindowTest, KeepsBoxesAnswersSafelyAndCancelsFileDialogs) {
    prov::HeadlessWindow w(SmallDialog());
    // A headless window picks the non-committing button of each set: No for Yes/No, Cancel for
    // OK/Cancel, and OK when it is the only choice.
    EXPECT_EQ(w.MessageBox("Sure?", "Q", prov::kMbYesNo), prov::kIdNo);
    EXPECT_EQ(w.MessageBox("x", "y", prov::kMbOkCancel), prov::kIdCancel);
    EXPECT_EQ(w.MessageBox("Bad", "ERROR", prov::kMbOk | prov::kMbIconError), prov::kIdOk);
    ASSERT_EQ(w.MessageBoxes().size(), 3u);
    EXPECT_EQ(w.MessageBoxes()[2].text, "Bad");
    // The open-file dialog returns no path whatever filter it is given.
    EXPECT_EQ(w.OpenFileDialog("B|*.bin||", "", ""), std::nullopt);
    w.SetCheck(2, prov::kChecked);
    // Column, row and text must be created in this order on list control 5; the text write then
    // replaces the inserted "1".
    w.ListInsertColumn(5, 0, "No.", 40, prov::ColumnAlign::Left);
    w.ListInsertItem(5, 0, "1");
    w.ListSetItemText(5, 0, 0, "01");
    EXPECT_EQ(w.GetCheck(2), prov::kChecked);
    EXPECT_EQ(w.ListGetItemText(5, 0, 0), "01");
    // Calls posted after the dialog ended are dropped.
    int ran = 0;
    // PumpPosted returns how many posted calls it ran.
    w.PostToUi([&] { ++ran; });
    EXPECT_EQ(w.PumpPosted(), 1u);
    // Once the dialog has ended, a later post is discarded, so the second pump runs nothing and
    // the counter stays at 1.
    w.EndDialog(2);
    w.PostToUi([&] { ++ran; });
    EXPECT_EQ(w.PumpPosted(), 0u);
    EXPECT_EQ(ran, 1);
}

TEST(RecordingWindowTest, BoxesAndFileDialogAnswerFromTheQueueThenByDefault) {
    prov::RecordingWindow w(SmallDialog());
    // A queued answer is used by the next box only; after it, boxes fall back to the same default
    // choices the headless window makes.
    w.QueueMessageBoxAnswer(prov::kIdYes);
    EXPECT_EQ(w.MessageBox("Sure?", "Q", prov::kMbYesNo | prov::kMbIconQuestion), prov::kIdYes);
    EXPECT_EQ(w.MessageBox("Sure?", "Q", prov::kMbYesNo), prov::kIdNo);
    EXPECT_EQ(w.MessageBox("Bad", "ERROR", prov::kMbOk | prov::kMbIconError), prov::kIdOk);
    EXPECT_EQ(w.MessageBox("x", "y", prov::kMbOkCancel), prov::kIdCancel);
    // Every box is recorded whether it was answered from the queue or by default; entry 2 keeps
    // the caption and flags of the error box.
    ASSERT_EQ(w.MessageBoxes().size(), 4u);
    EXPECT_EQ(w.MessageBoxes()[2].caption, "ERROR");
    EXPECT_EQ(w.MessageBoxes()[2].flags, prov::kMbIconError);

    // The queued path answers one dialog. The next dialog is cancelled, yet both requests are
    // recorded together with their initial directory.
    w.QueueOpenFileAnswer(std::string("/tmp/a.bin"));
    EXPECT_EQ(w.OpenFileDialog("B|*.bin||", "", ""), std::optional<std::string>("/tmp/a.bin"));
    EXPECT_EQ(w.OpenFileDialog("B|*.bin||", "/d", "T"), std::nullopt);
    ASSERT_EQ(w.OpenFileRequests().size(), 2u);
    EXPECT_EQ(w.OpenFileRequests()[1].initialDir, "/d");
}

// Clearing a row that has no colour issues no redraw. Setting a colour and clearing it each issue
// one, so the recorded call text for list 5, row 0 appears twice.
TEST(RecordingWindowTest, RowColoursRedrawOnlyWhenSomethingChanged) {
    prov::RecordingWindow w(SmallDialog());
    w.ListInsertColumn(5, 0, "", 50, ColumnAlign::Left);
    w.ListInsertItem(5, 0, "1");
    w.ClearCalls();
    w.ListClearRowColor(5, 0);
    EXPECT_EQ(w.CountCalls("ListRedrawItems"), 0u);
    w.ListSetRowColor(5, 0, 0x0000FF00);
    EXPECT_EQ(w.ListGetRowColor(5, 0), std::optional<prov::ColorRef>(0x0000FF00));
    w.ListClearRowColor(5, 0);
    EXPECT_EQ(w.CountCalls("ListRedrawItems 5 0 0"), 2u);
    EXPECT_FALSE(w.ListGetRowColor(5, 0).has_value());
    // Column font past the last column is ignored.
    w.ListSetColumnFont(5, 1, prov::LogFont{});
    EXPECT_FALSE(w.ListColumnFont(5, 1).has_value());
}

// Each of the 16 threads posts 50 text writes and one colour write, 51 calls in all, and never
// touches the list directly. All list changes therefore happen on the pumping thread: 16 × 51 =
// 816 calls.
TEST(RecordingWindowTest, PostedCallsRunInOrderWhenPumped) {
    prov::RecordingWindow w(SmallDialog());
    w.ListInsertColumn(5, 0, "", 50, ColumnAlign::Left);
    w.ListInsertColumn(5, 1, "", 50, ColumnAlign::Left);
    for (int i = 0; i < 16; ++i) {
        w.ListInsertItem(5, i, std::to_string(i + 1));
    }
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&w, &started, t] {
            ++started;
            for (int i = 0; i < 50; ++i) {
                w.PostToUi([&w, t, i] { w.ListSetItemText(5, t, 1, std::to_string(i)); });
            }
            w.PostToUi([&w, t] { w.ListSetRowColor(5, t, 0x0000FF00); });
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Joining the threads alone changes nothing, because posted calls wait in the queue until a
    // pump runs them.
    EXPECT_EQ(w.ListGetItemText(5, 0, 1), "");  // nothing runs before the pump
    EXPECT_EQ(w.PumpPosted(), 16u * 51u);
    for (int t = 0; t < 16; ++t) {
        // The last text written for each row is "49" only if every call one thread posted runs in
        // the order it was posted.
        EXPECT_EQ(w.ListGetItemText(5, t, 1), "49") << t;  // posting order kept per thread
        EXPECT_TRUE(w.ListGetRowColor(5, t).has_value());
    }
    // A single pump empties the whole queue.
    EXPECT_EQ(w.PostedPending(), 0u);
}

}  // namespace

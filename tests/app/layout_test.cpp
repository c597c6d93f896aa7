/*
 * Exercises DialogLayout on the main dialog template through the RecordingWindow fake: start-up
 * measuring of the minimum size, the move order and single repaint, which controls move or stretch
 * on resize, fitting list column 2 and row height, frame-drag clamping and icon centring.
 * LayoutEvents forwards the fake's size and sizing notifications to the layout, so Resize and Drag
 * on the fake run the same handlers the dialog uses. The fixture measures first and lays out
 * afterwards. The last standalone test shows that a size event before measuring leaves the list
 * alone.
 */
#include "app/core/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/dialog_template.h"
#include "tests/doubles/recording_window.h"

namespace {

using prov::RecordingWindow;
using prov::Rect;

// Drives a DialogLayout from the fake's notifications, as the station's dialog does.
class LayoutEvents final : public prov::DialogEvents {
public:
    // Holds references only; in LayoutTest the window and layout members are declared before
    // m_events, so they are built before it and destroyed after it.
    LayoutEvents(prov::DialogWindow& w, prov::DialogLayout& l) : m_window(w), m_layout(l) {}
    void OnSize(int type, int width, int height) override {
        m_layout.OnSize(m_window, type, width, height);
    }
    void OnSizing(int edge, Rect& outer) override { m_layout.OnSizing(edge, outer); }

private:
    prov::DialogWindow& m_window;
    prov::DialogLayout& m_layout;
};

// The main dialog in the fake at base units 6 x 12 (client 605 x 600, frame 8/31/8/8),
// with the list's three columns and start-up's measuring done.
class LayoutTest : public ::testing::Test {
protected:
    // The three columns (50, 110 and 420) must exist before measuring and layout, because the size
    // handler later refits column 2. The event handler is set before layout so that later Resize
    // and Drag calls reach m_layout.
    LayoutTest() : m_window(prov::MainDialogTemplate()), m_events(m_window, m_layout) {
        m_window.ListInsertColumn(prov::kIdcDeviceList, 0, "", 50, prov::ColumnAlign::Center);
        m_window.ListInsertColumn(prov::kIdcDeviceList, 1, "", 110, prov::ColumnAlign::Center);
        m_window.ListInsertColumn(prov::kIdcDeviceList, 2, "", 420, prov::ColumnAlign::Center);
        m_window.SetEventHandler(&m_events);
        m_layout.MeasureMinimumSize(m_window);
        m_layout.LayoutControls(m_window, true);
        m_layout.LayoutControls(m_window, false);
    }
    Rect At(int id) const { return m_window.GetControlRect(id); }

    RecordingWindow m_window;
    prov::DialogLayout m_layout;
    LayoutEvents m_events;
};

// The minimum is the outer size, client plus frame: 605 + 8 + 8 = 621 and 600 + 31 + 8 = 639. The
// fake window is given the same minimum.
TEST_F(LayoutTest, StartUpMeasuresTheOuterSizeAsMinimum) {
    EXPECT_EQ(m_layout.m_nMinWidth, 605 + 16);
    EXPECT_EQ(m_layout.m_nMinHeight, 600 + 39);
    EXPECT_EQ(m_window.MinimumWidth(), 621);
    EXPECT_EQ(m_window.MinimumHeight(), 639);
}

TEST_F(LayoutTest, ApplyMovesInOrderWithoutPaintingThenRepaintsOnce) {
    m_window.ClearCalls();
    m_layout.LayoutControls(m_window, false);
    std::vector<std::string> calls = m_window.Calls();
    // One MoveControl per id in LayoutOrder plus exactly one more call. rfind(prefix, 0) == 0
    // checks that the call starts with the prefix, which pins the order.
    ASSERT_EQ(calls.size(), prov::LayoutOrder().size() + 1);
    for (size_t i = 0; i < prov::LayoutOrder().size(); ++i) {
        std::string prefix = "MoveControl " + std::to_string(prov::LayoutOrder()[i]) + " ";
        EXPECT_EQ(calls[i].rfind(prefix, 0), 0u) << calls[i];
        EXPECT_EQ(calls[i].find("paint"), std::string::npos) << calls[i];
    }
    EXPECT_EQ(calls.back(), "RedrawNow");
    // Applying at the recorded size puts every control back where the template has it.
    for (int id : prov::LayoutOrder()) {
        // At the measured size each control sits at the template rectangle converted with base
        // units 6 x 12.
        EXPECT_EQ(At(id), prov::ControlPixelRect(prov::MainDialogTemplate(), id, {6, 12})) << id;
    }
}

// Growing by 200 x 120: 1016 stretches both ways, 1009 only widens, ids 1003 to 1008 plus 1030 and
// 1031 shift right by dx, and every other listed id stays put.
TEST_F(LayoutTest, GrowingMovesCountersAndStretchesListAndKeyLabel) {
    std::vector<std::pair<int, Rect>> before;
    for (int id : {1000, 1001, 1002, 1003, 1004, 1008, 1009, 1010, 1012, 1014, 1016,
                   1017, 1018, 1019, 1020, 1021, 1022, 1024, 1026, 1027, 1030, 1031}) {
        before.emplace_back(id, At(id));
    }
    const int dx = 200, dy = 120;
    m_window.Resize(prov::kSizeRestored, 605 + dx, 600 + dy);
    for (const auto& [id, r] : before) {
        Rect now = At(id);
        if (id == 1016) {
            EXPECT_EQ(now, (Rect{r.left, r.top, r.right + dx, r.bottom + dy}));
        } else if (id == 1009) {
            EXPECT_EQ(now, (Rect{r.left, r.top, r.right + dx, r.bottom}));
        } else if ((id >= 1003 && id <= 1008) || id == 1030 || id == 1031) {
            EXPECT_EQ(now, (Rect{r.left + dx, r.top, r.right + dx, r.bottom})) << id;
        } else {
            EXPECT_EQ(now, r) << id << " must not move";
        }
    }
}

// The unconfirmed count sits by the other counters and covers no visible control, at the
// start-up size and after the window grew.
TEST_F(LayoutTest, UnconfirmedCounterOverlapsNothing) {
    // Strict comparisons: rectangles that only share an edge do not count as overlapping. Hidden
    // controls are skipped in the check below.
    auto overlaps = [](const Rect& a, const Rect& b) {
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    };
    for (int grow : {0, 200}) {
        SCOPED_TRACE(::testing::Message() << "grown by " << grow);
        // With grow 0 the resize goes to the start-up size, so the start-up layout is checked
        // through the same size handler.
        m_window.Resize(prov::kSizeRestored, 605 + grow, 600 + grow);
        for (int mine : {prov::kIdcUnconfirmedCaption, prov::kIdcUnconfirmedValue}) {
            const Rect r = At(mine);
            EXPECT_GT(r.Width(), 0);
            EXPECT_GE(r.top, At(prov::kIdcTotalCaption).bottom) << "below the total";
            for (const prov::ControlTemplate& c : prov::MainDialogTemplate().controls) {
                if (c.id != mine && !c.hidden) {
                    EXPECT_FALSE(overlaps(r, At(c.id))) << mine << " covers " << c.id;
                }
            }
        }
        EXPECT_EQ(At(prov::kIdcUnconfirmedValue).left, At(prov::kIdcTotalValue).left);
    }
}

TEST_F(LayoutTest, RestoreAndMaximiseFitColumnTwoAndRowHeight) {
    m_window.Resize(prov::kSizeMaximized, 1200, 900);
    Rect list = m_window.ListGetClientRect(prov::kIdcDeviceList);
    // Column 2 takes the list client width left after columns 0 and 1 and a 10-pixel allowance. At
    // 1200 x 900 it must equal that remainder.
    EXPECT_EQ(m_window.ListGetColumnWidth(prov::kIdcDeviceList, 2), list.Width() - 50 - 110 - 10);
    prov::LogFont font;
    ASSERT_TRUE(m_window.ListGetFont(prov::kIdcDeviceList, font));
    // The row height is a sixteenth of the list client height. The font height is the negative
    // point size converted from that pixel height at 96 dpi, and setting the row height is the
    // last recorded call.
    EXPECT_EQ(font.height, -prov::RowPixelsToPoints(list.Height() / 16, 96));
    EXPECT_EQ(m_window.Calls().back(),
              "ListSetRowHeight 1016 " + std::to_string(list.Height() / 16));
}

TEST_F(LayoutTest, NarrowListKeepsColumnTwo) {
    // List client width 170 = 50 + 110 + 10: the rest is 0, column 2 stays.
    Rect list = At(prov::kIdcDeviceList);
    // The gap between the list's right edge and the 605-pixel client edge is kept when the window
    // shrinks, so it is added back to reach the wanted list width.
    int margin = 605 - list.right;
    int width = list.left + 172 + margin;  // bordered list: client = window - 2
    // The window width is chosen so the list is 172 wide and its client area is 170, so the
    // remainder for column 2 is 0 and the column keeps 420. One pixel wider gives a remainder of
    // 1, and the column becomes 1.
    m_window.Resize(prov::kSizeRestored, width, 600);
    EXPECT_EQ(m_window.ListGetClientRect(prov::kIdcDeviceList).Width(), 170);
    EXPECT_EQ(m_window.ListGetColumnWidth(prov::kIdcDeviceList, 2), 420);
    m_window.Resize(prov::kSizeRestored, width + 1, 600);
    EXPECT_EQ(m_window.ListGetColumnWidth(prov::kIdcDeviceList, 2), 1);
}

TEST_F(LayoutTest, MinimisingLaysOutButLeavesColumnAndFont) {
    m_window.ClearCalls();
    // Minimising still moves each control in LayoutOrder once, but it neither refits the column
    // nor sets the row height. Restoring to 605 x 600 does each once and puts the list back at its
    // template rectangle.
    m_window.Resize(prov::kSizeMinimized, 0, 0);
    EXPECT_EQ(m_window.CountCalls("MoveControl"), prov::LayoutOrder().size());
    EXPECT_EQ(m_window.CountCalls("ListSetColumnWidth"), 0u);
    EXPECT_EQ(m_window.CountCalls("ListSetRowHeight"), 0u);
    m_window.Resize(prov::kSizeRestored, 605, 600);
    EXPECT_EQ(m_window.CountCalls("ListSetColumnWidth"), 1u);
    EXPECT_EQ(m_window.CountCalls("ListSetRowHeight"), 1u);
    EXPECT_EQ(At(prov::kIdcDeviceList),
              prov::ControlPixelRect(prov::MainDialogTemplate(), prov::kIdcDeviceList, {6, 12}));
}

TEST(LayoutBeforeStartUp, SizeHandlerDoesNotTouchTheListUntilMeasured) {
    RecordingWindow window(prov::MainDialogTemplate());
    prov::DialogLayout layout;
    // No MeasureMinimumSize has run, so this size event must make no ListSet call of any kind.
    layout.OnSize(window, prov::kSizeRestored, 700, 700);
    EXPECT_EQ(window.CountCalls("ListSet"), 0u);
}

// Sizing rule: rectangles are outer window rectangles; minimum 600 x 400.
TEST(LayoutSizingTest, DraggedEdgeMovesTheOtherStays) {
    struct Case {
        int edge;
        Rect proposed;
        Rect expect;
    };
    // Minimum 600 x 400; the edge opposite the dragged one stays. Left 500..1000 becomes 1000 -
    // 600 = 400. Right 100..300 becomes 100 + 600 = 700. Top 300..600 becomes 600 - 400 = 200.
    // Bottom 100..200 becomes 100 + 400 = 500. Corners apply both rules.
    const Case cases[] = {
        {prov::kEdgeLeft, {500, 100, 1000, 600}, {400, 100, 1000, 600}},
        {prov::kEdgeRight, {100, 100, 300, 600}, {100, 100, 700, 600}},
        {prov::kEdgeTop, {100, 300, 800, 600}, {100, 200, 800, 600}},
        {prov::kEdgeBottom, {100, 100, 800, 200}, {100, 100, 800, 500}},
        {prov::kEdgeTopLeft, {500, 300, 1000, 600}, {400, 200, 1000, 600}},
        {prov::kEdgeTopRight, {100, 300, 300, 600}, {100, 200, 700, 600}},
        {prov::kEdgeBottomLeft, {500, 100, 1000, 200}, {400, 100, 1000, 500}},
        {prov::kEdgeBottomRight, {100, 100, 300, 200}, {100, 100, 700, 500}},
        {prov::kEdgeLeft, {0, 0, 900, 900}, {0, 0, 900, 900}},  // large enough: untouched
    };
    for (const Case& c : cases) {
        // The row number is the case's offset from the start of the array.
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        Rect r = c.proposed;
        prov::ClampSizingRect(c.edge, r, 600, 400);
        EXPECT_EQ(r, c.expect) << "edge " << c.edge;
    }
}

TEST_F(LayoutTest, DraggingTheFrameCannotShrinkBelowStartSize) {
    Rect outer = m_window.GetWindowRect();
    // Moving the left edge in by 300 and the bottom up by 200 would go below the measured minimum.
    // The frame keeps its outer rectangle and the client area stays 605 x 600.
    Rect taken = m_window.Drag(prov::kEdgeLeft,
                               Rect{outer.left + 300, outer.top, outer.right, outer.bottom - 200});
    EXPECT_EQ(taken, outer);
    EXPECT_EQ(m_window.GetClientRect(), (Rect{0, 0, 605, 600}));
}

TEST(LayoutIconTest, IconIsCentredInTheClientArea) {
    // For a 160 x 28 area and a 32 x 32 icon: (160 - 32) / 2 = 64 across, and -1 down where the
    // area is shorter than the icon. 33 x 33 gives 1 and 1, and an exact fit gives 0 and 0.
    EXPECT_EQ(prov::CentredIconOrigin(160, 28, 32, 32), (std::pair<int, int>{64, -1}));
    EXPECT_EQ(prov::CentredIconOrigin(33, 33, 32, 32), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(prov::CentredIconOrigin(32, 32, 32, 32), (std::pair<int, int>{0, 0}));
}

}  // namespace

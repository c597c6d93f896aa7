/*
 * Pins the main dialog's template: its size, font and frame styles, its 25 controls with unique
 * ids, and which of them start hidden or disabled. It also checks the window class each kind
 * reports and the conversion of control rects from dialog units to pixels. The MulDiv rounding and
 * the RowPixelsToPoints truncation are checked with worked rows.
 */
#include "app/core/dialog_template.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using prov::ControlKind;

TEST(DialogTemplateTest, MainDialogHasEveryControlWithItsKindAndState) {
    const prov::DialogTemplate& dlg = prov::MainDialogTemplate();
    EXPECT_EQ(dlg.id, 102);
    EXPECT_EQ(dlg.cx, 403);
    EXPECT_EQ(dlg.cy, 400);
    EXPECT_EQ(dlg.fontPoints, 9);
    EXPECT_EQ(dlg.fontFace, "宋体");
    EXPECT_TRUE(dlg.sizingFrame && dlg.minimizeBox && dlg.maximizeBox);
    // A wrong count stops the test here, before the per-id checks run.
    ASSERT_EQ(dlg.controls.size(), 25u);

    std::set<int> ids, hidden, disabled;
    for (const prov::ControlTemplate& c : dlg.controls) {
        // insert returns false in second when the id is already in the set, which flags a
        // duplicate.
        EXPECT_TRUE(ids.insert(c.id).second) << "duplicate id " << c.id;
        if (c.hidden) {
            hidden.insert(c.id);
        }
        if (c.disabled) {
            disabled.insert(c.id);
        }
    }
    // These are exact set comparisons, so an extra hidden or disabled control fails just as a
    // missing one does.
    EXPECT_EQ(hidden, (std::set<int>{1000, 1009, 1010, 1012, 1014}));
    EXPECT_EQ(disabled, (std::set<int>{1024}));

    // The class each control answers the language engine with.
    struct Expect {
        int id;
        const char* className;
    };
    constexpr Expect kClasses[] = {
        {1000, "Button"}, {1001, "Button"},        {1021, "Button"}, {1024, "Button"},
        {1026, "Button"}, {1003, "Static"},        {1008, "Static"}, {1009, "Static"},
        {1019, "Static"}, {1016, "SysListView32"}, {1017, "Edit"},   {1018, "Edit"},
        {1030, "Static"}, {1031, "Static"},
    };
    for (const Expect& e : kClasses) {
        // The row is the element's offset within the array, so a failure names the expectation
        // that failed.
        SCOPED_TRACE(::testing::Message() << "row " << (&e - &*std::begin(kClasses)));
        bool found = false;
        for (const prov::ControlTemplate& c : dlg.controls) {
            if (c.id == e.id) {
                found = true;
                // found stays false for an id absent from the template, and that is reported
                // below.
                EXPECT_STREQ(prov::ClassNameOf(c.kind), e.className) << e.id;
            }
        }
        EXPECT_TRUE(found) << e.id;
    }
}

// Dialog units to pixels: x * baseX / 4 and y * baseY / 8, rounded to nearest. The rows
// below are worked by hand for base units 6 x 12 and 7 x 15.
TEST(DialogTemplateTest, ConvertsDialogUnitsWithTheFontsBaseUnits) {
    struct Case {
        prov::DialogBaseUnits units;
        int id;
        prov::Rect expect;
    };
    // At 6 x 12 both factors are 1.5, which gives row two's button rect. An id missing from the
    // template yields an all-zero rect instead of an error.
    const Case cases[] = {
        {{6, 12}, 1016, {11, 168, 11 + 583, 168 + 422}},  // 7*1.5=10.5->11; 396*1.5=594
        {{6, 12}, 1001, {267, 107, 342, 149}},
        {{7, 15}, 1016, {12, 210, 693, 737}},  // 7*1.75=12.25; 112*1.875=210; 396*1.75=693
        {{7, 15}, 4242, {0, 0, 0, 0}},         // not in the template
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        EXPECT_EQ(prov::ControlPixelRect(prov::MainDialogTemplate(), c.id, c.units), c.expect)
            << c.id << " @" << c.units.baseX << "x" << c.units.baseY;
    }
    // The client area scales the template's 403 x 400 the same way: 403*6/4 = 604.5 rounds to 605,
    // and 400*12/8 = 600.
    EXPECT_EQ(prov::DialogClientPixelRect(prov::MainDialogTemplate(), {6, 12}),
              (prov::Rect{0, 0, 605, 600}));
}

TEST(DialogTemplateTest, MulDivRoundsToNearestAndRowPointsTruncate) {
    struct Case {
        int a, b, c, expect;
    };
    // Halves round away from zero for both signs (10.5 to 11, -10.5 to -11, 2.5 to 3), and a zero
    // divisor gives -1.
    constexpr Case kCases[] = {
        {9, 96, 72, 12}, {10, 144, 72, 20}, {7, 3, 2, 11},  {-7, 3, 2, -11},
        {1, 1, 0, -1},   {5, 1, 2, 3},      {-5, 1, 2, -3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(kCases)));
        EXPECT_EQ(prov::MulDiv(c.a, c.b, c.c), c.expect) << c.a << "*" << c.b << "/" << c.c;
    }
    // 30 pixels at 96 dpi is 30*72/96 = 22.5 points, truncated to 22. A zero dpi gives 0 rather
    // than dividing by zero.
    EXPECT_EQ(prov::RowPixelsToPoints(30, 96), 22);
    EXPECT_EQ(prov::RowPixelsToPoints(36, 96), 27);
    EXPECT_EQ(prov::RowPixelsToPoints(30, 0), 0);
}

}  // namespace

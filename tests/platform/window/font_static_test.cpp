/*
 * Renders a 240 by 60 CFontStatic label offscreen and inspects its pixels. The tests check the
 * text colour, the horizontal alignment each style byte picks, the bold weight, the default font,
 * that a literal ampersand is drawn, and word wrapping. FindRedInk scans a grab for strongly red
 * pixels and returns their bounding box, which the tests compare against the label's edges. The
 * fixture creates the QApplication through an earlier member, so it exists before the label is
 * built.
 */
#include "platform/window/qt/font_static.h"

#include <gtest/gtest.h>

#include <QImage>

#include "tests/platform/window/qt_test_app.h"

namespace {

// Horizontal extent of the pixels drawn in `ink` (red dominant) in the image.
struct Ink {
    // Each edge stays -1 when no red pixel is found, so left < 0 means nothing was drawn in red.
    int left = -1, right = -1, top = -1, bottom = -1;
};
Ink FindRedInk(const QImage& img) {
    Ink ink;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            QColor c = img.pixelColor(x, y);
            // A pixel counts as ink only when red clearly dominates, so a grey background or black
            // text does not match.
            if (c.red() > 150 && c.green() < 90 && c.blue() < 90) {
                if (ink.left < 0 || x < ink.left) {
                    ink.left = x;
                }
                if (x > ink.right) {
                    ink.right = x;
                }
                // Rows are scanned from the top down, so the first hit fixes top and every later
                // hit moves bottom further down.
                if (ink.top < 0) {
                    ink.top = y;
                }
                ink.bottom = y;
            }
        }
    }
    return ink;
}

class FontStaticTest : public ::testing::Test {
protected:
    FontStaticTest() {
        m_label.resize(240, 60);
        m_label.SetWindowText("88");
    }
    QImage Shot() { return m_label.grab().toImage(); }
    // Declared before m_label, so members initialise in declaration order and the comma expression
    // runs first; the label is then built with a QApplication present.
    bool m_app = (prov::test::QtApp(), true);  // before any widget
    CFontStatic m_label;
};

TEST_F(FontStaticTest, PaintsInItsColourWithTheChosenAlignment) {
    struct Case {
        uint8_t style;
        const char* where;
    };
    // Style bytes 0x20 and 0xA0 both centre the text, 0x00 aligns it left and 0x80 right; colour
    // 0x000000FF paints red, which FindRedInk picks up.
    const Case cases[] = {{0x00, "left"}, {0x20, "centre"}, {0x80, "right"}, {0xA0, "centre"}};
    for (const Case& c : cases) {
        m_label.SetTextFont("DejaVu Sans", 24, 0x000000FF, c.style);
        Ink ink = FindRedInk(Shot());
        SCOPED_TRACE(c.where);
        ASSERT_GE(ink.left, 0) << "no text in the label's colour";
        int mid = (ink.left + ink.right) / 2;
        if (std::string(c.where) == "left") {
            EXPECT_LT(ink.left, 12);
        } else if (std::string(c.where) == "right") {
            EXPECT_GT(ink.right, 240 - 12);
        } else {
            // 120 is the middle of the 240-pixel width; with "88" centred, the midpoint of the ink
            // must fall within 8 pixels of it.
            EXPECT_NEAR(mid, 120, 8);
        }
    }
    // The background is the button face colour.
    EXPECT_EQ(Shot().pixelColor(239, 59), m_label.palette().color(QPalette::Button));
}

TEST_F(FontStaticTest, BoldIsHeavyAndAFreshLabelDrawsDefaults) {
    EXPECT_EQ(m_label.MakePaintFont().weight(), 400);
    EXPECT_EQ(m_label.MakePaintFont().families().front().toStdString(), "MS Sans Serif");
    m_label.SetTextFont("DejaVu Sans", 20, 0x0000FF00, 0x01);
    EXPECT_EQ(m_label.MakePaintFont().weight(), 900);
    // A cell height of 20: the line fits in it.
    EXPECT_LE(QFontMetrics(m_label.MakePaintFont()).height(), 20);
}

TEST_F(FontStaticTest, AmpersandIsDrawnAndLongTextWraps) {
    m_label.SetTextFont("DejaVu Sans", 24, 0x000000FF, 0);
    m_label.SetWindowText("&");  // as a mnemonic marker it would draw nothing
    EXPECT_GE(FindRedInk(Shot()).left, 0);

    m_label.SetWindowText("8888 8888 8888 8888 8888");
    Ink wrapped = FindRedInk(Shot());
    EXPECT_GT(wrapped.bottom - wrapped.top, 30) << "more than one line";
    EXPECT_LE(wrapped.right, 239);
}

}  // namespace

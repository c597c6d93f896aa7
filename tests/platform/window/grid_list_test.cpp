/*
 * Exercises CGridListCtrlColor in a 400 by 300 offscreen view with three columns and sixteen
 * numbered rows. Row background colours and per-column fonts are checked three ways: through the
 * model's dataChanged signal, through painted pixels and through FontRole data. Row height is
 * checked against the font size derived from it. Calls made from a worker thread are shown to
 * reach the row colour map only once the UI thread processes events.
 */
#include "platform/window/qt/grid_list_ctrl_color.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QSignalSpy>
#include <thread>

#include "platform/window/qt/qt_font.h"
#include "tests/platform/window/qt_test_app.h"

namespace {

constexpr prov::ColorRef kGreen = 0x0000FF00;

// A list as the station sets it up: three columns, 16 rows, the dialog's font.
class GridListTest : public ::testing::Test {
protected:
    GridListTest() {
        m_list.resize(400, 300);
        m_list.InsertColumn(0, "", 50, prov::ColumnAlign::Center);
        m_list.InsertColumn(1, "", 110, prov::ColumnAlign::Center);
        m_list.InsertColumn(2, "", 200, prov::ColumnAlign::Center);
        for (int r = 0; r < 16; ++r) {
            m_list.InsertItem(r, std::to_string(r + 1));
        }
    }
    // Takes a fresh grab of the viewport and samples the centre of the row's column 2 cell.
    QColor PixelInRow(int row) {
        QImage shot = m_list.viewport()->grab().toImage();
        return shot.pixelColor(m_list.visualRect(m_list.Model().index(row, 2)).center());
    }

    bool m_app = (prov::test::QtApp(), true);  // before any widget
    CGridListCtrlColor m_list;
};

TEST_F(GridListTest, RowColourPaintsTheRowAndClearingRestoresIt) {
    QColor normal = PixelInRow(3);
    // Each dataChanged emission counts as one redraw request, so the count shows which calls
    // actually changed something.
    QSignalSpy redraws(&m_list.Model(), &QAbstractItemModel::dataChanged);
    m_list.SetRowBkColor(3, kGreen);
    EXPECT_EQ(redraws.count(), 1);
    EXPECT_EQ(PixelInRow(3), QColor(0, 255, 0));
    EXPECT_EQ(PixelInRow(4), normal);
    m_list.ClearRowBkColor(3);
    EXPECT_EQ(redraws.count(), 2);
    EXPECT_EQ(PixelInRow(3), normal);
    // Nothing to clear: no redraw.
    m_list.ClearRowBkColor(3);
    // Row 3 was already cleared and row 9 was never coloured, so neither call emits.
    m_list.ClearRowBkColor(9);
    EXPECT_EQ(redraws.count(), 2);
}

TEST_F(GridListTest, ColumnFontAppliesToItsCellsAndPastTheLastColumnIsIgnored) {
    QSignalSpy redraws(&m_list.Model(), &QAbstractItemModel::dataChanged);
    prov::LogFont bold;
    bold.faceName = "DejaVu Sans";
    bold.height = -17;
    bold.weight = 700;
    // Index 3 is one past the last column, so the call changes nothing and emits nothing.
    m_list.SetColumnFont(3, bold);  // == header count
    EXPECT_EQ(redraws.count(), 0);
    EXPECT_FALSE(m_list.Model().index(0, 3).isValid());

    m_list.SetColumnFont(0, bold);
    ASSERT_EQ(redraws.count(), 1);
    // Every item redrawn.
    EXPECT_EQ(redraws[0][0].toModelIndex().row(), 0);
    EXPECT_EQ(redraws[0][1].toModelIndex().row(), 15);
    QVariant f = m_list.Model().data(m_list.Model().index(7, 0), Qt::FontRole);
    ASSERT_TRUE(f.isValid());
    // A LOGFONT height of -17 becomes a pixel size of 17, and weight 700 becomes QFont::Bold;
    // columns given no font return no FontRole.
    EXPECT_EQ(f.value<QFont>().pixelSize(), 17);
    EXPECT_EQ(f.value<QFont>().weight(), QFont::Bold);
    EXPECT_FALSE(m_list.Model().data(m_list.Model().index(7, 1), Qt::FontRole).isValid());
}

TEST_F(GridListTest, RowHeightScalesTheFontAndHeaderKeepsItsOwn) {
    QFont before = m_list.font();
    m_list.SetRowHeight(30);  // never given a font: nothing changes
    EXPECT_EQ(m_list.font(), before);
    EXPECT_EQ(m_list.RowHeight(), 0);

    QFont dialogFont;
    dialogFont.setPixelSize(12);
    m_list.SetListFont(dialogFont);
    QFont headerFont;
    headerFont.setPixelSize(12);
    headerFont.setWeight(QFont::Bold);
    // The header font is set directly, so scaling the list font for the row height must leave the
    // header at 12 px bold.
    m_list.m_fontHeader = headerFont;
    m_list.ApplyHeaderFont();
    m_list.SetRowHeight(30);
    // The row height in pixels becomes a pixel size through the dpi; 30 * 72 / 96 = 22.5, which
    // integer division truncates.
    int expected = 30 * 72 / m_list.logicalDpiY();  // 22 at 96 dpi
    EXPECT_EQ(m_list.font().pixelSize(), expected);
    EXPECT_EQ(m_list.RowHeight(), 30);
    EXPECT_EQ(m_list.header()->font().pixelSize(), 12);
    EXPECT_EQ(m_list.header()->font().weight(), QFont::Bold);
}

TEST_F(GridListTest, RowColoursFromOtherThreadsApplyOnTheUiThread) {
    std::thread worker([this] {
        m_list.SetRowBkColor(5, kGreen);
        m_list.SetRowBkColor(6, kGreen);
        m_list.ClearRowBkColor(5);
    });
    worker.join();
    EXPECT_TRUE(m_list.m_mapRowBkColor.empty());  // the map is only touched on the UI thread
    // The queued calls run in posting order: row 5 is set and then cleared, and row 6 stays green.
    QCoreApplication::processEvents();
    EXPECT_EQ(m_list.m_mapRowBkColor.count(5), 0u);
    EXPECT_EQ(m_list.m_mapRowBkColor.at(6), kGreen);
}

}  // namespace

// The Qt window with the station's template, offscreen: what only a real toolkit shows.
#include "platform/window/qt/qt_dialog_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "app/core/dialog_template.h"
#include "app/core/layout.h"
#include "platform/window/qt/font_static.h"
#include "platform/window/qt/grid_list_ctrl_color.h"
#include "platform/window/qt/qt_font.h"
#include "services/multi_language.h"
#include "support/text.h"
#include "tests/platform/window/qt_test_app.h"
#include "tests/support/temp_dir.h"

namespace {

using prov::kIdcDeviceList;

// Forwards the window's size events to the DialogLayout, together with the window the layout
// rearranges; it holds both by reference, so both must outlive it.
class LayoutEvents final : public prov::DialogEvents {
public:
    LayoutEvents(prov::DialogWindow& w, prov::DialogLayout& l) : m_window(w), m_layout(l) {}
    void OnSize(int type, int width, int height) override {
        m_layout.OnSize(m_window, type, width, height);
    }

private:
    prov::DialogWindow& m_window;
    prov::DialogLayout& m_layout;
};

// The main window set up as start-up does: list columns and rows, minimum size, layout.
class QtWindowTest : public ::testing::Test {
protected:
    // Order matters here. QtApp comes first, so a QApplication exists before any widget. Columns,
    // header font and rows are set before the row height is derived from them. The window is shown
    // and events are processed before MeasureMinimumSize, so the layout measures shown geometry.
    // The size handler is attached only after both LayoutControls passes.
    QtWindowTest() {
        prov::test::QtApp();
        m_window = std::make_unique<prov::QtDialogWindow>(prov::MainDialogTemplate(),
                                                          prov::DialogFontFallbacks());
        m_events = std::make_unique<LayoutEvents>(*m_window, m_layout);
        m_window->SetTitle("Station v1.0.1");
        for (int c = 0; c < 3; ++c) {
            m_window->ListInsertColumn(kIdcDeviceList, c, "",
                                       c == 0   ? 50
                                       : c == 1 ? 110
                                                : 420,
                                       prov::ColumnAlign::Center);
        }
        // The header keeps a font of its own, as start-up gives it.
        prov::LogFont headerFont;
        // The list's current font is copied and given weight 700, so the header keeps the list's
        // face and size but is bold.
        EXPECT_TRUE(m_window->ListGetFont(kIdcDeviceList, headerFont));
        headerFont.weight = 700;
        m_window->ListSetHeaderFont(kIdcDeviceList, headerFont);
        for (int r = 0; r < 16; ++r) {
            m_window->ListInsertItem(kIdcDeviceList, r, std::to_string(r + 1));
        }
        // Counters as the station shows them: captions, and large bold coloured values.
        const std::pair<int, prov::ColorRef> values[] = {{prov::kIdcSuccessValue, 0x0000FF00},
                                                         {prov::kIdcFailureValue, 0x000000FF},
                                                         {prov::kIdcTotalValue, 0}};
        for (const auto& [id, color] : values) {
            // Each counter's caption uses the id just below its value. Captions get size 13 and a
            // plain style. Values get size 20, the bold flag 0x01 and their counter's colour, with
            // 0 for the total.
            m_window->SetLabelFont(id - 1, "宋体", 13, 0, 0);
            m_window->SetText(id - 1, id == prov::kIdcSuccessValue ? "Success" : "Count");
            m_window->SetLabelFont(id, "宋体", 20, color, 0x01);
            m_window->SetText(id, "00000");
        }
        // Dividing the list's client height by 16 makes the sixteen rows fill the list before the
        // first layout pass.
        m_window->ListSetRowHeight(kIdcDeviceList,
                                   m_window->ListGetClientRect(kIdcDeviceList).Height() / 16);
        m_window->show();
        QCoreApplication::processEvents();
        m_layout.MeasureMinimumSize(*m_window);
        m_layout.LayoutControls(*m_window, true);
        m_layout.LayoutControls(*m_window, false);
        m_window->SetEventHandler(m_events.get());
    }
    // The handler is detached before the window is destroyed, so teardown cannot reach
    // LayoutEvents. m_events is still alive here because members are destroyed only after this
    // body.
    ~QtWindowTest() override {
        m_window->SetEventHandler(nullptr);
        m_window.reset();
    }
    CGridListCtrlColor& List() { return *m_window->GridList(kIdcDeviceList); }
    // Three rounds let events that are queued while earlier ones are being handled also be
    // delivered.
    void Settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
        }
    }

    // m_layout is declared first, so it is destroyed last, after the window and the LayoutEvents
    // that refer to it.
    prov::DialogLayout m_layout;
    std::unique_ptr<prov::QtDialogWindow> m_window;
    std::unique_ptr<LayoutEvents> m_events;
};

TEST_F(QtWindowTest, SixteenRowsFillTheListAfterAResize) {
    // A smaller and a taller size, so the row height must follow the viewport both ways.
    for (QSize size : {QSize(900, 800), QSize(1000, 1100)}) {
        m_window->resize(size);
        Settle();
        CGridListCtrlColor& list = List();
        // Columns 0 and 1 keep their 50 and 110 pixels, and column 2 gets the viewport width less
        // those and a further 10 pixels.
        int viewport = list.viewport()->height();
        ASSERT_GT(viewport, 160);
        QRect last = list.visualRect(list.Model().index(15, 0));
        // Example: a 500-pixel viewport gives 31-pixel rows; row 16 ends at 495, inside the
        // viewport, and 495 + 16 is past it, so less than one row of space is left.
        EXPECT_EQ(list.RowHeight(), viewport / 16);
        EXPECT_FALSE(list.verticalScrollBar()->isVisible());
        EXPECT_FALSE(list.horizontalScrollBar()->isVisible());
        EXPECT_LE(last.bottom(), viewport) << "row 16 must be visible";
        EXPECT_GT(last.bottom() + 16, viewport) << "rows must fill the list";
        // Column 2 takes the rest of the width.
        EXPECT_EQ(list.GetColumnWidth(2), list.viewport()->width() - 50 - 110 - 10);
    }
    // The screenshot goes to the test artefact directory for inspection; no check reads it.
    prov::test::SaveArtifact(m_window->grab().toImage(), "window_normal.png");
}

TEST_F(QtWindowTest, RefusesToShrinkBelowItsStartSize) {
    QSize start = m_window->size();
    // Asks for half the width and a third of the height; the minimum measured in the constructor
    // keeps the window at its start size, which is m_nMinWidth wide.
    m_window->resize(start.width() / 2, start.height() / 3);
    Settle();
    EXPECT_GE(m_window->width(), start.width());
    EXPECT_GE(m_window->height(), start.height());
    EXPECT_EQ(m_window->GetWindowRect().Width(), m_layout.m_nMinWidth);
}

TEST_F(QtWindowTest, CountersFollowTheRightEdgeAndButtonsStay) {
    prov::Rect counter = m_window->GetControlRect(prov::kIdcTotalValue);
    prov::Rect start = m_window->GetControlRect(prov::kIdcStart);
    prov::Rect path = m_window->GetControlRect(prov::kIdcPermAttrPath);
    // Grows the window by 150 by 40. The counter on the right edge moves the full 150, while Start
    // and the path field keep their exact rectangles.
    m_window->resize(m_window->width() + 150, m_window->height() + 40);
    Settle();
    EXPECT_EQ(m_window->GetControlRect(prov::kIdcTotalValue).left, counter.left + 150);
    EXPECT_EQ(m_window->GetControlRect(prov::kIdcStart), start);
    EXPECT_EQ(m_window->GetControlRect(prov::kIdcPermAttrPath), path);
}

TEST_F(QtWindowTest, RowColoursPostedFromOtherThreadsArePainted) {
    std::vector<std::thread> threads;
    for (int r = 0; r < 16; ++r) {
        // Sixteen threads each post one task. Even rows get green and odd rows 0x000000FF, which
        // paints red, and each task also writes column 1's text.
        threads.emplace_back([this, r] {
            prov::ColorRef c = r % 2 == 0 ? 0x0000FF00 : 0x000000FF;
            m_window->PostToUi([this, r, c] {
                m_window->ListSetRowColor(kIdcDeviceList, r, c);
                m_window->ListSetItemText(kIdcDeviceList, r, 1, "1-" + std::to_string(r + 1));
            });
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(m_window->ListGetRowColor(kIdcDeviceList, 0).has_value());  // not yet run
    // Once the events are processed, every posted task has run, whatever order the threads posted
    // them in.
    Settle();
    for (int r = 0; r < 16; ++r) {
        ASSERT_TRUE(m_window->ListGetRowColor(kIdcDeviceList, r).has_value()) << r;
    }
    CGridListCtrlColor& list = List();
    QImage shot = list.viewport()->grab().toImage();
    QPoint inRow0 = list.visualRect(list.Model().index(0, 2)).center();
    QPoint inRow1 = list.visualRect(list.Model().index(1, 2)).center();
    EXPECT_EQ(shot.pixelColor(inRow0), QColor(0, 255, 0));
    EXPECT_EQ(shot.pixelColor(inRow1), QColor(255, 0, 0));
    prov::test::SaveArtifact(m_window->grab().toImage(), "window_coloured_rows.png");
}

TEST_F(QtWindowTest, MaximisedWindowStillFillsSixteenRows) {
    // GetSizeType must report kSizeMaximized, and the row height must still follow the larger
    // viewport.
    m_window->showMaximized();
    Settle();
    CGridListCtrlColor& list = List();
    EXPECT_EQ(m_window->GetSizeType(), prov::kSizeMaximized);
    EXPECT_EQ(list.RowHeight(), list.viewport()->height() / 16);
    prov::test::SaveArtifact(m_window->grab().toImage(), "window_maximised.png");
}

TEST_F(QtWindowTest, LanguageEngineWorksOnTheQtWindow) {
    prov::test::TempDir dir;
    std::string text =
        "[DIALOG_102]\r\nDIALOG_TITLE=Provisioning\r\nBUTTON_1001=Start\r\nLABEL_1003=OK\r\n"
        "LISTVIEW_1016_Header_1=Port\r\n";
    // The language file is UTF-16LE with its byte order mark. Section DIALOG_102 matches the
    // dialog id given to AddWindow, and its keys name controls by kind and id.
    dir.Write("en.ini",
              std::string("\xFF\xFE", 2) + prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16(text)));
    int ok = 0;
    // One language entry: the file, its face and its size. ok is set to 1 on success, and
    // AddWindow and SetLanguageString likewise return 1.
    cmMultiLanguage ml(dir.Path(), {{"en.ini", "WenQuanYi Micro Hei", 9}}, nullptr, ok);
    ASSERT_EQ(ok, 1);
    ml.SetCurLang(0);
    ASSERT_EQ(ml.AddWindow(m_window.get(), 102), 1);
    ASSERT_EQ(ml.SetLanguageString(), 1);
    EXPECT_EQ(m_window->GetTitle(), "Provisioning");
    EXPECT_EQ(m_window->GetText(prov::kIdcStart), "Start");
    EXPECT_EQ(m_window->GetText(prov::kIdcSuccessCaption), "OK");
    // Exit has no key in the file and ends up with an empty text; Start also takes the language
    // entry's face.
    EXPECT_EQ(m_window->GetText(prov::kIdcExit), "");
    EXPECT_EQ(List().model()->headerData(1, Qt::Horizontal).toString().toStdString(), "Port");
    EXPECT_EQ(m_window->Control(prov::kIdcStart)->font().families().front().toStdString(),
              "WenQuanYi Micro Hei");
}

TEST_F(QtWindowTest, MinimisedAndRestoredWindowStillFillsSixteenRows) {
    // Restored from minimised both from a maximised and from a normal window: no scroll
    // bar, row 16 whole.
    for (bool maximised : {true, false}) {
        SCOPED_TRACE(maximised ? "maximised" : "normal");
        // Each pass shows the window in one state, minimises it, then restores the same state, so
        // both restore paths are covered.
        maximised ? m_window->showMaximized() : m_window->showNormal();
        Settle();
        m_window->showMinimized();
        Settle();
        EXPECT_EQ(m_window->GetSizeType(), prov::kSizeMinimized);
        maximised ? m_window->showMaximized() : m_window->showNormal();
        Settle();
        CGridListCtrlColor& list = List();
        const int viewport = list.viewport()->height();
        EXPECT_EQ(list.RowHeight(), viewport / 16);
        EXPECT_FALSE(list.verticalScrollBar()->isVisible());
        EXPECT_FALSE(list.horizontalScrollBar()->isVisible());
        // After restoring, row 16 must still end inside the viewport with neither scroll bar
        // shown.
        EXPECT_LE(list.visualRect(list.Model().index(15, 0)).bottom(), viewport)
            << "row 16 must be whole";
    }
    prov::test::SaveArtifact(m_window->grab().toImage(), "window_restored.png");
}

TEST_F(QtWindowTest, PathFieldsTakeNoTyping) {
    for (prov::ControlId id : {prov::kIdcPermAttrPath, prov::kIdcPermAttrCerPath}) {
        SCOPED_TRACE(id);
        auto* field = qobject_cast<QLineEdit*>(m_window->Control(id));
        ASSERT_NE(field, nullptr);
        field->setFocus();
        // A real key press with the text "a" is sent to the focused field. Its text must stay
        // empty, yet SetText from code still writes it.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCoreApplication::sendEvent(field, &press);
        EXPECT_EQ(m_window->GetText(id), "") << "a typed path looks like a loaded file";
        m_window->SetText(id, "/data/pa.bin");  // the station still shows the loaded file
        EXPECT_EQ(m_window->GetText(id), "/data/pa.bin");
    }
}

TEST_F(QtWindowTest, SelectedRowKeepsItsResultColour) {
    m_window->ListSetRowColor(kIdcDeviceList, 0, 0x0000FF00);
    CGridListCtrlColor& list = List();
    list.setFocus();
    list.setCurrentIndex(list.Model().index(0, 0));
    list.setCurrentIndex(list.Model().index(0, 1));  // focus away from the sampled cell
    Settle();
    ASSERT_TRUE(list.selectionModel()->isRowSelected(0, QModelIndex()));
    // The cell is sampled at its centre and at 3 pixels right, 2 down from its top-left corner.
    // Both points must keep the row's green although the row is selected.
    QImage shot = list.viewport()->grab().toImage();
    QRect cell = list.visualRect(list.Model().index(0, 2));
    EXPECT_EQ(shot.pixelColor(cell.center()), QColor(0, 255, 0));
    EXPECT_EQ(shot.pixelColor(cell.left() + 3, cell.top() + 2), QColor(0, 255, 0));
}

TEST_F(QtWindowTest, LanguageFontReachesOnlyTheDialogButtonsAndLabels) {
    QFont editBefore = m_window->Control(prov::kIdcPermAttrPath)->font();
    QFont listBefore = List().font();
    prov::LogFont language;
    language.faceName = "DejaVu Serif";
    language.height = -17;
    language.weight = 700;
    // As the language engine gives it: to the buttons and labels, then to the dialog.
    m_window->SetControlFont(prov::kIdcStart, language);
    m_window->SetDialogFont(language);
    Settle();
    // The dialog takes the new family and Start its 17-pixel size. The path field and the list
    // keep every checked attribute of their old fonts, and the list stays non-bold.
    EXPECT_EQ(m_window->font().families().front().toStdString(), "DejaVu Serif");
    EXPECT_EQ(m_window->Control(prov::kIdcStart)->font().pixelSize(), 17);
    QFont edit = m_window->Control(prov::kIdcPermAttrPath)->font();
    EXPECT_EQ(edit.family(), editBefore.family());
    EXPECT_EQ(edit.pointSize(), editBefore.pointSize());
    EXPECT_EQ(edit.pixelSize(), editBefore.pixelSize());
    EXPECT_EQ(edit.bold(), editBefore.bold());
    EXPECT_EQ(List().font().family(), listBefore.family());
    EXPECT_FALSE(List().font().bold());
}

TEST_F(QtWindowTest, PathCaptionsAreOneLineOfTheLanguageFontTall) {
    const struct {
        const char* name;
        const char* face;
        int height;  // LOGFONT height: negative pixels
    } fonts[] = {{"CJK face at 9 pt", "WenQuanYi Micro Hei", -12},
                 {"serif at 14 pt", "DejaVu Serif", -19}};
    // Caption tops are recorded once, before any font is applied, so each font is compared against
    // the original position.
    std::map<prov::ControlId, int> captionTops;
    for (prov::ControlId id : {prov::kIdcPermAttrCaption, prov::kIdcPermAttrCerCaption}) {
        captionTops[id] = m_window->Control(id)->y();
    }
    for (const auto& f : fonts) {
        SCOPED_TRACE(f.name);
        prov::LogFont language;
        language.faceName = f.face;
        language.height = f.height;
        // As the language engine gives it: to the captions, then to the dialog.
        for (prov::ControlId id : {prov::kIdcPermAttrCaption, prov::kIdcPermAttrCerCaption}) {
            m_window->SetControlFont(id, language);
        }
        m_window->SetDialogFont(language);
        Settle();
        for (prov::ControlId id : {prov::kIdcPermAttrCaption, prov::kIdcPermAttrCerCaption}) {
            SCOPED_TRACE(id);
            QWidget* caption = m_window->Control(id);
            m_window->SetText(id, "permanent_attributes:");
            QFontMetrics metrics(caption->font());
            // The caption must be at least one line of its new font tall, measured both by line
            // height and by the bounding box of the actual text.
            EXPECT_GE(caption->height(), metrics.height()) << "descenders cut off";
            const QRect text = metrics.boundingRect(QStringLiteral("permanent_attributes:"));
            EXPECT_GE(caption->height(), text.height());
            EXPECT_EQ(caption->y(), captionTops.at(id)) << "it grows downwards";
        }
    }
}

TEST_F(QtWindowTest, ColumnFontTakesItsCharacterWidth) {
    prov::LogFont normal;
    normal.height = -15;
    normal.weight = 400;
    normal.charSet = 134;
    normal.faceName = "DejaVu Sans";
    m_window->ListSetColumnFont(kIdcDeviceList, 1, normal);
    QFont plain = List().Model().data(List().Model().index(0, 1), Qt::FontRole).value<QFont>();
    // Width 10 asks for an average character width of 10 pixels, wider than the face's own. The
    // plain font must measure under 9 for the comparison to mean anything.
    normal.width = 10;
    m_window->ListSetColumnFont(kIdcDeviceList, 1, normal);
    QFont wide = List().Model().data(List().Model().index(0, 1), Qt::FontRole).value<QFont>();
    ASSERT_LT(QFontMetrics(plain).averageCharWidth(), 9) << "the face is narrower by itself";
    EXPECT_NEAR(QFontMetrics(wide).averageCharWidth(), 10, 1);
    const QString text = QStringLiteral("1-2-3-4");
    EXPECT_GT(QFontMetrics(wide).horizontalAdvance(text),
              QFontMetrics(plain).horizontalAdvance(text));
}

TEST_F(QtWindowTest, TheDialogFaceNamedAnywhereGetsTheDialogsStandIn) {
    // The dialog face is not installed here: the list and the counters that name it show
    // the face the dialog itself shows, not whatever the toolkit falls back to.
    prov::LogFont normal;
    normal.height = -15;
    normal.faceName = prov::kDialogFontFace;
    m_window->ListSetColumnFont(kIdcDeviceList, 1, normal);
    // Both the column font and the total counter name kDialogFontFace. Each must resolve to the
    // family that QFontInfo reports for the dialog's own font.
    m_window->SetLabelFont(prov::kIdcTotalValue, prov::kDialogFontFace, 20, 0, 1);
    QFont column = List().Model().data(List().Model().index(0, 1), Qt::FontRole).value<QFont>();
    const std::string shown = QFontInfo(m_window->font()).family().toStdString();
    // If the face were installed, the two comparisons below would be trivially true, so the test
    // stops here.
    ASSERT_NE(shown, prov::kDialogFontFace) << "the face is installed here";
    EXPECT_EQ(QFontInfo(column).family().toStdString(), shown);
    auto* total = dynamic_cast<CFontStatic*>(m_window->Control(prov::kIdcTotalValue));
    ASSERT_NE(total, nullptr);
    EXPECT_EQ(QFontInfo(total->MakePaintFont()).family().toStdString(), shown);
}

TEST_F(QtWindowTest, OpenFileDialogShowsTheFilterAsGiven) {
    QStringList shown;
    // The zero-delay timer fires inside the event loop that the open dialog runs. It records the
    // entries of the visible QFileDialog's type combo and rejects the dialog, so OpenFileDialog
    // returns no value.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (dialog == nullptr || !dialog->isVisible()) {
                continue;
            }
            if (auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
                for (int i = 0; i < types->count(); ++i) {
                    shown << types->itemText(i);
                }
            }
            dialog->reject();
        }
    });
    // The filter holds description|pattern pairs and ends with ||; the combo must list only the
    // descriptions, spelled exactly as given.
    auto chosen = m_window->OpenFileDialog("Key Database(*.bin)|*.bin|All File(*.*)|*.*||", "", "");
    EXPECT_FALSE(chosen.has_value());
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Key Database(*.bin)"),
                                  QStringLiteral("All File(*.*)")}));
}

// Swallows the keys it is given and records every key it is asked about.
class KeyFilterSpy final : public prov::DialogEvents {
public:
    // Records every key it is asked about, and returns true, which swallows the key, only for keys
    // listed in swallow.
    bool OnKeyDown(int key) override {
        asked.push_back(key);
        return std::find(swallow.begin(), swallow.end(), key) != swallow.end();
    }
    std::vector<int> swallow;
    std::vector<int> asked;
};

TEST_F(QtWindowTest, ControlsGetOnlyTheKeysTheDialogsFilterLetsThrough) {
    // Typing a row's number in the list selects that row (keyboard search), unless the
    // dialog's filter swallows the key.
    KeyFilterSpy spy;
    m_window->SetEventHandler(&spy);
    CGridListCtrlColor& list = List();
    list.setCurrentIndex(list.Model().index(0, 0));
    auto type = [&](Qt::Key key, const char* text) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString::fromLatin1(text));
        QCoreApplication::sendEvent(&list, &press);
    };
    // On the first press '5' is swallowed and the list stays on row 0. On the second it is passed
    // on, and the list's keyboard search moves to the row showing "5", which is row 4.
    spy.swallow = {'5'};
    type(Qt::Key_5, "5");
    EXPECT_EQ(list.currentIndex().row(), 0) << "a swallowed key reached the list";
    spy.swallow.clear();
    type(Qt::Key_5, "5");
    EXPECT_EQ(list.currentIndex().row(), 4);
    EXPECT_EQ(spy.asked, (std::vector<int>{'5', '5'}));
    // The fixture's handler is restored before spy goes out of scope at the end of the test.
    m_window->SetEventHandler(m_events.get());
}

TEST(QtWindowKeyTest, QtKeysBecomeVirtualKeys) {
    const struct {
        const char* name;
        int qtKey;
        int virtualKey;
    } cases[] = {{"Escape", Qt::Key_Escape, 0x1B},
                 {"Return", Qt::Key_Return, 0x0D},
                 {"keypad Enter", Qt::Key_Enter, 0x0D},
                 {"Tab", Qt::Key_Tab, 0x09},
                 {"letter", Qt::Key_Q, 'Q'},
                 {"digit", Qt::Key_7, '7'},
                 {"F1 (none)", Qt::Key_F1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Return and keypad Enter share one virtual key, letters and digits map to their uppercase
        // character codes, and a key with no mapping, such as F1, gives 0.
        EXPECT_EQ(prov::QtDialogWindow::VirtualKeyOf(c.qtKey), c.virtualKey);
    }
}

TEST(QtWindowFilterTest, PipeFilterBecomesQtNameFilters) {
    QStringList f =
        prov::QtDialogWindow::QtNameFilters("Key Database(*.kdb)|*.kdb|All File(*.*)|*.*||");
    // The trailing || ends the list, so exactly two filters come out. Each joins its description
    // with its pattern in parentheses, and *.* becomes *.
    ASSERT_EQ(f.size(), 2);
    EXPECT_EQ(f[0].toStdString(), "Key Database(*.kdb) (*.kdb)");
    EXPECT_EQ(f[1].toStdString(), "All File(*.*) (*)");
}

// The dialog's faces are narrowed to the installed ones once; the face every control draws
// with must be the one the full list picked, and a list with no installed face must fall
// back as before.
TEST(DialogFontFamilies, NarrowingToInstalledFacesKeepsTheDrawnFace) {
    // QFontDatabase and QFontInfo need the QApplication to exist.
    prov::test::QtApp();
    // Plain family names, as the dialog's own list has them: a face that more than one
    // foundry makes is listed as "Family [Foundry]", which a list of faces matches only
    // in the first place.
    QStringList installed;
    for (const QString& face : QFontDatabase::families()) {
        if (!face.contains(u'[')) {
            installed << face;
        }
    }
    ASSERT_FALSE(installed.isEmpty());
    QStringList dialogList;
    for (const std::string& f : prov::DialogFontFallbacks()) {
        dialogList << QString::fromStdString(f);
    }
    struct Row {
        const char* name;
        QStringList wanted;
    };
    // Missing names surround installed ones, so narrowing must drop them without changing the face
    // that is drawn or its size.
    const Row rows[] = {
        {"the dialog's own list", dialogList},
        {"missing faces around an installed one",
         {"No Such Face A", installed.back(), "No Such Face B", installed.front()}},
        {"no face installed", {"No Such Face A", "No Such Face B"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFont before;
        before.setFamilies(row.wanted);
        before.setPointSize(9);
        QFont after = before;
        after.setFamilies(prov::ResolvedFamilies(row.wanted));
        // QFontInfo reports the face and pixel size actually drawn, which must match before and
        // after narrowing.
        EXPECT_EQ(QFontInfo(after).family(), QFontInfo(before).family());
        EXPECT_EQ(QFontInfo(after).pixelSize(), QFontInfo(before).pixelSize());
    }
}

TEST(DialogFontFamilies, KeepsInstalledFacesInOrderOrTheWholeListWhenNoneIs) {
    // The installed faces are passed in, so these rows do not depend on the fonts of the machine
    // running the test.
    const QStringList installed{"DejaVu Sans", "WenQuanYi Micro Hei", "Liberation Serif"};
    struct Row {
        const char* name;
        QStringList wanted;
        QStringList expected;
    };
    const Row rows[] = {
        {"missing faces dropped",
         {"Gone", "WenQuanYi Micro Hei", "Also Gone"},
         {"WenQuanYi Micro Hei"}},
        {"order of the list, not of the database",
         {"Liberation Serif", "Gone", "DejaVu Sans"},
         {"Liberation Serif", "DejaVu Sans"}},
        {"case ignored, the list's spelling kept, once",
         {"wenquanyi micro hei", "WenQuanYi Micro Hei"},
         {"wenquanyi micro hei"}},
        {"a longer installed name is no match",
         {"WenQuanYi Micro", "Gone"},
         {"WenQuanYi Micro", "Gone"}},
        {"none installed: the whole list", {"Gone", "Also Gone"}, {"Gone", "Also Gone"}},
        {"empty list", {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Names must match whole and ignoring case. Matches keep the list's order and its first
        // spelling, and a list with no installed name comes back unchanged.
        EXPECT_EQ(prov::InstalledFamilies(row.wanted, installed), row.expected);
    }
}

}  // namespace

// The native window: the pure rules (template -> child windows, the list's custom-draw
// colour and font choice, the boundary conversions) and a real window driven through the
// window interface as the station drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/core/dialog_template.h"
#include "platform/window/win32/win32_control_params.h"
#include "platform/window/win32/win32_dialog_window.h"
#include "platform/window/win32/window_device_changes.h"
#include "tests/support/case_name.h"

namespace prov {
namespace {

// Row colours for the custom-draw cases and the list test.
constexpr ColorRef kGreen = Rgb(0, 255, 0);
constexpr ColorRef kRed = Rgb(255, 0, 0);

// The station's template with three controls it does not know about (ids no template control
// uses), one of each kind the template has no other instance of.
DialogTemplate TemplateWithNewControls() {
    DialogTemplate dlg = MainDialogTemplate();
    dlg.controls.push_back({1090, ControlKind::TabControl, 10, 300, 120, 40, false, false});
    dlg.controls.push_back({1091, ControlKind::TreeView, 140, 300, 120, 40, false, true});
    dlg.controls.push_back({1092, ControlKind::Edit, 270, 300, 100, 14, true, false, true});
    return dlg;
}

// ControlParamsOf must agree with ClassNameOf and ControlPixelRect for every control, so window
// creation and layout cannot drift apart.
TEST(Win32ControlParamsTest, EveryTemplateControlGetsItsClassStateAndPixelRect) {
    const DialogTemplate dlg = TemplateWithNewControls();
    // Fixed base units keep the expected rectangles independent of the system font.
    const DialogBaseUnits units{7, 15};
    for (const ControlTemplate& c : dlg.controls) {
        SCOPED_TRACE("control " + std::to_string(c.id));
        const Win32ControlParams params = ControlParamsOf(c, units);
        EXPECT_EQ(Narrow(params.className), ClassNameOf(c.kind));
        EXPECT_EQ(params.rect, ControlPixelRect(dlg, c.id, units));
        EXPECT_NE(params.style & WS_CHILD, 0u);
        EXPECT_EQ((params.style & WS_VISIBLE) != 0, !c.hidden);
        EXPECT_EQ((params.style & WS_DISABLED) != 0, c.disabled);
        // The read-only bit is checked only for edits, the one kind this template gives it to.
        if (c.kind == ControlKind::Edit) {
            EXPECT_EQ((params.style & ES_READONLY) != 0, c.readOnly);
        }
    }
    // The kinds whose behaviour hangs on a style bit.
    const ControlTemplate check{1, ControlKind::CheckBox};
    // The type bits form a field, not flags, so the test masks with BS_TYPEMASK and compares the
    // whole field. An auto check box toggles itself when clicked.
    EXPECT_EQ(ControlParamsOf(check, units).style & BS_TYPEMASK, DWORD{BS_AUTOCHECKBOX});
    const ControlTemplate label{1, ControlKind::FontLabel};
    // An owner-drawn label takes its font and colour from LabelLogFont and LabelDrawFlags, tested
    // further down.
    EXPECT_EQ(ControlParamsOf(label, units).style & SS_TYPEMASK, DWORD{SS_OWNERDRAW});
    const ControlTemplate list{1, ControlKind::GridList};
    // Report view is the list layout that has columns and per-cell custom draw.
    EXPECT_EQ(ControlParamsOf(list, units).style & LVS_TYPEMASK, DWORD{LVS_REPORT});
}

TEST(Win32ControlParamsTest, BaseUnitsRoundTheAlphabetAverageAsTheDialogManagerDoes) {
    // 52 letters 364 px wide: average 14 per pair -> (14 + 1) / 2 = 7.
    EXPECT_EQ(BaseUnitsFromMetrics(364, 16).baseX, 7);
    // The height passes through unchanged: 16 in, 16 out.
    EXPECT_EQ(BaseUnitsFromMetrics(364, 16).baseY, 16);
    EXPECT_EQ(BaseUnitsFromMetrics(0, 0).baseX, 1);  // never a zero divisor later
}

// One custom-draw notification and what the step must do with it. itemCount is the list's row
// count, and emptyText says whether the step asks to paint the empty-list text.
struct DrawCase {
    const char* name;
    DWORD stage;
    int row;
    int column;
    int itemCount;
    LRESULT result;
    COLORREF background;  // clrTextBk afterwards
    int font;             // 0 none, 1 the list's, 2 the column's
    bool emptyText;
};
// gtest prints a failing parameter by its name instead of a byte dump.
void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << c.name;
}

class ListCustomDrawTest : public ::testing::TestWithParam<DrawCase> {};

// Row 0 is green, row 2 red and row 1 has no colour. Only column 1 has its own font; other columns
// fall back to the list font.
TEST_P(ListCustomDrawTest, PicksTheRowColourAndTheColumnFont) {
    const DrawCase& c = GetParam();
    const std::map<int, ColorRef> rowColors{{0, kGreen}, {2, kRed}};
    // Made-up distinct handle values, so the returned font can be told apart by identity alone.
    HFONT listFont = reinterpret_cast<HFONT>(0x1111);
    HFONT columnFont = reinterpret_cast<HFONT>(0x2222);
    const std::map<int, HFONT> columnFonts{{1, columnFont}};
    NMLVCUSTOMDRAW draw{};
    draw.nmcd.dwDrawStage = c.stage;
    draw.nmcd.dwItemSpec = static_cast<DWORD_PTR>(c.row);
    draw.iSubItem = c.column;
    // What the previous cell left behind: a colour and a font must not leak into this one.
    draw.clrTextBk = kRed;
    const ListDrawStep step =
        ListCustomDrawStep(draw, rowColors, columnFonts, listFont, c.itemCount);
    EXPECT_EQ(step.result, c.result);
    EXPECT_EQ(draw.clrTextBk, c.background);
    // Maps the case's font code 0, 1 or 2 to nullptr, the list font or the column font.
    EXPECT_EQ(step.font, c.font == 0 ? nullptr : c.font == 1 ? listFont : columnFont);
    EXPECT_EQ(step.paintEmptyText, c.emptyText);
}

constexpr DWORD kSubItem = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
// Trace: the list prepaint stage with 3 rows asks only for item notifications, while with 0 rows
// it also asks for post paint, so the post-paint stage can paint the empty text. Each cell returns
// CDRF_NEWFONT: row 0 sets green, row 2 in column 1 sets red and the column font, and row 1
// overwrites the leftover red with CLR_DEFAULT. Stages before and after the cells leave the red
// untouched.
const DrawCase kDrawCases[] = {
    {"list with rows asks for items only", CDDS_PREPAINT, 0, 0, 3, CDRF_NOTIFYITEMDRAW, kRed, 0,
     false},
    {"empty list also asks for post paint", CDDS_PREPAINT, 0, 0, 0,
     CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT, kRed, 0, false},
    {"item asks for its cells", CDDS_ITEMPREPAINT, 0, 0, 3, CDRF_NOTIFYSUBITEMDRAW, kRed, 0, false},
    {"green row cell", kSubItem, 0, 0, 3, CDRF_NEWFONT, kGreen, 1, false},
    {"red row in fonted column", kSubItem, 2, 1, 3, CDRF_NEWFONT, kRed, 2, false},
    {"row without colour resets the background", kSubItem, 1, 0, 3, CDRF_NEWFONT, CLR_DEFAULT, 1,
     false},
    {"empty list paints its text after", CDDS_POSTPAINT, 0, 0, 0, CDRF_DODEFAULT, kRed, 0, true},
    {"list with rows paints no empty text", CDDS_POSTPAINT, 0, 0, 2, CDRF_DODEFAULT, kRed, 0,
     false},
};
INSTANTIATE_TEST_SUITE_P(Stages, ListCustomDrawTest, ::testing::ValuesIn(kDrawCases),
                         test::NameOfCase());

TEST(Win32BoundaryTest, TextsAndFontsCrossAsUtf16) {
    // The text mixes 1-, 2-, 3- and 4-byte UTF-8 sequences, so each width crosses the conversion.
    const std::string text = "宋体 Ünïcode ✓ 𝄞";
    EXPECT_EQ(Narrow(Widen(text)), text);
    EXPECT_EQ(Widen("𝄞").size(), 2u);  // a surrogate pair

    LogFont font;
    font.height = -12;
    font.weight = 700;
    font.italic = true;
    font.charSet = 134;
    font.faceName = "宋体";
    // Every field survives the trip through LOGFONTW, including a non-ASCII face name.
    EXPECT_EQ(FromLogFontW(ToLogFontW(font)), font);
    font.faceName = std::string(40, 'x');  // 31 units kept, never past the array
    // The face array holds 32 units, and the last one is kept for the terminator.
    EXPECT_EQ(FromLogFontW(ToLogFontW(font)).faceName, std::string(31, 'x'));
}

TEST(Win32BoundaryTest, OpenFileFilterBecomesNulSeparatedPairs) {
    using namespace std::string_literals;
    // Each '|' becomes a NUL, and the closing "||" becomes the double NUL that ends the list. The
    // s suffix keeps the embedded NULs in the comparison.
    EXPECT_EQ(OpenFileFilter("Key Database(*.bin)|*.bin|All(*.*)|*.*||"),
              L"Key Database(*.bin)\0*.bin\0All(*.*)\0*.*\0\0"s);
    // A ';' list of patterns stays inside one field.
    EXPECT_EQ(OpenFileFilter("Two|*.a;*.b||"), L"Two\0*.a;*.b\0\0"s);
    // Empty input gives an empty filter, with no lone terminators.
    EXPECT_EQ(OpenFileFilter(""), L""s);
}

TEST(Win32BoundaryTest, FontLabelStyleBecomesFontAndDrawFlags) {
    FontLabelStyle style;
    style.SetTextFont("Arial", 24, kGreen, kFsBold | kFsUnderline | kFsAntialias | kFsAlignRight);
    const LOGFONTW lf = LabelLogFont(style);
    EXPECT_EQ(lf.lfHeight, 24);  // a cell height, as the label gives it
    EXPECT_EQ(lf.lfWeight, 900);
    EXPECT_TRUE(lf.lfUnderline);
    EXPECT_FALSE(lf.lfItalic);
    EXPECT_EQ(lf.lfQuality, ANTIALIASED_QUALITY);
    // DT_LEFT is zero, so the mask shows only the centre and right bits; here just right is set.
    EXPECT_EQ(LabelDrawFlags(style) & (DT_CENTER | DT_RIGHT), UINT{DT_RIGHT});
    style.SetTextFont("Arial", 24, kGreen, kFsAlignCenter);
    EXPECT_EQ(LabelDrawFlags(style) & (DT_CENTER | DT_RIGHT), UINT{DT_CENTER});
    // DT_NOPREFIX stays set whatever the style flags, so an '&' in label text is drawn as written.
    EXPECT_EQ(LabelDrawFlags(style) & DT_NOPREFIX, UINT{DT_NOPREFIX});
}

// ----- a real window --------------------------------------------------------------------

class RecordingEvents final : public DialogEvents {
public:
    void OnCommand(ControlId id) override { commands.push_back(id); }
    bool OnCloseRequest() override { return allowClose; }
    bool OnKeyDown(int key) override {
        keys.push_back(key);
        return key == kVirtualKeyEscape || key == kVirtualKeyReturn;
    }
    std::vector<ControlId> commands;
    std::vector<int> keys;
    // The first close request is refused; the message test sets this to true for the second.
    bool allowClose = false;
};

// Every template control, including the three unknown ids, must exist with the class, rectangle,
// visibility and enabled state the template gives. Rectangles are measured in the window's own
// base units.
TEST(Win32DialogWindowTest, BuildsEveryTemplateControlWhereTheTemplatePutsIt) {
    const DialogTemplate dlg = TemplateWithNewControls();
    Win32DialogWindow window(dlg);
    ASSERT_TRUE(window.IsWindow());
    const std::vector<ControlId> ids = window.ChildIds();
    for (const ControlTemplate& c : dlg.controls) {
        SCOPED_TRACE("control " + std::to_string(c.id));
        EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end());
        std::string className;
        ASSERT_TRUE(window.GetClassName(c.id, className));
        EXPECT_EQ(className, ClassNameOf(c.kind));
        EXPECT_EQ(window.GetControlRect(c.id), ControlPixelRect(dlg, c.id, window.BaseUnits()));
        EXPECT_EQ(window.IsVisible(c.id), !c.hidden);
        EXPECT_EQ(window.IsEnabled(c.id), !c.disabled);
    }
    EXPECT_EQ(window.GetClientRect(), DialogClientPixelRect(dlg, window.BaseUnits()));
    // An unknown id gives false and an empty text rather than failing.
    EXPECT_FALSE(window.HasControl(4242));
    EXPECT_EQ(window.GetText(4242), "");
}

TEST(Win32DialogWindowTest, ListKeepsColumnsRowsColoursAndFonts) {
    Win32DialogWindow window(MainDialogTemplate());
    const ControlId list = kIdcDeviceList;
    // A non-ASCII column title checks the UTF-16 crossing in both directions.
    window.ListInsertColumn(list, 0, "端口", 80, ColumnAlign::Left);
    window.ListInsertColumn(list, 1, "State", 120, ColumnAlign::Center);
    EXPECT_EQ(window.ListGetColumnCount(list), 2);
    EXPECT_EQ(window.ListGetColumnText(list, 0), "端口");
    EXPECT_EQ(window.ListGetColumnWidth(list, 1), 120);
    EXPECT_EQ(window.ListInsertItem(list, 0, "1-1.2"), 0);
    EXPECT_EQ(window.ListInsertItem(list, 1, "1-1.3"), 1);
    window.ListSetItemText(list, 1, 1, "成功");
    EXPECT_EQ(window.ListGetItemText(list, 1, 1), "成功");
    EXPECT_EQ(window.ListGetItemCount(list), 2);

    window.ListSetRowColor(list, 0, kGreen);
    window.ListSetRowColor(list, 1, kRed);
    // After the colour is cleared, row 1 reads back as no colour, not the red set before it.
    window.ListClearRowColor(list, 1);
    EXPECT_EQ(window.ListGetRowColor(list, 0), kGreen);
    EXPECT_EQ(window.ListGetRowColor(list, 1), std::nullopt);

    LogFont before;
    ASSERT_TRUE(window.ListGetFont(list, before));
    // The row height is applied through the list font: its height becomes the negated
    // RowPixelsToPoints value at the window's vertical DPI, and its face is kept.
    window.ListSetRowHeight(list, 30);
    LogFont after;
    ASSERT_TRUE(window.ListGetFont(list, after));
    EXPECT_EQ(after.height, -RowPixelsToPoints(30, window.LogicalDpiY()));
    EXPECT_EQ(after.faceName, before.faceName);
    // The header stays below the list's top edge and the rows' area is what is left.
    const Rect rows = window.ListGetClientRect(list);
    // The header takes part of the control, so the rows' area is positive but shorter than the
    // control.
    EXPECT_GT(rows.Height(), 0);
    EXPECT_LT(rows.Height(), window.GetControlRect(list).Height());
}

// The row height of one row of the list as the control lays it out.
int RowHeightOf(Win32DialogWindow& window, ControlId list) {
    // For LVM_GETITEMRECT, left carries the kind of rectangle on input; LVIR_BOUNDS asks for the
    // whole row of item 0.
    RECT row{};
    row.left = LVIR_BOUNDS;
    SendMessageW(GetDlgItem(static_cast<HWND>(window.Handle()), list), LVM_GETITEMRECT, 0,
                 reinterpret_cast<LPARAM>(&row));
    return row.bottom - row.top;
}

TEST(Win32DialogWindowTest, RowsAreAsTallAsAskedWithOrWithoutRowsYet) {
    // The layout computes how many rows fit from this height: a row padded by the control
    // would push the last rows out of sight behind scroll bars.
    Win32DialogWindow window(MainDialogTemplate());
    const ControlId list = kIdcDeviceList;
    window.ListInsertColumn(list, 0, "No.", 40, ColumnAlign::Left);
    window.ListSetRowHeight(list, 25);  // still empty
    EXPECT_EQ(window.ListGetItemCount(list), 0);
    window.ListInsertItem(list, 0, "1");
    // A height set while the list was empty still applies to the first row inserted later.
    EXPECT_EQ(RowHeightOf(window, list), 25);
    window.ListSetRowHeight(list, 31);
    // A new height applies at once to rows already present.
    EXPECT_EQ(RowHeightOf(window, list), 31);
}

TEST(Win32DialogWindowTest, LabelsChecksAndTextsRoundTrip) {
    Win32DialogWindow window(MainDialogTemplate());
    // The title has an en dash and CJK text, checking the UTF-16 round trip of the caption.
    window.SetTitle("Provisor – 工位 1");
    EXPECT_EQ(window.GetTitle(), "Provisor – 工位 1");
    window.SetText(kIdcSuccessValue, "12");
    EXPECT_EQ(window.GetText(kIdcSuccessValue), "12");
    window.SetCheck(kIdcPermAttrCheck, kChecked);
    EXPECT_EQ(window.GetCheck(kIdcPermAttrCheck), kChecked);
    window.SetCheck(kIdcPermAttrCheck, kIndeterminate);
    EXPECT_EQ(window.GetCheck(kIdcPermAttrCheck), kIndeterminate);
    window.Show(kIdcKeyFileButton, true);
    EXPECT_TRUE(window.IsVisible(kIdcKeyFileButton));
    window.Enable(kIdcStart, false);
    EXPECT_FALSE(window.IsEnabled(kIdcStart));
}

TEST(Win32DialogWindowTest, MessagesReachTheStationAsItExpects) {
    Win32DialogWindow window(MainDialogTemplate());
    RecordingEvents events;
    window.SetEventHandler(&events);
    std::vector<uint32_t> changes;
    window.SetDeviceChangeHandler([&](uint32_t type) { changes.push_back(type); });

    // A click, a device change, Escape through the key filter, posted calls in order, then
    // a close that the station refuses and one that it allows.
    HWND start = GetDlgItem(static_cast<HWND>(window.Handle()), kIdcStart);
    // BM_CLICK makes the button send its command to the dialog, which must reach OnCommand as
    // kIdcStart.
    SendMessageW(start, BM_CLICK, 0, 0);
    // Sent to the dialog itself, this goes to the device-change handler and not to OnCommand.
    SendMessageW(static_cast<HWND>(window.Handle()), WM_DEVICECHANGE, 0x8000, 0);
    // Posted to the child button rather than the dialog, so Escape reaches OnKeyDown only through
    // the loop's key filter.
    PostMessageW(start, WM_KEYDOWN, VK_ESCAPE, 0);
    std::vector<int> order;
    window.PostToUi([&] { order.push_back(1); });
    window.PostToUi([&] { order.push_back(2); });
    window.PostToUi([&] {
        PostMessageW(static_cast<HWND>(window.Handle()), WM_CLOSE, 0, 0);
        // This callback is queued after the first WM_CLOSE, so it runs once that close has been
        // refused; the second close it posts is allowed and ends the loop.
        window.PostToUi([&] {
            EXPECT_TRUE(window.IsWindow());  // the refused close left it open
            events.allowClose = true;
            PostMessageW(static_cast<HWND>(window.Handle()), WM_CLOSE, 0, 0);
        });
    });
    // Returns once the allowed close has destroyed the window, as the IsWindow check below shows.
    window.RunMessageLoop();

    EXPECT_EQ(events.commands, std::vector<ControlId>{kIdcStart});
    EXPECT_EQ(changes, std::vector<uint32_t>{0x8000});
    // Exactly one key reached the station, once, even though the button had focus.
    EXPECT_EQ(events.keys, std::vector<int>{kVirtualKeyEscape});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(window.IsWindow());
    // A window that is gone accepts calls and does nothing.
    window.SetText(kIdcStart, "x");
    // The same empty answer an unknown id gets.
    EXPECT_EQ(window.GetText(kIdcStart), "");
}

TEST(WindowDeviceChangesTest, TheStationsSourceGetsTheWindowsDeviceChangesWhileStarted) {
    Win32DialogWindow window(MainDialogTemplate());
    window.SetDeviceChangeHandler(
        [](uint32_t type) { WindowDeviceChanges::Instance().Deliver(type); });
    const HWND hwnd = static_cast<HWND>(window.Handle());
    std::vector<uint32_t> counted;
    SendMessageW(hwnd, WM_DEVICECHANGE, 0x0007, 0);  // before Start: nobody listens
    std::unique_ptr<HotplugSource> source = MakeWindowDeviceChangeSource();
    ASSERT_TRUE(source->Start([&](uint32_t type) { counted.push_back(type); }));
    EXPECT_FALSE(MakeWindowDeviceChangeSource()->Start([](uint32_t) {}));  // one listener
    SendMessageW(hwnd, WM_DEVICECHANGE, 0x8000, 0);
    SendMessageW(hwnd, WM_DEVICECHANGE, 0x8004, 0);
    source->Stop();
    // After Stop this change goes nowhere, so only the two changes sent while started are counted.
    SendMessageW(hwnd, WM_DEVICECHANGE, 0x0007, 0);
    EXPECT_EQ(counted, (std::vector<uint32_t>{0x8000, 0x8004}));
}

}  // namespace
}  // namespace prov

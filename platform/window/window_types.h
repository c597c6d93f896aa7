#pragma once
// Plain data shared by the window layer, its implementations and the station's logic:
// rectangles, colours, logical fonts and the dialog template description. No GUI here.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace prov {

using ControlId = int;

// 0x00BBGGRR, as the station stores colours (green 0x0000FF00, red 0x000000FF).
using ColorRef = uint32_t;
constexpr ColorRef Rgb(int r, int g, int b) {
    return static_cast<ColorRef>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int RedOf(ColorRef c) {
    return static_cast<int>(c & 0xFF);
}
constexpr int GreenOf(ColorRef c) {
    return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int BlueOf(ColorRef c) {
    return static_cast<int>((c >> 16) & 0xFF);
}

// A rectangle in pixels; right and bottom are exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A logical font description. `height` < 0 is a character height in pixels, > 0 a cell
// height, 0 the default. Weight 400 is normal, 700 bold, 900 heavy.
struct LogFont {
    int height = 0;
    int width = 0;
    int weight = 0;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    int charSet = 1;       // 1: default character set
    std::string faceName;  // at most 31 UTF-16 units are kept by the implementations
    friend bool operator==(const LogFont&, const LogFont&) = default;
};

// Window-size notification types of the size handler.
enum SizeType : int { kSizeRestored = 0, kSizeMinimized = 1, kSizeMaximized = 2 };

// The edge that is being dragged while the operator resizes the window.
enum SizingEdge : int {
    kEdgeLeft = 1,
    kEdgeRight = 2,
    kEdgeTop = 3,
    kEdgeTopLeft = 4,
    kEdgeTopRight = 5,
    kEdgeBottom = 6,
    kEdgeBottomLeft = 7,
    kEdgeBottomRight = 8,
};

// Message box flags and answers, numbered as the station's code has always used them.
enum MessageBoxFlags : unsigned {
    kMbOk = 0x00,
    kMbOkCancel = 0x01,
    kMbYesNoCancel = 0x03,
    kMbYesNo = 0x04,
    kMbRetryCancel = 0x05,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
};
constexpr unsigned kMbButtonsMask = 0x0F;
constexpr unsigned kMbIconMask = 0xF0;
enum MessageBoxAnswer : int { kIdOk = 1, kIdCancel = 2, kIdRetry = 4, kIdYes = 6, kIdNo = 7 };

// Check-box states.
enum CheckState : int { kUnchecked = 0, kChecked = 1, kIndeterminate = 2 };

// Column text alignment of a list column.
enum class ColumnAlign { Left, Center, Right };

// The kinds of control a dialog template holds.
enum class ControlKind {
    PushButton,
    CheckBox,   // automatic check box: a click toggles it
    Label,      // plain static text
    FontLabel,  // static text painting itself with its own font (CFontStatic)
    Edit,       // single-line, auto-scrolling edit field with border
    GridList,   // report-style list with row colours and column fonts (CGridListCtrlColor)
    TabControl,
    TreeView,
};

// The window class name the language engine matches on: "Button" for push buttons and
// check boxes, "Static" for labels, "SysListView32", "SysTabControl32", "SysTreeView32";
// "Edit" for edit fields (not translated).
const char* ClassNameOf(ControlKind kind);

// One control of a dialog template; position and size in dialog units.
struct ControlTemplate {
    ControlId id = 0;
    ControlKind kind = ControlKind::Label;
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    bool hidden = false;
    bool disabled = false;
    bool readOnly = false;  // edit fields: shows text the program sets, takes no typing
};

// A dialog template: size in dialog units, its font and window styles, and its controls in
// creation (tab) order.
struct DialogTemplate {
    int id = 0;
    int cx = 0;
    int cy = 0;
    int fontPoints = 9;
    std::string fontFace;
    int charSet = 1;
    bool sizingFrame = false;
    bool minimizeBox = false;
    bool maximizeBox = false;
    std::vector<ControlTemplate> controls;
};

// Dialog base units of a font: the average character width and the character height in
// pixels. A dialog unit is baseX / 4 pixels across and baseY / 8 pixels down.
struct DialogBaseUnits {
    int baseX = 0;
    int baseY = 0;
};

// Dialog units -> pixels, rounding to nearest as the dialog manager does.
int DluToPixelsX(int dlu, const DialogBaseUnits& units);
int DluToPixelsY(int dlu, const DialogBaseUnits& units);
Rect DluRectToPixels(int x, int y, int cx, int cy, const DialogBaseUnits& units);

// The character height, in points, that makes rows about `pixels` tall on a screen of
// `dpi` dots per inch: pixels * 72 / dpi, truncated (30 pixels at 96 dpi give 22). 0 when
// dpi is not positive.
int RowPixelsToPoints(int pixels, int dpi);

// Top-left corner of an icon centred in a client area, as a minimised window draws its
// icon: ((W - iw + 1) / 2, (H - ih + 1) / 2), integer division.
std::pair<int, int> CentredIconOrigin(int clientWidth, int clientHeight, int iconWidth,
                                      int iconHeight);

// Virtual-key codes of the keys the dialog's key filter is told about (digits and letters
// are their ASCII capitals).
inline constexpr int kVirtualKeyTab = 0x09;
inline constexpr int kVirtualKeyReturn = 0x0D;
inline constexpr int kVirtualKeyEscape = 0x1B;
inline constexpr int kVirtualKeySpace = 0x20;

// MulDiv: a * b / c computed in 64 bits and rounded to nearest (halves away from zero);
// -1 when c is 0.
int MulDiv(int a, int b, int c);

}  // namespace prov

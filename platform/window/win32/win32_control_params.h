#pragma once
// The pure half of the Win32 window: how a template control becomes a child window (class,
// styles, pixel rectangle), how the list's custom draw picks a row's colours and a column's
// font, and the conversions at the Win32 boundary (UTF-16, LOGFONTW, open-file filters).
// Nothing here creates a window, so the rules can be tested without a desktop.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <map>
#include <string>
#include <string_view>

#include "platform/window/font_label_style.h"
#include "platform/window/window_types.h"

namespace prov {

// UTF-8 <-> UTF-16 at the boundary: every text the station hands the window is UTF-8.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// One child window to create for a template control.
struct Win32ControlParams {
    std::wstring className;  // the window class, as ClassNameOf names it
    DWORD style = 0;
    DWORD exStyle = 0;
    Rect rect;  // client coordinates of the dialog, pixels
};
// The class, styles and rectangle of `control` for a dialog with base units `units`. Every
// kind has a class, so a control added to the template appears without further code.
Win32ControlParams ControlParamsOf(const ControlTemplate& control, const DialogBaseUnits& units);

// The dialog base units of a font from its measurements: the average width of the 52 Latin
// letters, rounded as the dialog manager does, and the character height.
DialogBaseUnits BaseUnitsFromMetrics(int alphabetWidth, int textHeight);

// What the list's NM_CUSTOMDRAW handler answers for one notification. `font` is the font
// to select into the device context (null: leave it), `paintEmptyText` asks the caller to
// draw the empty-list text once the list has painted.
struct ListDrawStep {
    LRESULT result = CDRF_DODEFAULT;
    HFONT font = nullptr;
    bool paintEmptyText = false;
};
// Fills `draw`'s colours for a cell from the row's colour (none: the list's own colours)
// and picks the column's font, else `listFont` so that a column font does not leak into
// the next cell.
ListDrawStep ListCustomDrawStep(NMLVCUSTOMDRAW& draw, const std::map<int, ColorRef>& rowColors,
                                const std::map<int, HFONT>& columnFonts, HFONT listFont,
                                int itemCount);

// LogFont <-> LOGFONTW; the face is cut to 31 UTF-16 units.
LOGFONTW ToLogFontW(const LogFont& font);
LogFont FromLogFontW(const LOGFONTW& font);
// The font a font label paints with: a positive height is the cell height, as the label
// has always given it to CreateFont.
LOGFONTW LabelLogFont(const FontLabelStyle& style);
// DrawText flags of a font label: its alignment, word wrap, no mnemonic prefix.
UINT LabelDrawFlags(const FontLabelStyle& style);

// "Desc(*.bin)|*.bin|All(*.*)|*.*||" as GetOpenFileNameW wants it: pairs of
// NUL-terminated strings and a final NUL. Empty when the filter has no entry.
std::wstring OpenFileFilter(const std::string& pipeFilter);

// MessageBoxW style for a MessageBoxFlags combination (the numbering is the platform's).
UINT MessageBoxStyle(unsigned flags);

}  // namespace prov

// The window interface has members named GetClassName and MessageBox; this code calls the
// W forms by their full names, so the A/W switch macros go.
#undef GetClassName
#undef MessageBox

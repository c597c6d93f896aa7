/*
 * Turns template controls into Win32 creation parameters and converts between the station's
 * records and Win32's: UTF-8 and UTF-16 text, LogFont and LOGFONTW, pipe-form open-file filters
 * and message-box flags. ControlParamsOf combines WS_CHILD, the per-kind styles from KindStyle and
 * the template's hidden and disabled flags. It maps the dialog-unit rectangle through the base
 * units that BaseUnitsFromMetrics derives from a font's measurements. ListCustomDrawStep decides,
 * one custom-draw stage at a time, what the list's handler returns, which font it selects and
 * whether it paints the empty-list text; no function here keeps state between calls.
 */
#include "platform/window/win32/win32_control_params.h"

#include <algorithm>

#include "platform/window/window.h"

namespace prov {

std::wstring Widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    // The first call only measures the output. If the conversion fails, n is 0 and the result is
    // empty rather than an error.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

std::string Narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    // Same two-pass measure-then-convert scheme as Widen; a failed measurement yields an empty
    // string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                            nullptr, nullptr);
    }
    return out;
}

namespace {

DWORD KindStyle(const ControlTemplate& c) {
    switch (c.kind) {
        case ControlKind::PushButton:
            return BS_PUSHBUTTON | WS_TABSTOP;
        case ControlKind::CheckBox:
            return BS_AUTOCHECKBOX | WS_TABSTOP;
        case ControlKind::Label:
            return SS_LEFT | SS_NOPREFIX;
        case ControlKind::FontLabel:
            // The label paints itself (WM_DRAWITEM) with its own font and colour.
            return SS_OWNERDRAW;
        case ControlKind::Edit:
            // A read-only edit still takes a tab stop, so its text can be selected and copied.
            return ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP | (c.readOnly ? ES_READONLY : 0);
        case ControlKind::GridList:
            // The dialog owns the row-height image list: the list must not free it.
            return LVS_REPORT | LVS_SHOWSELALWAYS | LVS_SINGLESEL | LVS_SHAREIMAGELISTS |
                   WS_TABSTOP;
        case ControlKind::TabControl:
            return WS_TABSTOP;
        case ControlKind::TreeView:
            return TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_TABSTOP;
    }
    // Reached only for a kind value outside the enumerators, which then gets no style bits of its
    // own.
    return 0;
}

}  // namespace

Win32ControlParams ControlParamsOf(const ControlTemplate& control, const DialogBaseUnits& units) {
    Win32ControlParams params;
    params.className = Widen(ClassNameOf(control.kind));
    params.style = WS_CHILD | KindStyle(control);
    if (!control.hidden) {
        // Template controls are visible unless marked hidden, so a control appears as soon as the
        // dialog is shown.
        params.style |= WS_VISIBLE;
    }
    if (control.disabled) {
        params.style |= WS_DISABLED;
    }
    if (control.kind == ControlKind::Edit || control.kind == ControlKind::GridList ||
        control.kind == ControlKind::TreeView) {
        // These three kinds get the sunken client edge; the others are drawn flat.
        params.exStyle = WS_EX_CLIENTEDGE;
    }
    params.rect = DluRectToPixels(control.x, control.y, control.cx, control.cy, units);
    return params;
}

DialogBaseUnits BaseUnitsFromMetrics(int alphabetWidth, int textHeight) {
    // Example: a 52-letter extent of 364 pixels gives 364 / 26 = 14, then (14 + 1) / 2 = 7 for the
    // horizontal unit. Both units are at least 1, so zero metrics cannot produce a zero divisor
    // later.
    return DialogBaseUnits{std::max(1, (alphabetWidth / 26 + 1) / 2), std::max(1, textHeight)};
}

ListDrawStep ListCustomDrawStep(NMLVCUSTOMDRAW& draw, const std::map<int, ColorRef>& rowColors,
                                const std::map<int, HFONT>& columnFonts, HFONT listFont,
                                int itemCount) {
    ListDrawStep step;
    switch (draw.nmcd.dwDrawStage) {
        case CDDS_PREPAINT:
            // Post-paint is requested only for an empty list, because that is the only case in
            // which there is text to paint over the list.
            step.result = CDRF_NOTIFYITEMDRAW | (itemCount == 0 ? CDRF_NOTIFYPOSTPAINT : 0);
            break;
        case CDDS_ITEMPREPAINT:
            step.result = CDRF_NOTIFYSUBITEMDRAW;
            break;
        case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
            // The list keeps what one cell set for the next cell of the row: set both
            // colours and the font for every cell.
            const auto colour = rowColors.find(static_cast<int>(draw.nmcd.dwItemSpec));
            draw.clrTextBk = colour != rowColors.end() ? colour->second : CLR_DEFAULT;
            // The text colour is reset on every cell so that it never carries over from an earlier
            // cell.
            draw.clrText = CLR_DEFAULT;
            const auto font = columnFonts.find(draw.iSubItem);
            step.font = font != columnFonts.end() ? font->second : listFont;
            // CDRF_NEWFONT is answered only when there is a font to select; with no column font
            // and no list font the list draws as it would by default.
            step.result = step.font != nullptr ? CDRF_NEWFONT : CDRF_DODEFAULT;
            break;
        }
        case CDDS_POSTPAINT:
            // Answered only at post-paint, which is requested above only when the list was empty.
            step.paintEmptyText = itemCount == 0;
            break;
        default:
            break;
    }
    return step;
}

LOGFONTW ToLogFontW(const LogFont& font) {
    LOGFONTW lf{};
    lf.lfHeight = font.height;
    // Width, weight and charset pass through unchanged, so 0 keeps the font mapper's own choice.
    lf.lfWidth = font.width;
    lf.lfWeight = font.weight;
    lf.lfItalic = font.italic ? TRUE : FALSE;
    lf.lfUnderline = font.underline ? TRUE : FALSE;
    lf.lfStrikeOut = font.strikeOut ? TRUE : FALSE;
    lf.lfCharSet = static_cast<BYTE>(font.charSet);
    lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
    lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    lf.lfQuality = DEFAULT_QUALITY;
    lf.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    const std::wstring face = Widen(font.faceName);
    const size_t n = std::min<size_t>(face.size(), LF_FACESIZE - 1);
    std::copy_n(face.begin(), n, lf.lfFaceName);
    // The terminator is written explicitly because the face may fill all 31 usable units.
    lf.lfFaceName[n] = L'\0';
    return lf;
}

LogFont FromLogFontW(const LOGFONTW& lf) {
    LogFont font;
    font.height = lf.lfHeight;
    font.width = lf.lfWidth;
    font.weight = lf.lfWeight;
    font.italic = lf.lfItalic != 0;
    font.underline = lf.lfUnderline != 0;
    font.strikeOut = lf.lfStrikeOut != 0;
    font.charSet = lf.lfCharSet;
    // wcsnlen bounds the read, so a face that fills the whole array without a terminator is not
    // read past its end.
    font.faceName = Narrow(std::wstring_view(lf.lfFaceName, wcsnlen(lf.lfFaceName, LF_FACESIZE)));
    return font;
}

LOGFONTW LabelLogFont(const FontLabelStyle& style) {
    LogFont font;
    font.height = style.m_nHeight;
    font.weight = style.Weight();
    font.italic = style.m_bItalic != 0;
    font.underline = style.m_bUnderline != 0;
    font.strikeOut = style.m_bStrikeOut != 0;
    // Labels always ask for the default charset, whatever their face is.
    font.charSet = DEFAULT_CHARSET;
    font.faceName = style.m_strFaceName;
    LOGFONTW lf = ToLogFontW(font);
    // Set after ToLogFontW, which always writes DEFAULT_QUALITY.
    lf.lfQuality = style.m_bAntialias ? ANTIALIASED_QUALITY : DEFAULT_QUALITY;
    return lf;
}

UINT LabelDrawFlags(const FontLabelStyle& style) {
    // Left, and the default, both give DT_LEFT.
    UINT align = DT_LEFT;
    switch (style.Alignment()) {
        case ColumnAlign::Center:
            align = DT_CENTER;
            break;
        case ColumnAlign::Right:
            align = DT_RIGHT;
            break;
        case ColumnAlign::Left:
            break;
    }
    return align | DT_TOP | DT_WORDBREAK | DT_NOPREFIX;
}

std::wstring OpenFileFilter(const std::string& pipeFilter) {
    std::wstring out;
    for (const FileFilter& entry : ParseFileFilter(pipeFilter)) {
        std::string patterns;
        for (const std::string& p : entry.patterns) {
            // Patterns of one entry are joined with ';', for example "*.bin" and "*.hex" become
            // "*.bin;*.hex".
            patterns += (patterns.empty() ? "" : ";") + p;
        }
        out += Widen(entry.description);
        out += L'\0';
        out += Widen(patterns);
        out += L'\0';
    }
    // The extra NUL ends the pair list. An empty filter stays empty, and the caller passes no
    // filter at all in that case.
    if (!out.empty()) {
        out += L'\0';
    }
    return out;
}

UINT MessageBoxStyle(unsigned flags) {
    // Only the button and icon bits are passed through; every other bit of `flags` is dropped.
    return (flags & kMbButtonsMask) | (flags & kMbIconMask);
}

}  // namespace prov

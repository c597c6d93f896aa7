/*
 * Applies a SetTextFont call to the label's members and reads back the alignment it chose;
 * Alignment tests the flags in the same order, centre before right, so it always reports the one
 * SetTextFont left set.
 */
#include "platform/window/font_label_style.h"

namespace prov {

void FontLabelStyle::SetTextFont(const std::string& face, int height, ColorRef color,
                                 uint8_t style) {
    m_strFaceName = face;
    m_nHeight = height;
    m_crText = color;
    if (style & kFsBold) {
        m_bBold = 1;
    }
    if (style & kFsItalic) {
        m_bItalic = 1;
    }
    if (style & kFsUnderline) {
        m_bUnderline = 1;
    }
    if (style & kFsStrikeOut) {
        m_bStrikeOut = 1;
    }
    if (style & kFsAntialias) {
        m_bAntialias = 1;
    }
    // All three flags are cleared before one is set: style 0xA0 (centre and right) ends centred,
    // and a style with neither bit ends left.
    m_bAlignCenter = 0;
    m_bAlignLeft = 0;
    m_bAlignRight = 0;
    if (style & kFsAlignCenter) {
        m_bAlignCenter = 1;
    } else if (style & kFsAlignRight) {
        m_bAlignRight = 1;
    } else {
        m_bAlignLeft = 1;
    }
}

ColumnAlign FontLabelStyle::Alignment() const {
    if (m_bAlignCenter) {
        return ColumnAlign::Center;
    }
    if (m_bAlignRight) {
        return ColumnAlign::Right;
    }
    return ColumnAlign::Left;
}

}  // namespace prov

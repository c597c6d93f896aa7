#pragma once
// The state of a font label (CFontStatic) without any drawing: its members, their initial
// values and the SetTextFont rule. The Qt label paints from it; the recording fake keeps
// one per label so tests can see what the station asked for.
#include <cstdint>
#include <string>

#include "platform/window/window_types.h"

namespace prov {

// Style bits of SetTextFont.
enum FontLabelStyleBits : uint8_t {
    kFsBold = 0x01,
    kFsItalic = 0x02,
    kFsUnderline = 0x04,
    kFsStrikeOut = 0x08,
    kFsAntialias = 0x10,
    kFsAlignCenter = 0x20,
    kFsAlignRight = 0x80,  // when kFsAlignCenter is clear
};

struct FontLabelStyle {
    uint8_t m_bBold = 0;
    uint8_t m_bItalic = 0;
    uint8_t m_bUnderline = 0;
    uint8_t m_bStrikeOut = 0;
    uint8_t m_bAntialias = 0;
    uint8_t m_bAlignCenter = 0;
    uint8_t m_bAlignLeft = 1;
    uint8_t m_bAlignRight = 0;
    std::string m_strFaceName = "MS Sans Serif";
    ColorRef m_crText = 0;
    int m_nHeight = 8;

    // Face, height and colour replace the old ones; each set font bit sets its flag and a
    // clear bit leaves it (attributes accumulate over calls); exactly one alignment is
    // set afterwards: centre (0x20), else right (0x80), else left.
    void SetTextFont(const std::string& face, int height, ColorRef color, uint8_t style);

    // Weight of the font made for painting: 900 when bold, else 400.
    int Weight() const { return m_bBold ? 900 : 400; }
    // The alignment that is set.
    ColumnAlign Alignment() const;
    friend bool operator==(const FontLabelStyle&, const FontLabelStyle&) = default;
};

}  // namespace prov

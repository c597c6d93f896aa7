/*
 * Gives the window layer's plain helpers: class names for control kinds, integer scaling with
 * rounding, dialog-unit and point conversions, icon centring and splitting file filters in pipe
 * form. The dialog-unit conversions go through MulDiv, so they round to nearest and give -1 on
 * overflow.
 */
#include "platform/window/window_types.h"

#include <cstdint>

#include "platform/window/window.h"

namespace prov {

const char* ClassNameOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
        case ControlKind::CheckBox:
            return "Button";
        case ControlKind::Label:
        case ControlKind::FontLabel:
            return "Static";
        case ControlKind::GridList:
            return "SysListView32";
        case ControlKind::TabControl:
            return "SysTabControl32";
        case ControlKind::TreeView:
            return "SysTreeView32";
        case ControlKind::Edit:
            return "Edit";
    }
    // A value outside the listed kinds falls through to Edit.
    return "Edit";
}

int MulDiv(int a, int b, int c) {
    if (c == 0) {
        return -1;
    }
    int64_t num = static_cast<int64_t>(a) * b;
    int64_t den = c;
    // Moves a negative divisor's sign into the numerator, so rounding below sees a positive den.
    if (den < 0) {
        num = -num;
        den = -den;
    }
    int64_t half = den / 2;
    // Halves round away from zero: MulDiv(5, 6, 4) is (30 + 2) / 4 = 8 for 7.5, and MulDiv(-5, 6,
    // 4) is -8.
    int64_t q = num >= 0 ? (num + half) / den : -((-num + half) / den);
    if (q > INT32_MAX || q < INT32_MIN) {
        return -1;
    }
    return static_cast<int>(q);
}

std::pair<int, int> CentredIconOrigin(int clientWidth, int clientHeight, int iconWidth,
                                      int iconHeight) {
    // The +1 rounds an odd leftover up: a client 33 wide with a 32-wide icon gives (1 + 1) / 2 =
    // 1.
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

int RowPixelsToPoints(int pixels, int dpi) {
    if (dpi <= 0) {
        return 0;
    }
    return static_cast<int>(static_cast<int64_t>(pixels) * 72 / dpi);
}

int DluToPixelsX(int dlu, const DialogBaseUnits& units) {
    return MulDiv(dlu, units.baseX, 4);
}
int DluToPixelsY(int dlu, const DialogBaseUnits& units) {
    return MulDiv(dlu, units.baseY, 8);
}

Rect DluRectToPixels(int x, int y, int cx, int cy, const DialogBaseUnits& units) {
    Rect r;
    r.left = DluToPixelsX(x, units);
    r.top = DluToPixelsY(y, units);
    // The far edge is converted from x + cx rather than from the width, so two controls sharing an
    // edge in dialog units share it in pixels.
    r.right = DluToPixelsX(x + cx, units);
    r.bottom = DluToPixelsY(y + cy, units);
    return r;
}

std::vector<FileFilter> ParseFileFilter(const std::string& filter) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : filter) {
        if (ch == '|') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) {
        parts.push_back(cur);
    }
    std::vector<FileFilter> out;
    // Parts pair up as description and patterns. "Desc(*.bin)|*.bin|All(*.*)|*.*||" splits into
    // Desc, *.bin, All, *.*, "", which gives two entries. The unpaired empty part is skipped by
    // the bound.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty() && parts[i + 1].empty()) {
            break;  // the "||" end mark
        }
        FileFilter f;
        f.description = parts[i];
        std::string pat;
        // The added ';' flushes the last pattern. Spaces are trimmed and blank patterns dropped,
        // so " *.a ; ;*.b" yields *.a and *.b.
        for (char ch : parts[i + 1] + ";") {
            if (ch == ';') {
                size_t b = pat.find_first_not_of(' ');
                size_t e = pat.find_last_not_of(' ');
                if (b != std::string::npos) {
                    f.patterns.push_back(pat.substr(b, e - b + 1));
                }
                pat.clear();
            } else {
                pat += ch;
            }
        }
        if (!f.patterns.empty()) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

}  // namespace prov

#pragma once
// Conversions between the station's plain font and colour records and Qt's.
#include <QColor>
#include <QFont>

#include "platform/window/window_types.h"

namespace prov {

// A logical font as a QFont: face, pixel height (|height|; 0 keeps the default size),
// average character width (|width|, by stretching the face; 0 keeps its own), weight
// (400 normal .. 900 heavy), italic, underline, strike-out.
QFont QFontFromLogFont(const LogFont& font);
// The reverse; the height comes back negative (a character height in pixels).
LogFont LogFontFromQFont(const QFont& font);
inline QColor QColorFromColorRef(ColorRef c) {
    return QColor(RedOf(c), GreenOf(c), BlueOf(c));
}
inline ColorRef ColorRefFromQColor(const QColor& c) {
    return Rgb(c.red(), c.green(), c.blue());
}

}  // namespace prov

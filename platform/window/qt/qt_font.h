#pragma once
// Conversions between the station's plain font and colour records and Qt's.
#include <QColor>
#include <QFont>
#include <QStringList>
#include <string>
#include <vector>

#include "platform/window/window_types.h"

namespace prov {

// A logical font as a QFont: face, pixel height (|height|; 0 keeps the default size),
// average character width (|width|, by stretching the face; 0 keeps its own), weight
// (400 normal .. 900 heavy), italic, underline, strike-out.
QFont QFontFromLogFont(const LogFont& font);
// The faces of `wanted` that are installed, in `wanted`'s order; `installed` is the font
// database's family list (compared without regard to case, as font matching does). When
// none is installed `wanted` comes back whole, so the toolkit's own fallback picks the face
// as it would for the full list.
QStringList InstalledFamilies(const QStringList& wanted, const QStringList& installed);
// InstalledFamilies against this machine's font database. Resolved once per distinct list
// and kept: a face that is not installed costs a font-configuration match on every font
// look-up that names it, and the dialog's controls all name the same list.
const QStringList& ResolvedFamilies(const QStringList& wanted);
// Faces that stand in for `face` where it is not installed: from now on every font made
// here that names `face` asks for the first of `face` and `standIns` that is installed (as
// ResolvedFamilies gives it, resolved here once: needs the application's font database). The window
// registers its dialog face, so the list and the counters that name that face show the same
// stand-in as the dialog, and no look-up pays for a face that is not there.
void SetFaceStandIns(const std::string& face, const std::vector<std::string>& standIns);
// The families a font naming `face` asks for: its stand-ins resolved when it has them,
// else `face` alone.
QStringList FamiliesFor(const std::string& face);
// The reverse; the height comes back negative (a character height in pixels).
LogFont LogFontFromQFont(const QFont& font);
inline QColor QColorFromColorRef(ColorRef c) {
    return QColor(RedOf(c), GreenOf(c), BlueOf(c));
}
inline ColorRef ColorRefFromQColor(const QColor& c) {
    return Rgb(c.red(), c.green(), c.blue());
}

}  // namespace prov

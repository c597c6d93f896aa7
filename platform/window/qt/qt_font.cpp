#include "platform/window/qt/qt_font.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace prov {

namespace {

std::mutex g_standInLock;
// Guarded by g_standInLock. A second registration of the same face replaces the first.
std::map<std::string, QStringList> g_standIns;  // face -> the families it resolved to

}  // namespace

void SetFaceStandIns(const std::string& face, const std::vector<std::string>& standIns) {
    QStringList wanted{QString::fromStdString(face)};
    for (const std::string& f : standIns) {
        wanted << QString::fromStdString(f);
    }
    // ResolvedFamilies takes its own lock, so the font database is queried before g_standInLock is
    // held. The stored list is a copy.
    const QStringList& resolved = ResolvedFamilies(wanted);
    std::lock_guard<std::mutex> hold(g_standInLock);
    g_standIns[face] = resolved;
}

QStringList FamiliesFor(const std::string& face) {
    std::lock_guard<std::mutex> hold(g_standInLock);
    auto it = g_standIns.find(face);
    // Returns a copy made under the lock. An unregistered face comes back as a list of itself
    // alone.
    return it != g_standIns.end() ? it->second : QStringList{QString::fromStdString(face)};
}

QFont QFontFromLogFont(const LogFont& font) {
    QFont f;
    if (!font.faceName.empty()) {
        f.setFamilies(FamiliesFor(font.faceName));
    }
    if (font.height != 0) {
        // A negative height (a character height) and a positive one give the same pixel size here.
        f.setPixelSize(std::abs(font.height));
    }
    if (font.weight > 0) {
        // Out-of-range weights are pinned, for example 1000 becomes 900 and 50 becomes 100.
        f.setWeight(static_cast<QFont::Weight>(std::clamp(font.weight, 100, 900)));
    }
    f.setItalic(font.italic);
    f.setUnderline(font.underline);
    f.setStrikeOut(font.strikeOut);
    if (font.width != 0) {
        // A logical font's width is its average character width: stretch the face so its
        // average comes out at that width.
        const int natural = QFontMetrics(f).averageCharWidth();
        if (natural > 0) {
            // The ratio is rounded to the nearest percent. For example, a width of 8 against a
            // natural average of 7 gives (800 + 3) / 7 = 114, so the face is stretched to 114%.
            const int stretch = (std::abs(font.width) * 100 + natural / 2) / natural;
            f.setStretch(std::clamp(stretch, 1, 4000));
        }
    }
    return f;
}

QStringList InstalledFamilies(const QStringList& wanted, const QStringList& installed) {
    QStringList found;
    for (const QString& face : wanted) {
        // The match ignores case, and the first spelling in `wanted` wins, so duplicates that
        // differ only in case are kept once.
        if (installed.contains(face, Qt::CaseInsensitive) &&
            !found.contains(face, Qt::CaseInsensitive)) {
            found << face;
        }
    }
    return found.isEmpty() ? wanted : found;
}

const QStringList& ResolvedFamilies(const QStringList& wanted) {
    static std::mutex lock;
    static std::map<QStringList, QStringList> resolved;
    std::lock_guard<std::mutex> hold(lock);
    auto it = resolved.find(wanted);
    if (it == resolved.end()) {
        // The database is asked only on the first request for a given list. Later calls return the
        // stored list, whose reference stays valid because map nodes do not move.
        it = resolved.emplace(wanted, InstalledFamilies(wanted, QFontDatabase::families())).first;
    }
    return it->second;
}

LogFont LogFontFromQFont(const QFont& font) {
    LogFont lf;
    QStringList families = font.families();
    lf.faceName = (families.isEmpty() ? font.family() : families.front()).toStdString();
    int px = font.pixelSize();
    // A font sized in points reports no pixel size, so the size is taken from the font the system
    // actually matched.
    if (px <= 0) {
        px = QFontInfo(font).pixelSize();
    }
    lf.height = -px;
    lf.weight = static_cast<int>(font.weight());
    lf.italic = font.italic();
    lf.underline = font.underline();
    lf.strikeOut = font.strikeOut();
    return lf;
}

}  // namespace prov

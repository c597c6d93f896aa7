#pragma once
// Text helpers. Text inside the program is UTF-8 in std::string; files the station reads
// and writes (config.ini, language files, logs) are UTF-16LE, and length limits that
// count "units" count UTF-16 code units.

#include <cstdint>
#include <string>
#include <string_view>

namespace prov {

// UTF-8 -> UTF-16. Malformed sequences become U+FFFD, one per bad byte; never throws.
std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD; never throws.
std::string Utf16ToUtf8(std::u16string_view utf16);
// Number of UTF-16 code units that `utf8` converts to.
size_t Utf16Length(std::string_view utf8);
// The longest prefix of `utf8` that fits in `maxUnits` UTF-16 units, never splitting a
// character.
std::string TruncateUtf16(std::string_view utf8, size_t maxUnits);

// UTF-16LE bytes (odd last byte dropped, no BOM handling) <-> UTF-16 units.
std::u16string Utf16LeBytesToUnits(std::string_view bytes);
std::string UnitsToUtf16LeBytes(std::u16string_view units);

// Case-insensitive comparison of ASCII letters (A-Z equals a-z); other bytes compare as
// unsigned. Returns <0, 0, >0.
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Strict weak ordering for std::map keys matched without regard to ASCII case.
struct LessNoCase {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return CompareNoCase(a, b) < 0;
    }
};

// printf into a std::string.
std::string StrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace prov

/*
 * Converts text between UTF-8, UTF-16 code units and UTF-16LE byte strings, measures and cuts
 * UTF-8 by its UTF-16 length, compares ASCII without regard to case, and formats printf-style.
 * Every UTF-8 reader goes through DecodeUtf8, which consumes at least one byte per call. So each
 * loop over the input ends, and a malformed byte counts as one U+FFFD in Utf8ToUtf16, Utf16Length
 * and TruncateUtf16 alike, keeping their lengths in agreement. AppendUtf8 is the only encoder,
 * used by Utf16ToUtf8.
 */
#include "support/text.h"

#include <cstdarg>
#include <cstdio>

namespace prov {
namespace {

// Lies below 0x10000, so it takes one UTF-16 unit wherever lengths are counted.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing `i`. Malformed input yields U+FFFD and moves
// on by one byte, so every byte is consumed exactly once.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte chooses the sequence length, its payload bits and the smallest value that
    // length may carry. For E2 82 AC: len 3, cp 0x2, then 0x82, then 0x20AC.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of input consumes only its lead byte. Each continuation byte
    // after it then fails the lead-byte tests and becomes its own U+FFFD.
    if (i + len > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below min 0x80), values beyond Unicode and surrogate
    // halves, so UTF-8 input never yields a lone surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Only A-Z are folded; bytes of 0x80 and above stay as they are, so non-ASCII letters compare byte
// for byte.
unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // No UTF-8 sequence yields more units than it has bytes (4 bytes give 2 units), so this
    // reserve is always enough.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = DecodeUtf8(utf8, i);
        // Splits into a surrogate pair. U+1F600 less 0x10000 is 0xF600; 0xD800 + 0x3D gives 0xD83D
        // and 0xDC00 + 0x200 gives 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size() + utf16.size() / 2);
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t u = utf16[i];
        // A high surrogate combines only with a low one right after it. A high one at the end or
        // before another unit, and any stray low one, reach the replacement branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

size_t Utf16Length(std::string_view utf8) {
    size_t units = 0;
    for (size_t i = 0; i < utf8.size();) {
        units += DecodeUtf8(utf8, i) >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::string TruncateUtf16(std::string_view utf8, size_t maxUnits) {
    size_t units = 0;
    size_t i = 0;
    while (i < utf8.size()) {
        // Decodes into a copy, so `i` stays at the start of a character that does not fit. For "a"
        // plus U+1F600 and maxUnits 2: 1 + 2 > 2, so the result is "a".
        size_t next = i;
        size_t add = DecodeUtf8(utf8, next) >= 0x10000 ? 2 : 1;
        if (units + add > maxUnits) {
            break;
        }
        units += add;
        i = next;
    }
    return std::string(utf8.substr(0, i));
}

std::u16string Utf16LeBytesToUnits(std::string_view bytes) {
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                       (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
    }
    return out;
}

std::string UnitsToUtf16LeBytes(std::u16string_view units) {
    std::string out(units.size() * 2, '\0');
    for (size_t k = 0; k < units.size(); ++k) {
        out[2 * k] = static_cast<char>(units[k] & 0xFF);
        out[2 * k + 1] = static_cast<char>(units[k] >> 8);
    }
    return out;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    // When the common prefix matches, the shorter string sorts first: "ab" < "ABC".
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = FoldAscii(static_cast<unsigned char>(a[i]));
        unsigned char cb = FoldAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The size check first means strings of different lengths are never scanned.
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::string StrPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // With a null buffer, vsnprintf only returns the length needed. It uses the copy because the
    // first call consumes the argument list and the second still needs `args`.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A result of zero (empty output) or negative (format error) returns an empty string.
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        // size + 1 lets the terminating NUL land on the string's own trailing null.
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    }
    va_end(args);
    return out;
}

}  // namespace prov

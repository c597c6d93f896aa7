/*
 * Converts any byte string to valid UTF-8 and back. ToJournalText copies each complete valid UTF-8
 * sequence and writes any other byte as a four-character \xNN escape. That includes NUL and any
 * backslash that begins a \xNN-shaped run. FromJournalText turns every such escape back into its
 * byte and copies everything else. Both sides use LooksLikeEscape, which is what makes the round
 * trip exact.
 */
#include "journal/utf8_text.h"

#include <cstdint>

namespace prov::journal {
namespace {

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
    // Letters are folded to lower case by setting bit 0x20, so 'B' and 'b' both give 11.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool LooksLikeEscape(const std::string& s, size_t i) {
    return i + 3 < s.size() && s[i] == '\\' && s[i + 1] == 'x' && IsHex(s[i + 2]) &&
           IsHex(s[i + 3]);
}

// Length of the valid UTF-8 sequence at `i` (shortest form, no surrogates, at most
// U+10FFFF), or 0.
size_t Utf8Length(const std::string& s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    size_t n;
    uint32_t cp;
    // Below 0x80 is a single byte. Lead bytes C0 and C1 could only start overlong two-byte forms,
    // and anything past F4 goes beyond U+10FFFF, so both give 0.
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points past U+10FFFF and surrogates. For
    // example, ED A0 80 decodes to 0xD800 and yields 0.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

void AppendEscape(std::string& out, uint8_t b) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

}  // namespace

std::string ToJournalText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = bytes[i] == '\0' ? 0 : Utf8Length(bytes, i);
        // A literal backslash followed by x and two hex digits is escaped as \x5C. So the
        // four-character text \x41 becomes \x5Cx41 and reads back as itself rather than as one
        // byte.
        if (n == 0 || LooksLikeEscape(bytes, i)) {
            AppendEscape(out, static_cast<uint8_t>(bytes[i]));
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

std::string FromJournalText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (LooksLikeEscape(text, i)) {
            out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace prov::journal

/*
 * Decodes the fixed 1052-byte permanent attributes layout into an AttrIdentity for display.
 * ReadAttrIdentity checks the size, pulls out the little-endian version and the big-endian key
 * size, and turns the product id and a SHA-256 of the key field into lower-case hex. It also
 * collects warnings for an unexpected version or a key size that cannot fit. Describe and
 * WindowLine then format that result; WindowLine reorders it and reuses Describe only for the
 * invalid case.
 */
#include "app/core/attr_identity.h"

#include "app/core/attribute_file.h"
#include "keydb/sha256.h"

namespace prov {
namespace {

uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t LittleEndian32(const unsigned char* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Two digits per byte, high nibble first, so a byte 0x3a gives "3a".
std::string Hex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0f];
    }
    return out;
}

// The declared key fits when its modulus and R^2 (key_num_bits each) follow the header
// inside the key field; a size of 0 or one that is not whole bytes never fits.
bool KeySizeFits(uint32_t bits) {
    if (bits == 0 || bits % 8 != 0) {
        return false;
    }
    // The size is widened to 64 bits before doubling, so a huge declared size cannot wrap.
    // Example: 4096 bits needs 8 + 2 * 512 = 1032 bytes and fits; 4104 bits needs 1034 and does
    // not.
    const uint64_t needed = kAttrKeyHeaderSize + 2 * (uint64_t{bits} / 8);
    return needed <= kAttrPublicKeySize;
}

}  // namespace

std::string AttrIdentity::Describe() const {
    if (!valid) {
        return "not a permanent attributes file";
    }
    std::string text = "product " + productId + "  key SHA-256 " + keyFingerprint;
    if (!warning.empty()) {
        text += "  WARNING: " + warning;
    }
    return text;
}

std::string AttrIdentity::WindowLine() const {
    std::string text = valid && !warning.empty() ? "WARNING: " + warning + "  " : "";
    text += valid ? "product " + productId + "  key SHA-256 " + keyFingerprint : Describe();
    std::string line;
    for (char c : text) {
        line += c == ' ' ? std::string("\xc2\xa0") : std::string(1, c);
    }
    return line;
}

AttrIdentity ReadAttrIdentity(const unsigned char* data, size_t size) {
    AttrIdentity identity;
    // Anything but exactly 1052 bytes, including a null pointer, yields the default identity with
    // valid false and every field empty.
    if (data == nullptr || size != kPermAttrSize) {
        return identity;
    }
    static_assert(kAttrVersionSize + kAttrPublicKeySize + kAttrProductIdSize == kPermAttrSize);
    const unsigned char* key = data + kAttrVersionSize;
    identity.valid = true;
    identity.version = LittleEndian32(data);
    identity.keyBits = BigEndian32(key);
    // The product id follows the key field at offset 4 + 1032 = 1036. The fingerprint covers only
    // the key field, not the version or the product id.
    identity.productId = Hex(key + kAttrPublicKeySize, kAttrProductIdSize);
    Sha256Digest digest = Sha256::Digest(key, kAttrPublicKeySize);
    identity.keyFingerprint = Hex(digest.data(), digest.size());
    if (identity.version != kAttrFormatVersion) {
        identity.warning = "format version " + std::to_string(identity.version) + ", expected " +
                           std::to_string(kAttrFormatVersion);
    }
    if (!KeySizeFits(identity.keyBits)) {
        // A key size warning is joined to a version warning with "; ", so both problems show in
        // one text.
        identity.warning += (identity.warning.empty() ? "" : "; ") + std::string("key size ") +
                            std::to_string(identity.keyBits) + " bits does not fit the key field";
    }
    return identity;
}

}  // namespace prov

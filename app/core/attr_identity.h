#pragma once
// What a permanent attributes file (1052 bytes) says about itself: its format version,
// the product root public key and the product id. The station shows these beside the
// path so an operator sees which product a file is for before Start; it never changes
// what it sends. Layout: version (4 bytes, little-endian), the public key (1032 bytes:
// big-endian key_num_bits and n0inv, then the modulus and R^2 of key_num_bits each),
// product id (16 bytes).

#include <cstddef>
#include <cstdint>
#include <string>

namespace prov {

inline constexpr size_t kAttrVersionSize = 4;
inline constexpr size_t kAttrPublicKeySize = 1032;
inline constexpr size_t kAttrProductIdSize = 16;
inline constexpr size_t kAttrKeyHeaderSize = 8;  // key_num_bits, n0inv
inline constexpr uint32_t kAttrFormatVersion = 1;

struct AttrIdentity {
    bool valid = false;  // false: not 1052 bytes, nothing below is set
    uint32_t version = 0;
    uint32_t keyBits = 0;        // the key's declared size
    std::string productId;       // 32 lower-case hex digits
    std::string keyFingerprint;  // SHA-256 of the 1032 public key bytes, lower-case hex
    std::string warning;         // empty when the version and key size are as expected

    // "product <id>  key SHA-256 <fingerprint>" plus the warning, for a label or a header.
    std::string Describe() const;
    // The same for the window's one-line label: the warning first (it must not be the part
    // a narrow window cuts off) and non-breaking spaces, so the line is cut at the right
    // edge rather than wrapped under the label's bottom.
    std::string WindowLine() const;
};

// Reads the identity of a permanent attributes file's contents.
AttrIdentity ReadAttrIdentity(const unsigned char* data, size_t size);

}  // namespace prov

/*
 * Tests ReadAttrIdentity on synthetic permanent-attributes files built by AttrFile. A good file
 * yields version, key size, product id and key fingerprint with no warning. A table of cases shows
 * which version and key-size values add a warning, while the identity is still read. Any length
 * other than kPermAttrSize, or a null pointer, gives an invalid identity.
 */
#include "app/core/attr_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/core/attribute_file.h"
#include "tests/support/case_name.h"

namespace prov {
namespace {

// A 1052-byte file: version (little-endian), key_num_bits and n0inv (big-endian), key
// bytes 0, 1, 2, ... and a product id 0xa0 .. 0xaf.
std::vector<unsigned char> AttrFile(uint32_t version, uint32_t keyBits) {
    // The public-key field starts at offset 4. Its first eight bytes are key_num_bits and n0inv,
    // the key bytes follow them, and the product id comes right after the field.
    std::vector<unsigned char> file(kPermAttrSize);
    for (int i = 0; i < 4; ++i) {
        file[static_cast<size_t>(i)] = static_cast<unsigned char>(version >> (8 * i));
        // Big-endian: i = 0 takes the top byte, so 4096 (0x1000) is written 00 00 10 00.
        file[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(keyBits >> (24 - 8 * i));
    }
    const unsigned char n0inv[4] = {0xde, 0xad, 0xbe, 0xef};
    std::copy(n0inv, n0inv + 4, file.begin() + 8);
    for (size_t i = 8; i < kAttrPublicKeySize; ++i) {
        // The cast wraps, so the key bytes run 0..255 and start again at 0.
        file[4 + i] = static_cast<unsigned char>(i - 8);
    }
    for (size_t i = 0; i < kAttrProductIdSize; ++i) {
        file[4 + kAttrPublicKeySize + i] = static_cast<unsigned char>(0xa0 + i);
    }
    return file;
}

TEST(AttrIdentity, ReadsProductIdAndFingerprintOfTheKeyBytes) {
    std::vector<unsigned char> file = AttrFile(1, 4096);
    AttrIdentity identity = ReadAttrIdentity(file.data(), file.size());
    ASSERT_TRUE(identity.valid);
    EXPECT_EQ(identity.version, 1u);
    EXPECT_EQ(identity.keyBits, 4096u);
    EXPECT_EQ(identity.productId, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // sha256 of the 1032 key bytes, computed apart from the station's code.
    EXPECT_EQ(identity.keyFingerprint,
              "a14e958c0ed3b0c9617dd8c60938d8afb356ae1ea7cde5f113aad40cdff41cc1");
    EXPECT_EQ(identity.warning, "");
    EXPECT_NE(identity.Describe().find("product a0a1"), std::string::npos);
}

struct WarningCase {
    const char* name;
    uint32_t version;
    uint32_t keyBits;
    bool warns;
};
// Lets gtest show a case by its name instead of its raw bytes.
void PrintTo(const WarningCase& c, std::ostream* os) {
    *os << c.name;
}

// 2048 bits is 256 bytes. 0x01000000 is written little-endian, so it is read back as that value,
// not as 1. 4095 bits is not a whole number of bytes. 0xfffffff8 doubled exceeds 32 bits.
const WarningCase kWarningCases[] = {
    {"version 1, 4096-bit key", 1, 4096, false},
    {"version 1, 2048-bit key (fits, shorter)", 1, 2048, false},
    {"version 0", 0, 4096, true},
    {"version 2", 2, 4096, true},
    {"version byte order reversed", 0x01000000, 4096, true},
    {"key larger than its field", 1, 4104, true},
    {"key size zero", 1, 0, true},
    {"key size not whole bytes", 1, 4095, true},
    {"key size overflowing when doubled", 1, 0xfffffff8u, true},
};

class AttrIdentityWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(AttrIdentityWarning, WarnsOnlyOnAnUnexpectedVersionOrKeySize) {
    const WarningCase& c = GetParam();
    std::vector<unsigned char> file = AttrFile(c.version, c.keyBits);
    AttrIdentity identity = ReadAttrIdentity(file.data(), file.size());
    ASSERT_TRUE(identity.valid);
    // The warning text is printed when the expectation fails, to show which check fired.
    EXPECT_EQ(!identity.warning.empty(), c.warns) << identity.warning;
    // Describe carries "WARNING" exactly when a warning was set.
    EXPECT_EQ(identity.Describe().find("WARNING") != std::string::npos, c.warns);
    // The identity is still read: the file is sent as it is.
    EXPECT_EQ(identity.productId.size(), 32u);
}

INSTANTIATE_TEST_SUITE_P(Files, AttrIdentityWarning, ::testing::ValuesIn(kWarningCases),
                         prov::test::NameOfCase());

TEST(AttrIdentity, AnythingButTheExactSizeIsNotAnAttributesFile) {
    std::vector<unsigned char> file = AttrFile(1, 4096);
    // One byte short, then one byte long (push_back after the first check), then a null pointer:
    // all invalid.
    EXPECT_FALSE(ReadAttrIdentity(file.data(), file.size() - 1).valid);
    file.push_back(0);
    EXPECT_FALSE(ReadAttrIdentity(file.data(), file.size()).valid);
    EXPECT_FALSE(ReadAttrIdentity(nullptr, kPermAttrSize).valid);
}

}  // namespace
}  // namespace prov

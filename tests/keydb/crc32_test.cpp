/*
 * Checks CalcCrc32 two ways: against fixed check values for known strings, and against a
 * bit-at-a-time reference run on seeded random buffers, so the table form must give the same CRC
 * as its definition at every tested length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "keydb/crc32.h"

namespace {

// Check values given with the key database format's CRC definition.
struct CrcCase {
    const char* text;
    uint32_t crc;
};
constexpr CrcCase kCheckValues[] = {
    {"123456789", 0x889A9615},
    {"abc", 0x3A06543E},
    {"", 0},
};

TEST(CalcCrc32Test, MatchesTheFormatsCheckValues) {
    for (const auto& c : kCheckValues) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CalcCrc32(reinterpret_cast<const uint8_t*>(c.text),
                            static_cast<uint32_t>(std::strlen(c.text))),
                  c.crc)
            << c.text;
    }
    // A null pointer with zero length is expected to give 0 rather than be read.
    EXPECT_EQ(CalcCrc32(nullptr, 0), 0u);
}

// Bit-at-a-time form of the same CRC, straight from its definition.
uint32_t BitwiseCrc(const std::vector<uint8_t>& data) {
    uint32_t crc = 0;
    for (uint8_t byte : data) {
        // Each byte enters at the top of the register and bits leave from the top, starting from
        // zero with no final inversion.
        crc ^= uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C10DB7u : crc << 1;
        }
    }
    return crc;
}

TEST(CalcCrc32Test, TableFormEqualsBitwiseDefinitionOnRandomData) {
    // A fixed seed makes the 50 buffers the same on every run; lengths run from 0 to 299, so the
    // empty buffer can come up too.
    std::mt19937 rng(4711);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> data(rng() % 300);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        EXPECT_EQ(CalcCrc32(data.data(), static_cast<uint32_t>(data.size())), BitwiseCrc(data))
            << "length " << data.size();
    }
}

}  // namespace

/*
 * Computes the key database's header CRC one byte at a time, using a 256-entry table that is built
 * at compile time.
 */
#include "keydb/crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C10DB7;

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t CalcCrc32(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // The register's top byte, XORed with the next input byte, picks the table entry. A length
        // of 0 returns the initial 0 untouched.
        crc = (crc << 8) ^ kTable[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

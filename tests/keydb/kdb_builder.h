#pragma once
// Builds small key database files in memory for the tests: a header with every field
// settable, its CRC and data digest computed unless a test asks for a wrong one.

#include <cstdint>
#include <string>

#include "keydb/crc32.h"
#include "keydb/key_file.h"
#include "keydb/sha256.h"

namespace prov::test {

struct KdbLayout {
    uint16_t headerSize = 74;
    bool totalSizeFlag = false;
    uint16_t year = 2021;
    uint8_t month = 3, day = 9, hour = 7, minute = 5, second = 4;
    uint32_t keyCount = 3;
    uint32_t unusedCount = 2;
    uint32_t size = 100;  // S, 24 bits
    // Data region length; by default what the size rule asks for.
    int64_t dataLength = -1;
};

inline void PutLe(std::string& bytes, size_t offset, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[offset + i] = static_cast<char>(value >> (8 * i));
    }
}

// Recomputes the header CRC after a test changed header bytes.
inline void ResealHeader(std::string& bytes) {
    const uint32_t headerSize = static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5])
                                                                     << 8;
    PutLe(bytes, headerSize - 4,
          CalcCrc32(reinterpret_cast<const uint8_t*>(bytes.data()), headerSize - 4), 4);
}

// A file that passes every check for `layout` (with the default dataLength).
inline std::string BuildKdb(const KdbLayout& layout) {
    const uint64_t dataLength = layout.dataLength >= 0 ? static_cast<uint64_t>(layout.dataLength)
                                : layout.totalSizeFlag ? layout.size
                                                       : uint64_t{layout.keyCount} * layout.size;
    std::string bytes(layout.headerSize + dataLength, '\0');
    bytes.replace(0, 4, "KBOX");
    PutLe(bytes, CKeyFile::kOffHeaderSize, layout.headerSize, 2);
    PutLe(bytes, CKeyFile::kOffFlagsSecond,
          (layout.second & 0x7F) | (layout.totalSizeFlag ? 0x80 : 0), 1);
    PutLe(bytes, CKeyFile::kOffMinute, layout.minute, 1);
    PutLe(bytes, CKeyFile::kOffHour, layout.hour, 1);
    PutLe(bytes, CKeyFile::kOffSizeHigh, layout.size >> 16, 1);
    PutLe(bytes, CKeyFile::kOffDay, layout.day, 1);
    PutLe(bytes, CKeyFile::kOffMonth, layout.month, 1);
    PutLe(bytes, CKeyFile::kOffYear, layout.year, 2);
    PutLe(bytes, CKeyFile::kOffKeyCount, layout.keyCount, 4);
    PutLe(bytes, CKeyFile::kOffUnusedCount, layout.unusedCount, 4);
    PutLe(bytes, CKeyFile::kOffSizeLow, layout.size & 0xFFFF, 2);
    for (size_t i = 56; i + 4 < layout.headerSize; ++i) {
        bytes[i] = static_cast<char>(0xA0 + i);  // uninterpreted header bytes
    }
    for (uint64_t i = 0; i < dataLength; ++i) {
        bytes[layout.headerSize + i] = static_cast<char>(i * 7 + 1);
    }
    const auto digest = Sha256::Digest(bytes.data() + layout.headerSize, dataLength);
    bytes.replace(CKeyFile::kOffDataHash, digest.size(),
                  reinterpret_cast<const char*>(digest.data()), digest.size());
    ResealHeader(bytes);
    return bytes;
}

}  // namespace prov::test

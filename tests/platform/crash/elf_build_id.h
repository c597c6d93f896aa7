#pragma once
// The GNU build-id of an ELF file on disk, read from its note segments: what a debugger
// compares a dump's module record against.

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace prov::test {

// Lower-case hex; empty when the file is not a 64-bit ELF file with a build-id.
inline std::string FileBuildId(const std::string& path) {
    const std::string elf = TempDir::Read(path);
    auto field = [&elf](std::uint64_t at, std::size_t size) {
        std::uint64_t v = 0;
        if (at + size <= elf.size()) {
            std::memcpy(&v, elf.data() + at, size);
        }
        return v;
    };
    if (elf.size() < 64 || elf.compare(0, 4,
                                       "\x7F"
                                       "ELF") != 0) {
        return "";
    }
    std::uint64_t phoff = field(32, 8);
    std::uint64_t phnum = field(56, 2);
    for (std::uint64_t i = 0; i < phnum; ++i) {
        std::uint64_t ph = phoff + i * 56;
        if (field(ph, 4) != 4) {  // PT_NOTE
            continue;
        }
        std::uint64_t at = field(ph + 8, 8);
        std::uint64_t end = at + field(ph + 32, 8);
        while (at + 12 <= end && end <= elf.size()) {
            std::uint64_t nameSize = field(at, 4);
            std::uint64_t descSize = field(at + 4, 4);
            std::uint64_t desc = at + 12 + ((nameSize + 3) & ~3u);
            if (field(at + 8, 4) == 3 && nameSize == 4 && elf.compare(at + 12, 4, "GNU", 4) == 0 &&
                desc + descSize <= end) {
                std::string hex;
                for (std::uint64_t b = 0; b < descSize; ++b) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    auto byte = static_cast<std::uint8_t>(elf[desc + b]);
                    hex += kHex[byte >> 4];
                    hex += kHex[byte & 15];
                }
                return hex;
            }
            at = desc + ((descSize + 3) & ~3u);
        }
    }
    return "";
}

}  // namespace prov::test

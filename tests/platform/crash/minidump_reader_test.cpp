// The minidump reader must refuse dumps whose pieces point outside the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/crash/minidump.h"
#include "tests/platform/crash/elf_build_id.h"
#include "tests/support/temp_dir.h"

namespace {

using prov::crash::ParseMinidump;

// Writes v little-endian into four existing bytes: byte i gets bits 8i to 8i+7, so 0x12345678 at
// offset 0 becomes 78 56 34 12. There is no bounds check, so at + 4 must not pass the end of the
// string.
void Poke32(std::string* s, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        (*s)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

// Reads four bytes little-endian as the inverse of Poke32. It walks from the highest byte down and
// shifts each one in, so bytes 78 56 34 12 give back 0x12345678.
std::uint32_t Peek32(const std::string& s, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<size_t>(i)]);
    }
    return v;
}

// A dump of this test process written outside any signal handler.
std::string OwnDump() {
    prov::test::TempDir dir;
    std::string path = dir.File("own.dmp");
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // A default CrashInput is enough for a dump of the live process. The file is closed before it
    // is read back, so every byte WriteMinidump wrote is in the returned string.
    prov::crash::CrashInput input;
    EXPECT_TRUE(prov::crash::WriteMinidump(fileno(f), input));
    std::fclose(f);
    return prov::test::TempDir::Read(path);
}

TEST(MinidumpReaderTest, ReadsADumpOfTheRunningProcess) {
    std::string bytes = OwnDump();
    std::string error;
    auto d = ParseMinidump(bytes, &error);
    ASSERT_TRUE(d.has_value()) << error;
    // On Linux the main thread's id equals the process id, so this holds when the test runs on the
    // main thread.
    EXPECT_EQ(d->exceptionThreadId, static_cast<std::uint32_t>(getpid()));
    ASSERT_EQ(d->threads.size(), 1u);
    EXPECT_GT(d->threads[0].stackSize, 0u);
    EXPECT_FALSE(d->modules.empty());
    EXPECT_FALSE(d->linuxMaps.empty());
    // The program's own module carries the build-id its file on disk has.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // An empty id means the executable is not 64-bit ELF or carries no GNU build-id note, so there
    // would be nothing to compare against.
    std::string fileId = prov::test::FileBuildId(exe);
    ASSERT_FALSE(fileId.empty()) << exe << " is linked without a build-id";
    bool found = false;
    // Module names are compared with the exact path read from /proc/self/exe. Every module with
    // that name must carry the file's build-id, and at least one must exist.
    for (const auto& m : d->modules) {
        if (m.name == exe) {
            found = true;
            EXPECT_EQ(m.buildId, fileId);
        }
    }
    EXPECT_TRUE(found) << exe;
}

TEST(MinidumpReaderTest, RefusesDamagedDumps) {
    const std::string good = OwnDump();
    ASSERT_TRUE(ParseMinidump(good).has_value());
    // The header keeps the stream count at offset 8 and the directory's offset at 12. The damage
    // table and the loop below both locate their fields from these two values.
    std::uint32_t dirRva = Peek32(good, 12);
    std::uint32_t streams = Peek32(good, 8);
    // Each damage names the field it breaks.
    struct Damage {
        // Names the broken field, printed when a damaged dump is accepted.
        const char* what;
        size_t at;
        std::uint32_t value;
    };
    // Each directory entry is 12 bytes: type, then size at +4, then rva at +8. That is why the
    // first stream's size sits at dirRva + 4 and its rva at dirRva + 8. A size equal to the file's
    // length, or an rva near 2^32, reaches past the end.
    const Damage damages[] = {
        {"signature", 0, 0x12345678},
        {"version", 4, 0x1234},
        {"stream count", 8, 0x10000000},
        {"directory rva", 12, static_cast<std::uint32_t>(good.size())},
        {"first stream size", dirRva + 4, static_cast<std::uint32_t>(good.size())},
        {"first stream rva", dirRva + 8, 0xFFFFFFF0u},
    };
    for (const Damage& d : damages) {
        // Each damage starts from a fresh copy, so exactly one field is wrong when the parser is
        // asked.
        std::string bad = good;
        Poke32(&bad, d.at, d.value);
        EXPECT_FALSE(ParseMinidump(bad).has_value()) << d.what;
    }
    // Counts inside the thread and module lists that run past their streams.
    for (std::uint32_t i = 0; i < streams; ++i) {
        // Entry i starts at dirRva + 12i. The word at the stream's rva is its element count, and
        // 0x00FFFFFF elements cannot fit in any stream of this dump.
        size_t e = dirRva + 12 * i;
        std::uint32_t type = Peek32(good, e);
        if (type == prov::crash::kThreadListStream || type == prov::crash::kModuleListStream) {
            std::string bad = good;
            Poke32(&bad, Peek32(good, e + 8), 0x00FFFFFF);
            EXPECT_FALSE(ParseMinidump(bad).has_value()) << type;
        }
        if (type == prov::crash::kModuleListStream) {
            std::string bad = good;  // the first module's CodeView record beyond the file
            // The first module record starts 4 bytes into the stream, after the count. Offset 80
            // inside that record is the word this test treats as the CodeView location.
            Poke32(&bad, Peek32(good, e + 8) + 4 + 80, 0xFFFFFFF0u);
            EXPECT_FALSE(ParseMinidump(bad).has_value()) << "CodeView rva";
        }
    }
    // Thirty-one bytes is one short of the 32-byte minidump header; half a dump keeps the header
    // but cuts off the streams it lists.
    EXPECT_FALSE(ParseMinidump(good.substr(0, 31)).has_value());
    EXPECT_FALSE(ParseMinidump(good.substr(0, good.size() / 2)).has_value());
}

}  // namespace

/*
 * Tests the CKeyFile constructor, which opens a key database, checks it step by step and logs one
 * line for the first failing step, and the getters that answer from the header afterwards. Files
 * come from the test builder and then get bytes flipped, fields rewritten or lengths extended
 * sparsely with truncate; each case checks the error output, IsValid and the exact logged lines.
 * Further tests cover permissions for root and an unprivileged user, files near and beyond 4 GiB,
 * memory held while hashing, non-regular files, descriptor lifetime and reads from several
 * threads.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keydb/key_file.h"
#include "support/recording_log.h"
#include "support/text.h"
#include "tests/keydb/kdb_builder.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

using test::BuildKdb;
using test::KdbLayout;

class KeyFileTest : public ::testing::Test {
protected:
    // Loads `bytes` written to a file; returns the error output.
    int Load(const std::string& bytes) {
        m_path = m_dir.Write("keys.kdb", bytes);
        int error = -1;
        // error starts at -1 so a constructor that never writes it fails both the 0 and the 1
        // expectations.
        m_file = std::make_unique<CKeyFile>(m_path, error, &m_log);
        return error;
    }
    // Expects a rejected load that logged exactly `line`.
    void ExpectRejected(const std::string& bytes, const std::string& line) {
        EXPECT_EQ(Load(bytes), 1);
        EXPECT_EQ(m_file->IsValid(), 0);
        EXPECT_EQ(m_log.Lines(), std::vector<std::string>{line});
        // Clearing the log lets one test call this several times, each seeing only its own line.
        m_log.Clear();
    }

    test::TempDir m_dir;
    RecordingLog m_log;
    std::string m_path;
    std::unique_ptr<CKeyFile> m_file;
};

TEST_F(KeyFileTest, ValidFileAnswersItsHeader) {
    KdbLayout layout;
    layout.keyCount = 3;
    layout.unusedCount = 2;
    ASSERT_EQ(Load(BuildKdb(layout)), 0);
    EXPECT_EQ(m_file->IsValid(), 1);
    EXPECT_EQ(m_file->IsTotalSize(), 0);
    EXPECT_EQ(m_file->GetKeyCount(), 3u);
    EXPECT_EQ(m_file->GetUnusedCount(), 2u);
    std::string created;
    m_file->GetCreateTime(created);
    EXPECT_EQ(created, "2021-03-09 07:05:04");
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(KeyFileTest, WrongOrShortTagShowsTheBytesReadLittleEndian) {
    std::string bytes = BuildKdb({});
    bytes[3] = 'Y';
    // The changed fourth byte appears as the highest byte of the value because the tag is read
    // little-endian.
    ExpectRejected(bytes, "Error:CKeyFile->CKeyFile tag is wrong,tag=0x594f424b");
    // Files shorter than the tag are judged on the bytes they have, never read past.
    ExpectRejected("", "Error:CKeyFile->CKeyFile tag is wrong,tag=0x0");
    // The two missing bytes count as zero, so only the two present bytes show in the value.
    ExpectRejected("KB", "Error:CKeyFile->CKeyFile tag is wrong,tag=0x424b");
    // A correct tag with nothing after it moves the failure on to the header size, read as 0 from
    // the absent bytes.
    ExpectRejected("KBOX", "Error:CKeyFile->CKeyFile header size is wrong,size=0");
}

TEST_F(KeyFileTest, HeaderSizeBounds) {
    KdbLayout layout;
    // 74 is the smallest accepted header size; one less is refused.
    layout.headerSize = 73;
    ExpectRejected(BuildKdb(layout), "Error:CKeyFile->CKeyFile header size is wrong,size=73");

    layout.headerSize = 74;
    EXPECT_EQ(Load(BuildKdb(layout)), 0);

    layout.headerSize = 200;  // a longer header with more uninterpreted bytes
    EXPECT_EQ(Load(BuildKdb(layout)), 0);

    // The header alone (file length = H) and a header longer than the file.
    layout.headerSize = 74;
    // A file that is exactly the header, with no data byte, is refused as a header-size fault, not
    // by the size rule.
    layout.dataLength = 0;
    ExpectRejected(BuildKdb(layout), "Error:CKeyFile->CKeyFile header size is wrong,size=74");
    std::string bytes = BuildKdb({});
    // The field is rewritten without resealing, yet the header-size line is expected, so this
    // check comes before the CRC.
    test::PutLe(bytes, CKeyFile::kOffHeaderSize, 0xFFFF, 2);
    ExpectRejected(bytes, "Error:CKeyFile->CKeyFile header size is wrong,size=65535");
}

TEST_F(KeyFileTest, AnyChangedHeaderByteFailsTheCrc) {
    const std::string good = BuildKdb({});
    // Time and flag, counts, size, both ends of the digest, uninterpreted bytes, the CRC.
    for (size_t offset : {6, 10, 14, 18, 22, 24, 55, 56, 69, 70, 73}) {
        std::string bytes = good;
        bytes[offset] ^= 0x01;
        EXPECT_EQ(Load(bytes), 1) << "offset " << offset;
        ASSERT_EQ(m_log.Lines().size(), 1u);
        EXPECT_EQ(m_log.Lines()[0].rfind("Error:CKeyFile->CKeyFile header crc is wrong,", 0), 0u)
            << m_log.Lines()[0];
        m_log.Clear();
    }
    // The line names the stored CRC first, then the computed one.
    std::string bytes = good;
    // With the default 74-byte header the CRC sits at bytes 70..73 and covers bytes 0..69. The
    // logged values are hex without leading zeros, so the stored value shows as badf00d.
    test::PutLe(bytes, 70, 0x0BADF00D, 4);
    const uint32_t computed = CalcCrc32(reinterpret_cast<const uint8_t*>(bytes.data()), 70);
    ExpectRejected(bytes, StrPrintf("Error:CKeyFile->CKeyFile header crc is wrong,old=badf00d,"
                                    "new=%x",
                                    computed));
}

TEST_F(KeyFileTest, ChangedDataBytePassesTheCrcAndFailsTheDigest) {
    const std::string good = BuildKdb({});
    // The data region starts at byte 74 and by default holds 3 × 100 = 300 bytes, so these are its
    // first, middle and last bytes; the CRC covers only the header, so only the digest catches
    // them.
    for (size_t offset : {size_t{74}, size_t{74 + 150}, good.size() - 1}) {
        std::string bytes = good;
        bytes[offset] ^= 0x80;
        ExpectRejected(bytes, "Error:CKeyFile->CKeyFile memcmp sha256 failed!");
    }
}

// The size rule. S = sizeHigh * 65536 + sizeLow; K * S must not wrap.
struct SizeCase {
    const char* name;
    bool totalSizeFlag;
    uint32_t keyCount;
    uint32_t size;
    int64_t dataLength;
    bool valid;
};
// The two wrapping cases pick K × S whose 33-bit product keeps, in its low 32 bits, exactly the
// data length: 0x80000001 × 2 = 0x100000002 leaves 2, and 65,536 × 65,537 = 0x100010000 leaves
// 65,536. Both must still be refused. The case without its high byte uses S = 0x010003 over 3
// bytes, which passes only if S were read from its low 16 bits alone.
constexpr SizeCase kSizeCases[] = {
    {"K records of S bytes", false, 3, 100, 300, true},
    {"one byte short", false, 3, 100, 299, false},
    {"one byte over", false, 3, 100, 301, false},
    {"flag set: S bytes whatever K", true, 3, 100, 100, true},
    {"flag set ignores K", true, 0xFFFFFFFF, 100, 100, true},
    {"flag set, K*S long", true, 3, 100, 300, false},
    {"24-bit S with flag", true, 7, 0x010203, 0x010203, true},
    {"24-bit S times K", false, 2, 0x010001, 2 * 0x010001, true},
    {"24-bit S without its high byte", true, 1, 0x010003, 3, false},
    {"K*S wrapping at 32 bits to the data length", false, 0x80000001, 2, 2, false},
    {"65,536 keys of 65,537 bytes in 65,536 bytes", false, 65536, 65537, 65536, false},
};

TEST_F(KeyFileTest, SizeRule) {
    for (const auto& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        KdbLayout layout;
        layout.totalSizeFlag = c.totalSizeFlag;
        layout.keyCount = c.keyCount;
        layout.size = c.size;
        layout.dataLength = c.dataLength;
        if (c.valid) {
            EXPECT_EQ(Load(BuildKdb(layout)), 0) << c.name;
            // With the flag clear the same K × S layouts are accepted, so IsTotalSize must mirror
            // exactly what was written.
            EXPECT_EQ(m_file->IsTotalSize(), c.totalSizeFlag ? 1 : 0) << c.name;
            EXPECT_EQ(m_file->GetKeyCount(), c.keyCount) << c.name;
        } else {
            SCOPED_TRACE(c.name);
            ExpectRejected(BuildKdb(layout), "Error:CKeyFile->CKeyFile check size failed!");
        }
    }
}

TEST_F(KeyFileTest, TotalSizeFlagDoesNotShowInTheSeconds) {
    KdbLayout layout;
    layout.totalSizeFlag = true;
    layout.year = 1999;
    layout.month = 12;
    layout.day = 31;
    layout.hour = 23;
    layout.minute = 59;
    layout.second = 59;
    layout.size = 10;
    ASSERT_EQ(Load(BuildKdb(layout)), 0);
    std::string created;
    m_file->GetCreateTime(created);
    // The flag shares a byte with the seconds; 59 must come back unchanged, not with the flag bit
    // added.
    EXPECT_EQ(created, "1999-12-31 23:59:59");
}

TEST_F(KeyFileTest, CountsUseTheFullUnsignedRange) {
    KdbLayout layout;
    layout.totalSizeFlag = true;
    layout.keyCount = 0xFFFFFFFE;
    layout.unusedCount = 0xFFFFFFFE;
    ASSERT_EQ(Load(BuildKdb(layout)), 0);
    EXPECT_EQ(m_file->GetKeyCount(), 0xFFFFFFFEu);
    EXPECT_EQ(m_file->GetUnusedCount(), 0xFFFFFFFEu);
}

TEST_F(KeyFileTest, InvalidFileAnswersNothing) {
    std::string bytes = BuildKdb({});
    bytes.back() ^= 1;
    ASSERT_EQ(Load(bytes), 1);
    // Once a file is rejected the counts answer 0xFFFFFFFF and the creation time string is
    // emptied, not left as it was.
    EXPECT_EQ(m_file->GetKeyCount(), 0xFFFFFFFFu);
    EXPECT_EQ(m_file->GetUnusedCount(), 0xFFFFFFFFu);
    std::string created = "stale";
    m_file->GetCreateTime(created);
    EXPECT_EQ(created, "");
}

TEST_F(KeyFileTest, MissingFileFailsToOpenWithTheSystemCode) {
    const std::string path = m_dir.File("absent.kdb");
    int error = -1;
    CKeyFile file(path, error, &m_log);
    // The open failure logs the path and the errno value, here ENOENT.
    EXPECT_EQ(error, 1);
    EXPECT_EQ(m_log.Lines(), std::vector<std::string>{"Error:CKeyFile->CKeyFile open " + path +
                                                      " failed,err=" + std::to_string(ENOENT)});
}

// What loading `path` as the user `uid` gives: 0 loaded, 1 refused at the open step with
// the access-denied code, 2 anything else.
int LoadAs(const std::string& path, uid_t uid) {
    // Maps the outcome to the codes the caller compares: 1 only for an error of 1 with exactly the
    // access-denied open line, 2 for any other failure.
    auto load = [&] {
        RecordingLog log;
        int error = -1;
        CKeyFile file(path, error, &log);
        if (error == 0) {
            return 0;
        }
        const std::vector<std::string> refused{"Error:CKeyFile->CKeyFile open " + path +
                                               " failed,err=" + std::to_string(EACCES)};
        return error == 1 && log.Lines() == refused ? 1 : 2;
    };
    if (::geteuid() == uid) {
        return load();
    }
    // Root may write any file: load as an unprivileged user in a child process.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped before the user, since after setuid the process could no longer
        // change its group; failing to drop either gives exit code 3.
        const bool dropped = ::setgid(uid) == 0 && ::setuid(uid) == 0;
        ::_exit(dropped ? load() : 3);
    }
    int status = 0;
    // Code 4 covers a failed fork, a failed wait or a child that did not exit normally.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 4;
    }
    return WEXITSTATUS(status);
}

TEST_F(KeyFileTest, ReadOnlyFileCannotBeLoadedWhoeverRunsTheStation) {
    const std::string path = m_dir.Write("ro.kdb", BuildKdb({}));
    // The directory must be traversable for the unprivileged user to reach the file.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    constexpr uid_t kNobody = 65534;
    // The running user (root on a station set up by hand) and an unprivileged one.
    std::vector<uid_t> users{::geteuid()};
    if (::geteuid() == 0) {
        users.push_back(kNobody);
    }
    for (uid_t user : users) {
        SCOPED_TRACE("uid " + std::to_string(user));
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        // The access-denied refusal is expected for every user in the list, root included.
        EXPECT_EQ(LoadAs(path, user), 1);
        // The same file, writable, loads for the same user.
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        EXPECT_EQ(LoadAs(path, user), 0);
    }
}

TEST_F(KeyFileTest, FileBeyondFourGiBIsRefusedNotTruncated) {
    // Sparse: 4 GiB + a valid small database's length. Read by its low 32 bits it would
    // look like that small database with an unchecked tail.
    const std::string small = BuildKdb({});
    const std::string path = m_dir.Write("huge.kdb", small);
    // The length is 2^32 plus the small file's length, so its low 32 bits equal that small length;
    // EFBIG is expected, not a load of the first bytes.
    ASSERT_EQ(::truncate(path.c_str(), (off_t{1} << 32) + static_cast<off_t>(small.size())), 0);
    int error = -1;
    CKeyFile file(path, error, &m_log);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(m_log.Lines(),
              std::vector<std::string>{"Error:CKeyFile->CKeyFile read key file failed,err=" +
                                       std::to_string(EFBIG)});
}

TEST_F(KeyFileTest, JunkJustBelowFourGiBIsRefusedByItsTagWithoutReadingIt) {
    // Sparse junk: reading it whole would touch ~4 GiB of memory before the tag is seen.
    const std::string path = m_dir.Write("junk.kdb", "JUNK");
    // One byte under 4 GiB, sparse, so the file costs no disk; the tag must be judged from its
    // first four bytes alone.
    ASSERT_EQ(::truncate(path.c_str(), (off_t{1} << 32) - 1), 0);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    int error = -1;
    CKeyFile file(path, error, &m_log);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(m_log.Lines(),
              std::vector<std::string>{"Error:CKeyFile->CKeyFile tag is wrong,tag=0x4b4e554a"});
    // ru_maxrss is in KiB, so the limit is 64 MiB of growth, far below the file's length.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB resident grew";
}

TEST_F(KeyFileTest, LargeValidFileVerifiesInBoundedMemory) {
    // 64 MiB of zero records (sparse) behind a real header: verifying it must not hold the
    // data region in memory.
    constexpr uint32_t kKeys = 64 * 1024;
    // 64 Ki records of 1,024 bytes make 64 MiB of data; the limit below allows 16 MiB of growth.
    constexpr uint32_t kKeySize = 1024;
    KdbLayout layout;
    layout.keyCount = kKeys;
    layout.size = kKeySize;
    // A zero data length builds only the header; the digest is then replaced by that of 64 MiB of
    // zeros and the CRC recomputed, because truncate fills the data region with zeros.
    layout.dataLength = 0;
    std::string header = BuildKdb(layout);
    Sha256 zeros;
    const std::vector<uint8_t> block(kKeySize, 0);
    for (uint32_t i = 0; i < kKeys; ++i) {
        zeros.Update(block.data(), block.size());
    }
    const auto digest = zeros.Final();
    header.replace(CKeyFile::kOffDataHash, digest.size(),
                   reinterpret_cast<const char*>(digest.data()), digest.size());
    test::ResealHeader(header);
    const std::string path = m_dir.Write("large.kdb", header);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size()) + off_t{kKeys} * kKeySize),
              0);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    int error = -1;
    CKeyFile file(path, error, &m_log);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(file.GetKeyCount(), kKeys);
    EXPECT_TRUE(m_log.Lines().empty());
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB resident grew";
}

TEST_F(KeyFileTest, SomethingElseThanARegularFileIsRefusedAtOnce) {
    // Opening a FIFO for writing without a reader would block; a device never ends.
    ASSERT_EQ(::mkfifo(m_dir.File("fifo.kdb").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", m_dir.File("zero.kdb").c_str()), 0);
    const struct {
        const char* name;
        int err;
    } cases[] = {{"fifo.kdb", EINVAL}, {"zero.kdb", EINVAL}, {"", EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.File(c.name);
        int error = -1;
        CKeyFile file(path, error, &m_log);
        EXPECT_EQ(error, 1);
        EXPECT_EQ(m_log.Lines(), std::vector<std::string>{"Error:CKeyFile->CKeyFile open " + path +
                                                          " failed,err=" + std::to_string(c.err)});
        m_log.Clear();
    }
}

TEST_F(KeyFileTest, WithoutLogFailuresStillSetError) {
    const std::string path = m_dir.Write("bad.kdb", "not a key database at all");
    int error = -1;
    // With no log given, a rejected file must still set error to 1 and IsValid to 0.
    CKeyFile file(path, error, nullptr);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(file.IsValid(), 0);
}

// Descriptors of this process that refer to `path`.
int OpenDescriptorsOf(const std::string& path) {
    int count = 0;
    std::error_code ec;
    // Each entry in /proc/self/fd is a link to what the descriptor refers to; errors are caught
    // through error codes and simply leave the count lower.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) == path) {
            ++count;
        }
    }
    return count;
}

TEST_F(KeyFileTest, FileStaysOpenUntilDestructionEvenWhenInvalid) {
    std::string bad = BuildKdb({});
    bad.back() ^= 1;
    // Good and rejected files alike must keep exactly one descriptor until the object is
    // destroyed, and none after.
    for (const std::string& bytes : {BuildKdb({}), bad}) {
        Load(bytes);
        EXPECT_EQ(OpenDescriptorsOf(m_path), 1);
        m_file.reset();
        EXPECT_EQ(OpenDescriptorsOf(m_path), 0);
    }
}

TEST_F(KeyFileTest, UnusedCountReadsFromSeveralThreads) {
    KdbLayout layout;
    layout.unusedCount = 120;
    ASSERT_EQ(Load(BuildKdb(layout)), 0);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each thread writes only its own slot of wrong, so the only shared access is the 1,000
        // reads per thread of the same object.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                wrong[t] += m_file->GetUnusedCount() != 120u ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace prov

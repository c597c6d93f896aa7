/*
 * Tests cmLog against a FakeClock. Records go to a day file named LogYYYY-MM-DD.txt in the given
 * directory, as UTF-16LE. Each is stamped "HH:MM:SS mmm" plus a tab, cut at 1023 UTF-16 units and
 * ended with CR LF. A BOM is written only when the writer creates the file. The constructor
 * reports through its int argument whether the directory is usable. WriteLine returns 1 when a
 * record is written and 0 when it is lost. Links, FIFOs and hard links at the day path, and a log
 * directory that is a link, are never written through. Sixteen threads must produce whole records.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

// Fields run year, month, day, hour, minute, second, millisecond. They give the stamp "09:41:07
// 058" and the file name Log2024-03-07.txt.
constexpr LocalTime kMarch7{2024, 3, 7, 9, 41, 7, 58};

class LogTest : public ::testing::Test {
protected:
    // The day file as UTF-8 text, with a flag telling whether it began with the BOM.
    std::string ReadDay(const std::string& name, bool* hadBom = nullptr) {
        std::string bytes = test::TempDir::Read(m_dir.File(name));
        // The BOM is stripped before decoding so the returned text holds records only.
        bool bom = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
        if (hadBom != nullptr) {
            *hadBom = bom;
        }
        return Utf16ToUtf8(Utf16LeBytesToUnits(bom ? bytes.substr(2) : bytes));
    }

    test::TempDir m_dir;
    FakeClock m_clock{kMarch7};
};

TEST_F(LogTest, FirstRecordCreatesTheDayFileWithBomAndStamp) {
    int ok = -1;
    // ok starts at -1 so the test sees that the constructor set it.
    cmLog log(m_dir.Path(), ok, &m_clock);
    ASSERT_EQ(ok, 1);
    log.WriteLog("INFO:%s-->%d", "Start", 42);
    // One millisecond later, the second record's stamp reads 059.
    m_clock.AdvanceMs(1);
    log.WriteLog("second");
    bool bom = false;
    EXPECT_EQ(ReadDay("Log2024-03-07.txt", &bom),
              "09:41:07 058\tINFO:Start-->42\r\n09:41:07 059\tsecond\r\n");
    EXPECT_TRUE(bom);
    // The BOM appears once only: the second record added no second FF FE.
    std::string raw = test::TempDir::Read(m_dir.File("Log2024-03-07.txt"));
    // The search starts after the leading BOM, so any further FF FE would be a second mark.
    EXPECT_EQ(raw.find("\xFF\xFE", 2), std::string::npos);
}

TEST_F(LogTest, ExistingEmptyFileGetsNoBom) {
    // The file exists before the writer sees it, so the writer did not create it and adds no BOM.
    m_dir.Write("Log2024-03-07.txt", "");
    int ok = 0;
    cmLog log(m_dir.Path(), ok, &m_clock);
    log.WriteLog("x");
    bool bom = true;
    EXPECT_EQ(ReadDay("Log2024-03-07.txt", &bom), "09:41:07 058\tx\r\n");
    EXPECT_FALSE(bom);
}

TEST_F(LogTest, OutputIsCutAt1023Units) {
    int ok = 0;
    cmLog log(m_dir.Path(), ok, &m_clock);
    const std::string stamp = "09:41:07 058\t";
    struct Case {
        size_t length;
        size_t kept;
    };
    // Each row pairs a message length with the number of characters expected to survive. 1024 and
    // 5000 both cut to 1023, and 1022 and 1023 pass whole.
    constexpr Case cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        // Removing the file before each row makes each read see just that row's record.
        std::filesystem::remove(m_dir.File("Log2024-03-07.txt"));
        log.WriteLog("%s", std::string(c.length, 'x').c_str());
        EXPECT_EQ(ReadDay("Log2024-03-07.txt"), stamp + std::string(c.kept, 'x') + "\r\n")
            << c.length;
    }
    // Counted in UTF-16 units: 600 CJK characters are 600 units, not 1800 bytes.
    std::filesystem::remove(m_dir.File("Log2024-03-07.txt"));
    std::string cjk;
    for (int i = 0; i < 1100; ++i) {
        cjk += "\xE5\xAE\x8B";
    }
    log.WriteLog("%s", cjk.c_str());
    // 1100 characters of one unit each are cut to 1023 units. With the 13-unit stamp and the
    // 2-unit CR LF, the line is 1038 units.
    EXPECT_EQ(Utf16Length(ReadDay("Log2024-03-07.txt")), stamp.size() + 1023 + 2);
}

TEST_F(LogTest, LineBreaksInTheTextAreKept) {
    int ok = 0;
    cmLog log(m_dir.Path(), ok, &m_clock);
    log.WriteLog("a\r\nb\nc");
    EXPECT_EQ(ReadDay("Log2024-03-07.txt"), "09:41:07 058\ta\r\nb\nc\r\n");
}

TEST_F(LogTest, RecordGoesToTheFileOfItsOwnStamp) {
    // The first record is stamped at the last millisecond of March 7. One millisecond later, the
    // next stamp falls on March 8 and so does its file.
    m_clock.SetLocal({2024, 3, 7, 23, 59, 59, 999});
    int ok = 0;
    cmLog log(m_dir.Path(), ok, &m_clock);
    log.WriteLog("late");
    m_clock.AdvanceMs(1);
    log.WriteLog("early");
    EXPECT_EQ(ReadDay("Log2024-03-07.txt"), "23:59:59 999\tlate\r\n");
    EXPECT_EQ(ReadDay("Log2024-03-08.txt"), "00:00:00 000\tearly\r\n");
}

TEST_F(LogTest, DirectoryRuleMirroredForSlash) {
    std::string sub = m_dir.Path() + "/logs";
    std::filesystem::create_directory(sub);
    struct Case {
        std::string given;
        std::string stored;
    };
    // With or without a trailing slash, the directory is stored ending in "/".
    const Case cases[] = {
        {sub, sub + "/"},
        {sub + "/", sub + "/"},
        // A trailing backslash turns every backslash into a slash.
        {m_dir.Path() + "/odd\\dir\\", m_dir.Path() + "/odd/dir/"},
    };
    std::filesystem::create_directory(m_dir.Path() + "/odd\\dir\\");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        int ok = 0;
        cmLog log(c.given, ok, &m_clock);
        EXPECT_EQ(ok, 1) << c.given;
        EXPECT_EQ(log.Dir(), c.stored) << c.given;
    }
}

TEST_F(LogTest, MissingDirectoryGivesOkZeroAndWritesNothing) {
    int ok = 1;
    // The writer must not create a missing directory; ok becomes 0 and logging is off.
    cmLog log(m_dir.File("absent"), ok, &m_clock);
    EXPECT_EQ(ok, 0);
    EXPECT_FALSE(log.IsEnabled());
    log.WriteLog("nothing");
    EXPECT_EQ(log.WriteLine("nothing"), 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("absent")));
}

// The writer keeps its directory path. Records are lost only while the directory is gone and are
// written again once it reappears, into a new day file.
TEST_F(LogTest, VanishedDirectoryLosesOnlyThoseRecords) {
    std::string sub = m_dir.File("logs");
    std::filesystem::create_directory(sub);
    int ok = 0;
    cmLog log(sub, ok, &m_clock);
    EXPECT_EQ(log.WriteLine("one"), 1);
    std::filesystem::remove_all(sub);
    EXPECT_EQ(log.WriteLine("lost"), 0);
    std::filesystem::create_directory(sub);
    EXPECT_EQ(log.WriteLine("three"), 1);
    EXPECT_EQ(ReadDay("logs/Log2024-03-07.txt"), "09:41:07 058\tthree\r\n");
}

TEST_F(LogTest, LogPathThatIsAFileGivesOkZero) {
    std::string file = m_dir.Write("Log", "not a directory");
    int ok = 1;
    cmLog log(file, ok, &m_clock);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(log.WriteLine("nothing"), 0);
    EXPECT_EQ(test::TempDir::Read(file), "not a directory");
}

// Operators share the log directory: a day file this writer creates is group-writable
// whatever the umask.
TEST_F(LogTest, NewDayFileIsGroupWritableWhateverTheUmask) {
    int ok = 0;
    cmLog log(m_dir.Path(), ok, &m_clock);
    // Under umask 077, a plain create would give 0600, so 0664 shows the writer sets the mode
    // itself.
    mode_t old = umask(077);
    int written = log.WriteLine("x");
    umask(old);
    ASSERT_EQ(written, 1);
    struct stat st {};
    ASSERT_EQ(stat(m_dir.File("Log2024-03-07.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Whatever someone put at the day's path in the shared directory, the record never goes
// through it: a symbolic link (to a file the writer could write) and a FIFO (which would
// block a writer) both lose the record and stay as they were.
TEST_F(LogTest, DayPathThatIsALinkOrAFifoIsNotWrittenThrough) {
    const std::string day = m_dir.File("logs/Log2024-03-07.txt");
    std::string target = m_dir.Write("victim.txt", "keep");
    // Each case plants a different entry at the day path before the writer is made. A hard link to
    // the target is refused too, and the target must still read "keep".
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), day.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(day.c_str(), 0666), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(target.c_str(), day.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir.File("logs"));
        std::filesystem::create_directory(m_dir.File("logs"));
        c.make();
        int ok = 0;
        cmLog log(m_dir.File("logs"), ok, &m_clock);
        EXPECT_EQ(log.WriteLine("record"), 0);
        EXPECT_EQ(test::TempDir::Read(target), "keep");
    }
}

// A log directory that is a link (planted in place of Log/, or swapped in while the
// station runs) is not written through.
TEST_F(LogTest, LogDirectoryThatIsALinkIsNotWrittenThrough) {
    const std::string elsewhere = m_dir.File("elsewhere");
    const std::string logs = m_dir.File("logs");
    std::filesystem::create_directory(elsewhere);
    ASSERT_EQ(symlink(elsewhere.c_str(), logs.c_str()), 0);
    // Both spellings of the linked directory must be refused at construction.
    for (const std::string& given : {logs, logs + "/"}) {
        SCOPED_TRACE(given);
        int ok = 1;
        cmLog log(given, ok, &m_clock);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(log.WriteLine("record"), 0);
    }
    ASSERT_EQ(unlink(logs.c_str()), 0);
    std::filesystem::create_directory(logs);
    int ok = 0;
    cmLog log(logs, ok, &m_clock);
    ASSERT_EQ(ok, 1);
    // The directory is swapped for a link after a successful construction, so the check must
    // happen again at write time.
    std::filesystem::remove(logs);
    ASSERT_EQ(symlink(elsewhere.c_str(), logs.c_str()), 0);
    EXPECT_EQ(log.WriteLine("record"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(LogThreads, SixteenThreadsWriteWholeRecordsAndOneBom) {
    test::TempDir dir;
    int ok = 0;
    // With no clock given, the real clock is used, so the day can change during the run.
    cmLog log(dir.Path(), ok);  // the real clock: records may straddle midnight
    constexpr int kThreads = 16;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kPerThread; ++i) {
                log.WriteLog("<ID %d> record %d of thread %d end", t, i, t);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<std::string> seen;
    int boms = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        std::string bytes = test::TempDir::Read(entry.path().string());
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
        // Only matches at even offsets count, because FF FE at an odd offset spans two units and
        // is not a BOM.
        for (size_t p = 0; (p = bytes.find("\xFF\xFE", p)) != std::string::npos; p += 2) {
            if (p % 2 == 0) {
                ++boms;
            }
        }
        std::string text = Utf16ToUtf8(Utf16LeBytesToUnits(bytes.substr(2)));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            std::string line = text.substr(start, end - start);
            start = end + 2;
            int id = -1, rec = -1, id2 = -2;
            // Each line is parsed past its 13-character stamp and tab. The thread id at both ends
            // must match, which shows no two records were interleaved.
            ASSERT_EQ(std::sscanf(line.c_str() + 13, "<ID %d> record %d of thread %d end", &id,
                                  &rec, &id2),
                      3)
                << line;
            EXPECT_EQ(id, id2);
            EXPECT_EQ(line[12], '\t');
            seen.insert(line.substr(13));
        }
    }
    // All 16 × 200 = 3200 records must appear once each; each text is unique by thread and index.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_LE(boms, 2);  // one per day file (two only when the run crossed midnight)
}

}  // namespace
}  // namespace prov

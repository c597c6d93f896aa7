// The station's journal file: durable records, the queue marks, and bad files (corrupt,
// another program's, read-only, deleted while open, a crash in the middle of a record).
#include <dlfcn.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "journal/columns.h"
#include "journal/journal_query.h"
#include "journal/sql_source.h"
#include "journal/sqlite_journal.h"
#include "support/recording_log.h"
#include "tests/journal/journal_fixture.h"

// The syncs of this test program, counted: SQLite calls fsync and fdatasync through the
// dynamic linker, which finds these first.
std::atomic<int> g_syncs{0};

// Counts the call, then forwards to the next fsync after this program in the dynamic linker's
// search order, looked up once and kept in the static; OnlyJobRecordsWaitForTheDisk compares
// g_syncs before and after journal calls.
extern "C" int fsync(int fd) {
    ++g_syncs;
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

// Counted and forwarded like fsync above; both go into g_syncs, so a test sees a sync whichever of
// the two SQLite uses.
extern "C" int fdatasync(int fd) {
    ++g_syncs;
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

namespace prov::test {
namespace {

// Each test gets a fresh temporary directory, m_file as the default journal path in it, and a
// RecordingLog whose lines tests search for expected messages.
class SqliteJournalTest : public ::testing::Test {
protected:
    // Every job record in `file`, as values in column order.
    std::vector<std::vector<std::string>> Jobs(const std::string& file) {
        // Reads through OpenSqliteSource, not the journal, so the rows are what a separate reader
        // of the file sees; on failure the rows stay empty and the test is marked failed by
        // EXPECT, since ASSERT cannot return from a function with a value.
        std::vector<std::vector<std::string>> rows;
        std::string error;
        auto source = journal::OpenSqliteSource(file, error);
        EXPECT_TRUE(source) << error;
        if (source) {
            EXPECT_TRUE(source->Query(
                "SELECT " + journal::ColumnList(journal::kJobColumns) + " FROM jobs ORDER BY seq",
                {}, [&](const auto& row) { rows.push_back(row); }, error))
                << error;
        }
        return rows;
    }
    // Lists the test directory's journal*.db files, sorted, so a test can check that no second
    // journal was started; -wal and -shm files have the extension .db-wal or .db-shm and are left
    // out.
    std::vector<std::string> JournalFiles() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.Path())) {
            std::string name = e.path().filename().string();
            // rfind with position 0 only matches at the start, so this is a prefix test.
            if (name.rfind("journal", 0) == 0 && e.path().extension() == ".db") {
                names.push_back(e.path().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // True if any recorded line contains `part`; an empty log gives false.
    bool Logged(const std::string& part) {
        for (const auto& line : m_log.Lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir m_dir;
    RecordingLog m_log;
    // Uses m_dir, which is declared above it and so built first.
    std::string m_file = m_dir.File("journal.db");
};

TEST_F(SqliteJournalTest, KeepsRecordsInWalModeGroupWritableAndQueuesThemInOrder) {
    mode_t old = umask(077);  // the station's group must be able to write it whatever the umask
    {
        journal::SqliteJournal j(m_file, &m_log);
        ASSERT_TRUE(j.IsOpen());
        // Five jobs and then one run.
        for (int i = 1; i <= 5; ++i) {
            j.RecordJob(SampleJob(i));
        }
        journal::RunRecord run;
        run.runId = "run-1";
        j.RecordRun(run);
        EXPECT_EQ(j.PendingJobs(), 5);

        journal::PendingBatch batch;
        // Asking for three gives the three oldest jobs and, here, the one pending run with them;
        // after MarkShipped the next read gives jobs 4 and 5 and no run, so the run was marked
        // along with the jobs.
        ASSERT_TRUE(j.ReadPending(3, batch));
        ASSERT_EQ(batch.jobs.size(), 3u);
        EXPECT_EQ(batch.runs.size(), 1u);
        EXPECT_EQ(batch.jobs[0].values, journal::JobValues(SampleJob(1)));
        EXPECT_EQ(batch.jobs[2].values, journal::JobValues(SampleJob(3)));
        ASSERT_TRUE(j.MarkShipped(batch));
        ASSERT_TRUE(j.ReadPending(10, batch));
        ASSERT_EQ(batch.jobs.size(), 2u);
        EXPECT_TRUE(batch.runs.empty());
        EXPECT_EQ(batch.jobs[0].values, journal::JobValues(SampleJob(4)));
    }
    // Restored before the checks so later tests in this process get the old mask.
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    // Under umask 077 a file would be made 0600; 0664 means owner and group may write and others
    // may read.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    // Reopened (the station restarted): the records and the queue marks are still there.
    journal::SqliteJournal again(m_file, &m_log);
    // Jobs 1 to 3 stay shipped after the reopen; the file still holds all five.
    EXPECT_EQ(again.PendingJobs(), 2);
    EXPECT_EQ(Jobs(m_file).size(), 5u);
    // A plain SQLite connection: WAL mode is stored in the database file, so a fresh connection
    // reports it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The normal path writes no log line at all.
    EXPECT_TRUE(m_log.Lines().empty());
}

// The second record with the same job id is dropped without a log line.
TEST_F(SqliteJournalTest, SameJobIdIsKeptOnce) {
    journal::SqliteJournal j(m_file, &m_log);
    j.RecordJob(SampleJob(1));
    j.RecordJob(SampleJob(1));
    EXPECT_EQ(j.File(), m_file);
    EXPECT_EQ(Jobs(m_file).size(), 1u);
    EXPECT_TRUE(m_log.Lines().empty());
}

// Each case writes a file and returns its bytes, so the test can check the journal leaves them
// unchanged.
struct BadFileCase {
    const char* name;
    // Prepares the file at `path` before the journal opens it; returns its bytes.
    std::string (*prepare)(const std::string& path);
};

// A page-sized file of one repeated byte, which the journal must not take as its own.
std::string WriteGarbage(const std::string& path) {
    std::string bytes(4096, '\x5A');
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}
// A valid SQLite database holding only a notes table, so it has no journal tables.
std::string WriteForeignDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine')", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    return TempDir::Read(path);
}
// A real journal with one job, then every byte past the first 100 (the size of SQLite's file
// header) overwritten.
std::string WriteDamagedJournal(const std::string& path) {
    {
        journal::SqliteJournal j(path, nullptr);
        j.RecordJob(SampleJob(1));
    }
    std::string bytes = TempDir::Read(path);
    // Keep the header (so it still looks like a database) and smash the pages behind it.
    for (size_t i = 100; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(0xA5);
    }
    // Truncated so the damaged bytes replace the file whole.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return bytes;
}

const BadFileCase kBadFiles[] = {
    {"not a database", WriteGarbage},
    {"another program's database", WriteForeignDatabase},
    {"damaged journal", WriteDamagedJournal},
};

TEST_F(SqliteJournalTest, BadFileIsLeftAloneAndANewJournalTakesTheRecords) {
    for (const BadFileCase& c : kBadFiles) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so one case's new journal is never seen by the next.
        TempDir dir;
        const std::string file = dir.File("journal.db");
        const std::string before = c.prepare(file);
        // Cleared so Logged only sees this case's lines.
        m_log.Clear();
        {
            journal::SqliteJournal j(file, &m_log);
            j.RecordJob(SampleJob(2));
            // The journal moved to another path rather than writing into the bad file.
            ASSERT_NE(j.File(), file);
            EXPECT_EQ(Jobs(j.File()).size(), 1u);
        }
        // Checked after the journal is closed: the bad file keeps every byte.
        EXPECT_EQ(TempDir::Read(file), before);
        EXPECT_TRUE(Logged("started a new journal"));
    }
}

TEST_F(SqliteJournalTest, FileDeletedWhileOpenIsMadeAgainWithoutLosingTheNextRecord) {
    // The journal stays open while its file, WAL and shared-memory file are removed under it.
    journal::SqliteJournal j(m_file, &m_log);
    j.RecordJob(SampleJob(1));
    std::filesystem::remove(m_file);
    std::filesystem::remove(m_file + "-wal");
    std::filesystem::remove(m_file + "-shm");
    j.RecordJob(SampleJob(2));
    EXPECT_TRUE(Logged("was removed or replaced"));
    ASSERT_EQ(j.File(), m_file);
    // Job 1 went with the removed file, so the remade file holds only job 2; column 0 is the job
    // id.
    auto rows = Jobs(m_file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], SampleJob(2).jobId);
}

TEST_F(SqliteJournalTest, FullDiskLosesTheRecordWithALogLineAndTheCallerGoesOn) {
    // A child process whose files may not grow past their size stands for a full disk.
    {
        journal::SqliteJournal j(m_file, nullptr);
        // Job 1 is written in the parent first, so the file exists with content the child cannot
        // grow past.
        j.RecordJob(SampleJob(1));
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Growing a file past RLIMIT_FSIZE sends SIGXFSZ, which would kill the child; ignored, the
        // write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits both 0: no file may grow at all, and the limit cannot be raised
        // again.
        struct rlimit limit = {0, 0};
        setrlimit(RLIMIT_FSIZE, &limit);
        RecordingLog log;
        journal::SqliteJournal j(m_file, &log);
        for (int i = 2; i < 40; ++i) {
            j.RecordJob(SampleJob(i));  // must neither throw nor crash
        }
        bool lost = false;
        for (const auto& line : log.Lines()) {
            lost = lost || line.find("record lost") != std::string::npos;
        }
        // _exit skips atexit handlers and the test framework in the child; 0 tells the parent a
        // "record lost" line was logged, 3 that none was.
        _exit(lost ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(Jobs(m_file).size(), 1u);  // what was there before is intact
}

TEST_F(SqliteJournalTest, KilledInTheMiddleOfWritingLeavesOnlyWholeRecords) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
        journal::SqliteJournal j(m_file, nullptr);
        for (int i = 1;; ++i) {
            // Every fourth job fails (i = 4, 8, ...); the loop never ends, only SIGKILL stops it.
            j.RecordJob(SampleJob(i, i % 4 != 0));
        }
    }
    // Let it write for a while, then kill it wherever it is.
    auto written = [&] {
        std::string error;
        auto source = journal::OpenSqliteSource(m_file, error);
        int n = 0;
        if (source) {
            source->Query(
                "SELECT count(*) FROM jobs", {}, [&](const auto& row) { n = std::stoi(row[0]); },
                error);
        }
        return n;
    };
    // Polls every 10 ms, at most 500 times (about 5 s), until 20 jobs are in, so the kill lands
    // while records are being written.
    for (int i = 0; i < 500 && written() < 20; ++i) {
        usleep(10000);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    // Reopening in the parent runs after the crash; the same path means the file was not judged
    // bad.
    journal::SqliteJournal j(m_file, &m_log);
    EXPECT_EQ(j.File(), m_file);  // still a journal of ours
    auto rows = Jobs(m_file);
    ASSERT_GE(rows.size(), 1u);
    for (size_t i = 0; i < rows.size(); ++i) {
        journal::JobRecord record;
        // Row i must be job i + 1 with the same success pattern: the rows form an unbroken run
        // from job 1, with no partial or skipped record.
        ASSERT_TRUE(journal::JobFromValues(rows[i], record)) << "row " << i;
        const int n = static_cast<int>(i + 1);
        EXPECT_EQ(journal::JobValues(record), journal::JobValues(SampleJob(n, n % 4 != 0)));
    }
    // The counts the summary reads agree with the records themselves.
    std::string error;
    auto source = journal::OpenSqliteSource(m_file, error);
    // The counts table must exist for the comparison below to mean anything.
    ASSERT_TRUE(source && source->CountsTable()) << error;
    journal::Summary counted;
    journal::Summary scanned;
    // A filter from time 0 covers the same jobs as the empty filter, so both summaries must write
    // identically.
    journal::JobFilter everything;
    everything.fromUtcMs = 0;
    ASSERT_TRUE(journal::Summarise(*source, {}, counted, error)) << error;
    ASSERT_TRUE(journal::Summarise(*source, everything, scanned, error)) << error;
    EXPECT_EQ(counted.jobs, static_cast<int64_t>(rows.size()));
    std::ostringstream a;
    std::ostringstream b;
    journal::WriteSummary(counted, true, a);
    journal::WriteSummary(scanned, true, b);
    EXPECT_EQ(a.str(), b.str());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // integrity_check returns the single row "ok" when it finds no damage.
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Places where the journal must never be written: the file there (or the link's target)
// stays byte for byte as it was, and no journal is made beside a link or special file.
TEST_F(SqliteJournalTest, LinksAndSpecialFilesAreNeverOpenedAsTheJournal) {
    // Each case prepares `file` in a fresh directory; newJournalBeside tells whether a journal is
    // expected at another path.
    struct PlaceCase {
        const char* name;
        void (*prepare)(const TempDir& dir, const std::string& file);
        bool newJournalBeside;  // else no journal at all
    };
    const PlaceCase cases[] = {
        {"symbolic link to a journal",
         [](const TempDir& dir, const std::string& file) {
             { journal::SqliteJournal j(dir.File("victim.db"), nullptr); }
             // The victim journal is closed before the link is made, so it is a complete journal.
             symlink(dir.File("victim.db").c_str(), file.c_str());
         },
         true},
        {"hard link to a journal",
         [](const TempDir& dir, const std::string& file) {
             { journal::SqliteJournal j(dir.File("victim.db"), nullptr); }
             // The name is a regular file; only the shared inode, with a link count of 2, sets it
             // apart from a plain journal.
             link(dir.File("victim.db").c_str(), file.c_str());
         },
         true},
        {"FIFO", [](const TempDir&, const std::string& file) { mkfifo(file.c_str(), 0664); }, true},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.File("journal.db");
        c.prepare(dir, file);
        const std::string victim = TempDir::Read(dir.File("victim.db"));
        {
            journal::SqliteJournal j(file, nullptr);
            j.RecordJob(SampleJob(1));
            // Every case here expects a new journal beside, so IsOpen must be true.
            EXPECT_EQ(j.IsOpen(), c.newJournalBeside);
            if (c.newJournalBeside) {
                EXPECT_NE(j.File(), file);
                EXPECT_EQ(Jobs(j.File()).size(), 1u);
            }
        }
        // JournalPlaceProblem gives a non-empty description for each of these places.
        EXPECT_FALSE(journal::JournalPlaceProblem(file).empty());
        EXPECT_EQ(TempDir::Read(dir.File("victim.db")), victim);
        struct stat st {};
        EXPECT_NE(lstat((dir.File("victim.db") + "-wal").c_str(), &st), 0);
    }
    // A character device is refused the same way.
    EXPECT_FALSE(journal::JournalPlaceProblem("/dev/zero").empty());
    // A journal file in a directory reached through a link is refused, as a journal beside.
    TempDir dir;
    std::filesystem::create_directory(dir.File("real"));
    symlink(dir.File("real").c_str(), dir.File("linked").c_str());
    {
        journal::SqliteJournal j(dir.File("linked/journal.db"), nullptr);
        j.RecordJob(SampleJob(1));
        // Here no journal is opened anywhere, unlike the cases above.
        EXPECT_FALSE(j.IsOpen());
    }
    // Nothing was written through the link into the real directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("real")));
}

TEST_F(SqliteJournalTest, ForeignFileInPlaceOfACrashedJournalIsNotTakenOverByItsWal) {
    // A station killed while writing leaves journal.db-wal and -shm beside its journal ...
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Five jobs, then _exit skips the destructor, so the WAL and shared-memory files stay
        // behind.
        journal::SqliteJournal j(m_file, nullptr);
        for (int i = 1; i <= 5; ++i) {
            j.RecordJob(SampleJob(i));
        }
        _exit(0);  // no close: the WAL stays
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    struct stat st {};
    // The side files must exist for the rest of the test to mean anything.
    ASSERT_EQ(lstat((m_file + "-wal").c_str(), &st), 0);
    // ... and another program's database is put in its place.
    std::filesystem::remove(m_file);
    const std::string foreign = WriteForeignDatabase(m_dir.File("foreign.db"));
    std::filesystem::rename(m_dir.File("foreign.db"), m_file);

    journal::SqliteJournal j(m_file, &m_log);
    j.RecordJob(SampleJob(6));
    EXPECT_NE(j.File(), m_file);
    // The foreign file keeps its bytes and its notes table still reads.
    EXPECT_EQ(TempDir::Read(m_file), foreign);
    EXPECT_NE(lstat((m_file + "-wal").c_str(), &st), 0);  // moved away, kept
    EXPECT_TRUE(Logged("side files that are not its own were moved"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM notes", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(SqliteJournalTest, FullDiskIsRecoveredFromInTheSameFileAndTheLostRecordsAreCounted) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        RecordingLog log;
        int fault = 0;
        {
            journal::SqliteJournal j(m_file, &log);
            j.RecordJob(SampleJob(1));
            // Soft limit 0, hard limit unlimited, so the child can raise it again below.
            struct rlimit full = {0, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &full);  // the disk is full ...
            // Jobs 2 to 4 fail to write.
            for (int i = 2; i <= 4; ++i) {
                j.RecordJob(SampleJob(i));
            }
            struct rlimit space = {RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &space);  // ... and has room again
            j.RecordJob(SampleJob(5));
            // Exit codes tell the parent which check failed: 3 if a new file was started, 4 if the
            // lost count is not 3, 5 if jobs 1 and 5 are not the two pending.
            fault = j.File() != m_file     ? 3
                    : j.LostRecords() != 3 ? 4
                    : j.PendingJobs() != 2 ? 5
                                           : 0;
        }
        bool reported = false;
        for (const auto& line : log.Lines()) {
            reported = reported || line.find("3 records could not be written") != std::string::npos;
        }
        // 6 means all counts were right but no line reported the three lost records.
        _exit(fault != 0 ? fault : reported ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto rows = Jobs(m_file);
    // Jobs 1 and 5 only, in that order.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], SampleJob(5).jobId);
    // Exactly one journal file: the recovery stayed in m_file.
    EXPECT_EQ(JournalFiles(), std::vector<std::string>{m_file});
}

TEST_F(SqliteJournalTest, JobsEndingTogetherAreAllDurableAndCountedExactly) {
    journal::SqliteJournal j(m_file, &m_log);
    std::vector<std::thread> jobs;
    for (int t = 0; t < 16; ++t) {
        // Ids t * 100 + i + 1 give 1 to 10, 101 to 110 and so on up to 1510, so no two threads
        // write the same id and none is dropped as a duplicate.
        jobs.emplace_back([&j, t] {
            for (int i = 0; i < 10; ++i) {
                j.RecordJob(SampleJob(t * 100 + i + 1, i % 3 != 0));
            }
        });
    }
    for (auto& t : jobs) {
        t.join();
    }
    EXPECT_EQ(Jobs(m_file).size(), 160u);
    EXPECT_EQ(j.PendingJobs(), 160);
}

// Run records and job starts are written without waiting for the disk, even into a WAL
// begun afresh (the journal's first record after it was opened); a job's end record is on
// disk before RecordJob returns.
TEST_F(SqliteJournalTest, OnlyJobRecordsWaitForTheDisk) {
    // The first pass makes a new journal; the second opens the same file again.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "journal opened again" : "new journal");
        journal::SqliteJournal j(m_file, &m_log);
        ASSERT_TRUE(j.IsOpen());
        // Taken after the open, so syncs made while opening do not count.
        const int opened = g_syncs;
        journal::RunRecord run;
        run.runId = existing ? "run-2" : "run-1";
        j.RecordRun(run);
        j.RecordStart(SampleJob(existing ? 2 : 1));
        EXPECT_EQ(g_syncs - opened, 0);
        j.RecordJob(SampleJob(existing ? 2 : 1));
        // The job's end record makes at least one sync before RecordJob returns.
        EXPECT_GE(g_syncs - opened, 1);
    }
    std::string error;
    auto source = journal::OpenSqliteSource(m_file, error);
    ASSERT_TRUE(source) << error;
    int runs = 0;
    ASSERT_TRUE(source->Query(
        "SELECT count(*) FROM runs", {}, [&](const auto& row) { runs = std::stoi(row[0]); }, error))
        << error;
    // One run from each pass; records written without a sync are still in the file.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(Jobs(m_file).size(), 2u);
}

}  // namespace
}  // namespace prov::test

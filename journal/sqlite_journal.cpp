#include "journal/sqlite_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "journal/columns.h"
#include "support/log.h"

namespace prov::journal {
namespace {

// The tables, and job_counts: the summary's counts per station, port, outcome and failure
// reason, kept by a trigger in the same transaction as each job record, so they are exact
// whatever moment a crash comes.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS jobs(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE, run_id TEXT, station TEXT, operator TEXT, version TEXT,
    row_no INTEGER, location TEXT, instance_id TEXT, vid INTEGER, pid INTEGER,
    bcd_usb INTEGER, serial TEXT, devnum INTEGER, start_utc INTEGER, end_utc INTEGER,
    ready_result INTEGER, attempt INTEGER, reset_sent INTEGER, reset_result INTEGER,
    outcome TEXT, status_key TEXT, result_code INTEGER, unconfirmed INTEGER, items TEXT,
    shipped INTEGER NOT NULL DEFAULT 0, ship_error TEXT);
CREATE INDEX IF NOT EXISTS jobs_start ON jobs(start_utc);
CREATE INDEX IF NOT EXISTS jobs_outcome ON jobs(outcome, start_utc, job_id);
CREATE INDEX IF NOT EXISTS jobs_unshipped ON jobs(seq) WHERE shipped = 0;
CREATE INDEX IF NOT EXISTS jobs_set_aside ON jobs(seq) WHERE shipped = 2;
CREATE TABLE IF NOT EXISTS runs(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL UNIQUE, station TEXT, operator TEXT, version TEXT,
    start_utc INTEGER, reset_after_write INTEGER, set_avb_lock INTEGER,
    verify_after_write INTEGER, files TEXT, shipped INTEGER NOT NULL DEFAULT 0,
    ship_error TEXT);
)";

// Jobs in flight: a job's start, removed by the trigger in the same transaction as its end
// record, so a start outlives its job only when the station stopped before the end.
// Readers that do not know the table ignore it.
const char* const kStartsSchema = R"(
CREATE TABLE IF NOT EXISTS job_starts(
    job_id TEXT PRIMARY KEY, station TEXT, row_no INTEGER, location TEXT, serial TEXT,
    start_utc INTEGER);
CREATE TRIGGER IF NOT EXISTS job_starts_end AFTER INSERT ON jobs BEGIN
    DELETE FROM job_starts WHERE job_id = NEW.job_id;
END;
)";

// job_hours: the line view's counts per hour of start time, station, row, outcome and
// failure reason, kept by a trigger in the same transaction as each job record, so a
// day's view reads a few thousand sums instead of every job of the day. Keys may be NULL
// as the job's columns are (such rows are never merged; their sums still add up). The
// index finds a row's last job without reading the day.
const char* const kHoursSchema = R"(
CREATE TABLE job_hours(
    hour_utc INTEGER, station TEXT, row_no INTEGER, outcome TEXT, status_key TEXT,
    result_code INTEGER, jobs INTEGER NOT NULL, unconfirmed_items INTEGER NOT NULL,
    min_start_utc INTEGER, max_end_utc INTEGER,
    PRIMARY KEY(hour_utc, station, row_no, outcome, status_key, result_code));
INSERT INTO job_hours
    SELECT start_utc - (start_utc % 3600000 + 3600000) % 3600000, station, row_no, outcome,
           status_key, result_code,
           count(*), coalesce(sum(unconfirmed), 0), min(start_utc), max(end_utc)
    FROM jobs WHERE start_utc IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6;
CREATE TRIGGER job_hours_insert AFTER INSERT ON jobs WHEN NEW.start_utc IS NOT NULL BEGIN
    INSERT INTO job_hours VALUES(
        NEW.start_utc - (NEW.start_utc % 3600000 + 3600000) % 3600000, NEW.station, NEW.row_no,
        NEW.outcome, NEW.status_key, NEW.result_code, 1, coalesce(NEW.unconfirmed, 0),
        NEW.start_utc, NEW.end_utc)
    ON CONFLICT(hour_utc, station, row_no, outcome, status_key, result_code) DO UPDATE SET
        jobs = jobs + 1, unconfirmed_items = unconfirmed_items + excluded.unconfirmed_items,
        min_start_utc = min(min_start_utc, excluded.min_start_utc),
        max_end_utc = max(coalesce(max_end_utc, excluded.max_end_utc),
                          coalesce(excluded.max_end_utc, max_end_utc));
END;
CREATE INDEX IF NOT EXISTS jobs_station_row ON jobs(station, row_no, start_utc);
)";

const char* const kCountsSchema = R"(
CREATE TABLE job_counts(
    station TEXT NOT NULL, location TEXT NOT NULL, outcome TEXT NOT NULL,
    status_key TEXT NOT NULL, result_code INTEGER NOT NULL, jobs INTEGER NOT NULL,
    unconfirmed_items INTEGER NOT NULL, jobs_with_unconfirmed INTEGER NOT NULL,
    PRIMARY KEY(station, location, outcome, status_key, result_code));
INSERT INTO job_counts
    SELECT coalesce(station, ''), coalesce(location, ''), coalesce(outcome, ''),
           coalesce(status_key, ''), coalesce(result_code, 0), count(*),
           coalesce(sum(unconfirmed), 0), sum(coalesce(unconfirmed, 0) > 0)
    FROM jobs GROUP BY 1, 2, 3, 4, 5;
CREATE TRIGGER job_counts_insert AFTER INSERT ON jobs BEGIN
    INSERT INTO job_counts VALUES(coalesce(NEW.station, ''), coalesce(NEW.location, ''),
        coalesce(NEW.outcome, ''), coalesce(NEW.status_key, ''), coalesce(NEW.result_code, 0),
        1, coalesce(NEW.unconfirmed, 0), coalesce(NEW.unconfirmed, 0) > 0)
    ON CONFLICT(station, location, outcome, status_key, result_code) DO UPDATE SET
        jobs = jobs + 1, unconfirmed_items = unconfirmed_items + excluded.unconfirmed_items,
        jobs_with_unconfirmed = jobs_with_unconfirmed + excluded.jobs_with_unconfirmed;
END;
)";

constexpr size_t kSqliteHeaderSize = 100;
// WAL pages after which a commit checkpoints (SQLite's default, which the journal keeps).
constexpr int kWalAutoCheckpointPages = 1000;
constexpr size_t kApplicationIdOffset = 68;
const char* const kSideSuffixes[] = {"-wal", "-shm", "-journal"};

// One prepared statement, finalised on scope exit.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK) {
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
    Statement stmt(db, std::string("SELECT ") + column + " FROM " + table + " LIMIT 0");
    return static_cast<bool>(stmt);
}

bool HasTable(sqlite3* db, const char* table) {
    Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!stmt) {
        return false;
    }
    sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
    return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

// Brings a journal of any earlier layout up to the current one, in one transaction.
bool EnsureSchema(sqlite3* db) {
    if (!Exec(db, "BEGIN IMMEDIATE")) {
        return false;
    }
    bool ok = Exec(db, kSchema);
    for (const char* table : {"jobs", "runs"}) {
        if (ok && !HasColumn(db, table, "ship_error")) {
            ok = Exec(
                db, (std::string("ALTER TABLE ") + table + " ADD COLUMN ship_error TEXT").c_str());
        }
    }
    if (ok && !HasTable(db, "job_counts")) {
        ok = Exec(db, kCountsSchema);
    }
    ok = ok && Exec(db, kStartsSchema);
    if (ok && !HasTable(db, "job_hours")) {
        ok = Exec(db, kHoursSchema);
    }
    if (ok && !HasTable(db, "journal_file")) {
        // The file's own identity: a path and even an inode number can come back as another
        // file once this one is gone.
        ok = Exec(db, ("CREATE TABLE journal_file(id TEXT NOT NULL); INSERT INTO journal_file "
                       "VALUES('" +
                       NewUuid() + "')")
                          .c_str());
    }
    if (!ok || !Exec(db, "COMMIT")) {
        Exec(db, "ROLLBACK");
        return false;
    }
    return true;
}

template <size_t N>
std::string InsertSql(const char* table, const Column (&columns)[N]) {
    // A record already there (same id) stays as it is: recording is idempotent.
    std::string sql =
        std::string("INSERT OR IGNORE INTO ") + table + "(" + ColumnList(columns) + ") VALUES(";
    for (size_t i = 0; i < N; ++i) {
        sql += i ? ", ?" : "?";
    }
    return sql + ")";
}

// Runs `stmt` (an insert of `columns`, prepared once per connection) with `values`, and
// leaves it reset with no value bound, ready for the next record.
template <size_t N>
bool Insert(sqlite3_stmt* stmt, const Column (&columns)[N],
            const std::vector<std::string>& values) {
    if (stmt == nullptr) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        if (columns[i].integer) {
            sqlite3_bind_int64(stmt, static_cast<int>(i + 1), std::stoll(values[i]));
        } else {
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(),
                              static_cast<int>(values[i].size()), SQLITE_STATIC);
        }
    }
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return done;
}

// Up to `max` rows of `table` that `where` picks, in the order `order` gives; a row's
// `seq` is its rowid.
template <size_t N>
bool ReadRows(sqlite3* db, const char* table, const Column (&columns)[N], const char* where,
              const char* order, size_t max, std::vector<PendingRow>& rows) {
    std::string sql = "SELECT rowid, " + ColumnList(columns) + " FROM " + table + " WHERE " +
                      where + " ORDER BY " + order + " LIMIT " + std::to_string(max);
    Statement stmt(db, sql);
    if (!stmt) {
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        PendingRow row;
        row.seq = sqlite3_column_int64(stmt.get(), 0);
        for (size_t i = 0; i < N; ++i) {
            const unsigned char* text = sqlite3_column_text(stmt.get(), static_cast<int>(i + 1));
            row.values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    return rc == SQLITE_DONE;
}

bool ReadBatch(sqlite3* db, size_t maxJobs, PendingBatch& batch) {
    return ReadRows(db, "runs", kRunColumns, "shipped = 0", "seq", 1000, batch.runs) &&
           ReadRows(db, "jobs", kJobColumns, "shipped = 0", "seq", maxJobs, batch.jobs);
}

std::string FileId(sqlite3* db) {
    Statement stmt(db, "SELECT id FROM journal_file LIMIT 1");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return "";
    }
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

int64_t CountQueued(sqlite3* db) {
    Statement stmt(db, "SELECT count(*) FROM jobs WHERE shipped = 0");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(stmt.get(), 0);
}

// Sets `shipped` (and `ship_error` when given) on exactly the batch's rows.
bool MarkRows(sqlite3* db, const PendingBatch& batch, int state, const std::string* reason) {
    if (!Exec(db, "BEGIN IMMEDIATE")) {
        return false;
    }
    auto mark = [&](const char* table, const std::vector<PendingRow>& rows) {
        Statement stmt(db, std::string("UPDATE ") + table +
                               " SET shipped = ?, ship_error = ? WHERE seq = ? AND shipped = 0");
        if (!stmt) {
            return false;
        }
        for (const PendingRow& row : rows) {
            sqlite3_reset(stmt.get());
            sqlite3_bind_int(stmt.get(), 1, state);
            if (reason != nullptr) {
                sqlite3_bind_text(stmt.get(), 2, reason->data(), static_cast<int>(reason->size()),
                                  SQLITE_STATIC);
            } else {
                sqlite3_bind_null(stmt.get(), 2);
            }
            sqlite3_bind_int64(stmt.get(), 3, row.seq);
            if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
                return false;
            }
        }
        return true;
    };
    if (!mark("runs", batch.runs) || !mark("jobs", batch.jobs) || !Exec(db, "COMMIT")) {
        Exec(db, "ROLLBACK");
        return false;
    }
    return true;
}

std::string StampForName() {
    std::string text = FormatUtc(UtcNowMs());  // 2026-12-15T20:19:39.123Z
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            out += c;
        } else if (c == 'T') {
            out += 'T';
        }
    }
    return out;  // 20261215T201939123
}

std::string DirOf(const std::string& file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : file.substr(0, slash);
}

// What the file's first bytes say: empty, a journal of ours, or something else.
enum class Header { kEmpty, kOurs, kForeign };

Header ReadHeader(const std::string& file) {
    // O_NONBLOCK: a FIFO put in place never holds the open.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Header::kForeign;
    }
    struct stat st {};
    unsigned char header[kSqliteHeaderSize];
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        got = pread(fd, header, sizeof header, 0);
    }
    close(fd);
    if (got == 0) {
        return Header::kEmpty;
    }
    if (got != static_cast<ssize_t>(kSqliteHeaderSize) ||
        std::memcmp(header, "SQLite format 3", 16) != 0) {
        return Header::kForeign;
    }
    const unsigned char* id = header + kApplicationIdOffset;
    const uint32_t value = (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) |
                           (uint32_t{id[2]} << 8) | uint32_t{id[3]};
    return value == static_cast<uint32_t>(kJournalApplicationId) ? Header::kOurs : Header::kForeign;
}

bool HasSideFiles(const std::string& file) {
    struct stat st {};
    for (const char* suffix : kSideSuffixes) {
        if (lstat((file + suffix).c_str(), &st) == 0) {
            return true;
        }
    }
    return false;
}

// Opens an existing journal of the station other than the one written now, for reading
// and marking. Null when it is not one (or cannot be opened).
sqlite3* OpenExisting(const std::string& file, uint64_t& dev, uint64_t& ino) {
    if (!JournalPlaceProblem(file).empty() || ReadHeader(file) != Header::kOurs) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, SqliteJournal::kBusyTimeoutMs);
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !EnsureSchema(db)) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    dev = st.st_dev;
    ino = st.st_ino;
    return db;
}

}  // namespace

std::string JournalPlaceProblem(const std::string& file) {
    struct stat st {};
    const std::string dir = DirOf(file);
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "is not in a real directory (" + dir + " is missing or a link)";
    }
    if (lstat(file.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : "cannot be looked at (" + std::string(strerror(errno)) + ")";
    }
    if (S_ISLNK(st.st_mode)) {
        return "is a symbolic link";
    }
    if (!S_ISREG(st.st_mode)) {
        return "is not a regular file (a directory, FIFO or device)";
    }
    if (st.st_nlink > 1) {
        return "has other hard links";
    }
    return "";
}

std::vector<std::string> StationJournalFiles(const std::string& baseFile) {
    std::vector<std::string> files;
    struct stat st {};
    if (lstat(baseFile.c_str(), &st) == 0) {
        files.push_back(baseFile);
    }
    const std::string dir = DirOf(baseFile);
    std::vector<std::string> others;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 11 && name.compare(0, 8, "journal-") == 0 &&
                name.compare(name.size() - 3, 3, ".db") == 0) {
                const std::string path = (dir == "/" ? "" : dir) + "/" + name;
                if (path != baseFile) {
                    others.push_back(path);
                }
            }
        }
        closedir(d);
    }
    std::sort(others.begin(), others.end());
    files.insert(files.end(), others.begin(), others.end());
    return files;
}

SqliteJournal::SqliteJournal(std::string file, cmLog* log)
    : m_file(file), m_baseFile(std::move(file)), m_log(log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenFile(m_file, true)) {
        StartNewJournal("cannot be used");
    }
}

SqliteJournal::~SqliteJournal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Close();
}

bool SqliteJournal::IsOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_db != nullptr;
}

std::string SqliteJournal::File() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file;
}

int64_t SqliteJournal::LostRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost;
}

sqlite3_stmt* SqliteJournal::InsertStatement(Entry::Kind kind) {
    auto& stmt = m_inserts[static_cast<size_t>(kind)];
    if (stmt == nullptr && m_db != nullptr) {
        std::string sql = kind == Entry::Kind::Job   ? InsertSql("jobs", kJobColumns)
                          : kind == Entry::Kind::Run ? InsertSql("runs", kRunColumns)
                                                     : InsertSql("job_starts", kStartColumns);
        if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            stmt = nullptr;
        }
    }
    return stmt;
}

void SqliteJournal::Close() {
    for (sqlite3_stmt*& stmt : m_inserts) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool SqliteJournal::OpenFile(const std::string& file, bool mayCreate) {
    Close();
    if (!JournalPlaceProblem(file).empty()) {
        return false;
    }
    bool created = false;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
        if (!mayCreate) {
            return false;
        }
        // Made here so that its mode does not depend on the process's umask: the station's
        // group shares it (SQLite gives the -wal and -shm files the same mode).
        int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0664);
        if (fd < 0) {
            return false;
        }
        fchmod(fd, 0664);
        fstat(fd, &st);
        close(fd);
        created = true;
    }
    // Only a file whose header we wrote is opened; an empty one only when we just made it
    // or nothing lies beside it that SQLite would replay into it.
    const Header header = ReadHeader(file);
    if (header == Header::kForeign ||
        (header == Header::kEmpty && !created && HasSideFiles(file))) {
        return false;
    }
    auto fail = [&] {
        Close();
        if (created) {
            unlink(file.c_str());
        }
        return false;
    };
    if (sqlite3_open_v2(file.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        return fail();
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    if (sqlite3_db_readonly(m_db, "main") != 0) {
        return fail();
    }
    // The application id and the tables go into the file itself before WAL mode is set, so
    // the header names the file ours even while later pages sit in the WAL.
    if (header == Header::kEmpty &&
        !Exec(m_db, ("PRAGMA application_id=" + std::to_string(kJournalApplicationId)).c_str())) {
        return fail();
    }
    if (!EnsureSchema(m_db) || !Exec(m_db, "PRAGMA journal_mode=WAL") ||
        !Exec(m_db, "PRAGMA synchronous=FULL")) {
        return fail();
    }
    m_file = file;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
}

bool SqliteJournal::StillOurFile() {
    struct stat st {};
    return stat(m_file.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
}

bool SqliteJournal::StartNewJournal(const std::string& reason) {
    const std::string old = m_file;
    const uint64_t oldDev = m_dev;
    const uint64_t oldIno = m_ino;
    Close();
    auto started = [&] {
        if (m_log != nullptr) {
            m_log->WriteLog("Error:Journal-->%s %s, started a new journal %s", old.c_str(),
                            reason.c_str(), m_file.c_str());
        }
        return true;
    };
    const std::string placeProblem = JournalPlaceProblem(m_baseFile);
    struct stat st {};
    const bool baseThere = lstat(m_baseFile.c_str(), &st) == 0;
    // The same file as before, closed after a failure (a full disk): open it again.
    if (baseThere && oldIno != 0 && st.st_dev == oldDev && st.st_ino == oldIno &&
        OpenFile(m_baseFile, false)) {
        return true;
    }
    // A base file that has gone away is simply made again; one that is still there (bad,
    // read-only, replaced, a link, a FIFO) is left alone and a new name is taken beside it.
    // A device, or a directory that is not a real one, gets no journal beside it: that
    // place is not the station's.
    const bool device = baseThere && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
    struct stat dirSt {};
    const std::string baseDir = DirOf(m_baseFile);
    if (device || lstat(baseDir.c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) {
        if (m_log != nullptr) {
            m_log->WriteLog("Error:Journal-->%s %s; no journal is kept there", m_baseFile.c_str(),
                            placeProblem.c_str());
        }
        m_file = old;
        return false;
    }
    // Side files at the base path that are not the base file's own (the journal we had there
    // was removed or replaced, or the file there is not ours) would be replayed into
    // whatever file is opened there next: they are moved away, and kept, as they may hold
    // the last records of the journal they belonged to.
    const bool oursWentAway = old == m_baseFile && oldIno != 0 &&
                              (!baseThere || st.st_dev != oldDev || st.st_ino != oldIno);
    if (HasSideFiles(m_baseFile) &&
        (oursWentAway || (baseThere && ReadHeader(m_baseFile) != Header::kOurs))) {
        const std::string aside = m_baseFile + ".orphaned-" + StampForName();
        struct stat side {};
        for (const char* suffix : kSideSuffixes) {
            if (lstat((m_baseFile + suffix).c_str(), &side) == 0) {
                rename((m_baseFile + suffix).c_str(), (aside + suffix).c_str());
            }
        }
        if (m_log != nullptr) {
            m_log->WriteLog(
                "Error:Journal-->%s: side files that are not its own were moved to "
                "%s-*",
                m_baseFile.c_str(), aside.c_str());
        }
    }
    if (!baseThere && OpenFile(m_baseFile, true)) {
        return started();
    }
    const std::string dir = DirOf(m_baseFile);
    const std::string stamp = StampForName();
    for (int n = 0; n < 100; ++n) {
        std::string file = (dir == "/" ? "" : dir) + "/journal-" + stamp +
                           (n ? "-" + std::to_string(n) : "") + ".db";
        if (lstat(file.c_str(), &st) == 0) {
            continue;
        }
        if (OpenFile(file, true)) {
            return started();
        }
        break;
    }
    if (m_log != nullptr) {
        m_log->WriteLog("Error:Journal-->%s %s and no new journal could be made in %s, err=%d",
                        old.c_str(), reason.c_str(), dir.c_str(), errno);
    }
    m_file = old;
    return false;
}

void SqliteJournal::ReportRecovery() {
    if (m_lost > m_lostReported && m_log != nullptr) {
        m_log->WriteLog(
            "Info:Journal-->%s written again; %lld records could not be written "
            "before",
            m_file.c_str(), static_cast<long long>(m_lost));
    }
    m_lostReported = m_lost;
}

template <class Write>
bool SqliteJournal::Store(const char* what, size_t records, Write write) {
    int code = SQLITE_OK;
    auto attempt = [&]() -> std::string {
        code = SQLITE_OK;
        if (m_db == nullptr) {
            return "cannot be used";
        }
        if (!StillOurFile()) {
            return "was removed or replaced";
        }
        if (!Exec(m_db, "BEGIN IMMEDIATE")) {
            code = sqlite3_errcode(m_db);
            return std::string("cannot be written (") + sqlite3_errmsg(m_db) + ")";
        }
        if (!write(m_db) || !Exec(m_db, "COMMIT")) {
            code = sqlite3_errcode(m_db);
            std::string error = std::string("cannot be written (") + sqlite3_errmsg(m_db) + ")";
            Exec(m_db, "ROLLBACK");
            return error;
        }
        return "";
    };
    auto written = [&] {
        ReportRecovery();
        return true;
    };
    std::string error = attempt();
    if (error.empty()) {
        return written();
    }
    // A full disk (or a failing write) is no reason to leave the journal: the records are
    // lost, counted, and the same file is written again once space returns.
    if (code == SQLITE_FULL || code == SQLITE_IOERR) {
        m_lost += static_cast<int64_t>(records);
        if (m_log != nullptr) {
            m_log->WriteLog("Error:Journal-->%s %s: %s record lost (%lld lost so far)",
                            m_file.c_str(), error.c_str(), what, static_cast<long long>(m_lost));
        }
        return false;
    }
    if (StartNewJournal(error) && attempt().empty()) {
        return written();
    }
    m_lost += static_cast<int64_t>(records);
    if (m_log != nullptr) {
        m_log->WriteLog("Error:Journal-->%s record lost: no journal can be written", what);
    }
    return false;
}

void SqliteJournal::WriteGroup(const std::vector<Entry*>& group) {
    // A group without a job's end record (runs and job starts alone) is written without a
    // sync: a station starts its run, and a job its device, at once instead of waiting for
    // the disk. Those records reach the disk with the next job record (that commit syncs the
    // whole WAL, its header and the directory entry of a new WAL too) or when the journal
    // is closed (the closing checkpoint syncs), so a power loss before either costs only
    // them; a job's end record is always durable when it reports. Not even the header of a
    // WAL begun afresh is synced (a new WAL's first frames would be under NORMAL): frames
    // are checksummed in a chain from the header, so a torn write loses them and nothing
    // else. No checkpoint runs meanwhile: one without syncs could leave the database
    // half-written by a power loss.
    const bool runsOnly = std::none_of(group.begin(), group.end(),
                                       [](const Entry* e) { return e->kind == Entry::Kind::Job; });
    if (runsOnly && m_db != nullptr) {
        sqlite3_wal_autocheckpoint(m_db, 0);
        Exec(m_db, "PRAGMA synchronous=OFF");
    }
    WriteGroupNow(group);
    if (runsOnly && m_db != nullptr) {
        Exec(m_db, "PRAGMA synchronous=FULL");
        sqlite3_wal_autocheckpoint(m_db, kWalAutoCheckpointPages);
    }
}

void SqliteJournal::WriteGroupNow(const std::vector<Entry*>& group) {
    // Always on m_db: a journal started afresh on a failure is m_db then, and its
    // statements are prepared anew (Close finalized the old ones).
    auto insert = [this](const Entry& e) {
        sqlite3_stmt* stmt = InsertStatement(e.kind);
        switch (e.kind) {
            case Entry::Kind::Job:
                return Insert(stmt, kJobColumns, e.values);
            case Entry::Kind::Run:
                return Insert(stmt, kRunColumns, e.values);
            case Entry::Kind::Start:
                return Insert(stmt, kStartColumns, e.values);
        }
        return false;
    };
    if (group.size() > 1 && m_db != nullptr && StillOurFile() && Exec(m_db, "BEGIN IMMEDIATE")) {
        // One transaction for the group; should it fail, each record goes on its own so
        // that one record's trouble costs no other.
        bool ok = true;
        for (const Entry* e : group) {
            ok = ok && insert(*e);
        }
        if (ok && Exec(m_db, "COMMIT")) {
            ReportRecovery();
            return;
        }
        Exec(m_db, "ROLLBACK");
    }
    for (const Entry* e : group) {
        Store(e->Name(), 1, [&](sqlite3*) { return insert(*e); });
    }
}

void SqliteJournal::Submit(Entry& entry) {
    std::unique_lock<std::mutex> queue(m_queueMutex);
    m_queue.push_back(&entry);
    while (!entry.done) {
        if (m_writing) {
            m_queueDone.wait(queue);
            continue;
        }
        // This caller writes everything queued so far, its own record included.
        m_writing = true;
        std::vector<Entry*> group(m_queue.begin(), m_queue.end());
        m_queue.clear();
        queue.unlock();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            WriteGroup(group);
        }
        queue.lock();
        for (Entry* e : group) {
            e->done = true;
        }
        m_writing = false;
        m_queueDone.notify_all();
    }
}

void SqliteJournal::RecordJob(const JobRecord& record) {
    Entry entry;
    entry.kind = Entry::Kind::Job;
    entry.values = JobValues(record);
    Submit(entry);
}

void SqliteJournal::RecordStart(const JobRecord& started) {
    Entry entry;
    entry.kind = Entry::Kind::Start;
    entry.values = StartValues(started);
    Submit(entry);
}

void SqliteJournal::RecordRun(const RunRecord& record) {
    Entry entry;
    entry.kind = Entry::Kind::Run;
    entry.values = RunValues(record);
    Submit(entry);
}

bool SqliteJournal::ReadPending(size_t maxJobs, PendingBatch& batch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    batch = PendingBatch();
    bool readable = false;
    if (m_db != nullptr && StillOurFile()) {
        if (!ReadBatch(m_db, maxJobs, batch)) {
            return false;
        }
        readable = true;
        if (!batch.Empty()) {
            batch.file = m_file;
            batch.fileId = FileId(m_db);
            batch.dev = m_dev;
            batch.ino = m_ino;
            return true;
        }
    }
    // Then the station's other journal files, until each one's queue is empty.
    for (const std::string& file : StationJournalFiles(m_baseFile)) {
        uint64_t dev = 0;
        uint64_t ino = 0;
        sqlite3* db = OpenExisting(file, dev, ino);
        if (db == nullptr) {
            continue;
        }
        PendingBatch other;
        const bool current = m_db != nullptr && dev == m_dev && ino == m_ino;
        const bool ok = !current && ReadBatch(db, maxJobs, other);
        other.fileId = FileId(db);
        sqlite3_close_v2(db);
        if (!ok) {
            continue;
        }
        readable = true;
        if (!other.Empty()) {
            other.file = file;
            other.dev = dev;
            other.ino = ino;
            batch = std::move(other);
            return true;
        }
    }
    return readable;
}

bool SqliteJournal::ReadStarts(size_t max, std::vector<PendingRow>& starts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    starts.clear();
    if (m_db == nullptr || !StillOurFile()) {
        return true;  // no file written now: no job of it is known to be in flight
    }
    return ReadRows(m_db, "job_starts", kStartColumns, "start_utc IS NOT NULL",
                    "start_utc DESC, job_id", max, starts);
}

sqlite3* SqliteJournal::ConnectionFor(const PendingBatch& batch, sqlite3*& own) {
    own = nullptr;
    if (batch.fileId.empty()) {
        return nullptr;
    }
    if (m_db != nullptr && batch.dev == m_dev && batch.ino == m_ino && StillOurFile() &&
        FileId(m_db) == batch.fileId) {
        return m_db;
    }
    uint64_t dev = 0;
    uint64_t ino = 0;
    own = OpenExisting(batch.file, dev, ino);
    if (own != nullptr && (dev != batch.dev || ino != batch.ino || FileId(own) != batch.fileId)) {
        sqlite3_close_v2(own);
        own = nullptr;
    }
    return own;
}

bool SqliteJournal::MarkShipped(const PendingBatch& batch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sqlite3* own = nullptr;
    sqlite3* db = ConnectionFor(batch, own);
    if (db == nullptr) {
        return true;  // the file the batch came from is gone: nothing of it is left queued
    }
    const bool ok = MarkRows(db, batch, kShipped, nullptr);
    sqlite3_close_v2(own);
    return ok;
}

bool SqliteJournal::SetAside(const PendingBatch& batch, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sqlite3* own = nullptr;
    sqlite3* db = ConnectionFor(batch, own);
    if (db == nullptr) {
        return true;
    }
    const bool ok = MarkRows(db, batch, kSetAside, &reason);
    sqlite3_close_v2(own);
    return ok;
}

int64_t SqliteJournal::PendingJobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t total = -1;
    bool currentCounted = false;
    if (m_db != nullptr && StillOurFile()) {
        total = CountQueued(m_db);
        currentCounted = total >= 0;
    }
    for (const std::string& file : StationJournalFiles(m_baseFile)) {
        uint64_t dev = 0;
        uint64_t ino = 0;
        sqlite3* db = OpenExisting(file, dev, ino);
        if (db == nullptr) {
            continue;
        }
        if (!(currentCounted && dev == m_dev && ino == m_ino)) {
            const int64_t n = CountQueued(db);
            if (n >= 0) {
                total = (total < 0 ? 0 : total) + n;
            }
        }
        sqlite3_close_v2(db);
    }
    return total;
}

}  // namespace prov::journal

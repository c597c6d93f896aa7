#include "journal/sqlite_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/columns.h"
#include "support/log.h"

namespace prov::journal {
namespace {

const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS jobs(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE, run_id TEXT, station TEXT, operator TEXT, version TEXT,
    row_no INTEGER, location TEXT, instance_id TEXT, vid INTEGER, pid INTEGER,
    bcd_usb INTEGER, serial TEXT, devnum INTEGER, start_utc INTEGER, end_utc INTEGER,
    ready_result INTEGER, attempt INTEGER, reset_sent INTEGER, reset_result INTEGER,
    outcome TEXT, status_key TEXT, result_code INTEGER, unconfirmed INTEGER, items TEXT,
    shipped INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS jobs_start ON jobs(start_utc);
CREATE INDEX IF NOT EXISTS jobs_unshipped ON jobs(seq) WHERE shipped = 0;
CREATE TABLE IF NOT EXISTS runs(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL UNIQUE, station TEXT, operator TEXT, version TEXT,
    start_utc INTEGER, reset_after_write INTEGER, set_avb_lock INTEGER,
    verify_after_write INTEGER, files TEXT, shipped INTEGER NOT NULL DEFAULT 0);
)";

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

template <size_t N>
bool Insert(sqlite3* db, const char* table, const Column (&columns)[N],
            const std::vector<std::string>& values) {
    Statement stmt(db, InsertSql(table, columns));
    if (!stmt) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        if (columns[i].integer) {
            sqlite3_bind_int64(stmt.get(), static_cast<int>(i + 1), std::stoll(values[i]));
        } else {
            sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), values[i].data(),
                              static_cast<int>(values[i].size()), SQLITE_STATIC);
        }
    }
    return sqlite3_step(stmt.get()) == SQLITE_DONE;
}

template <size_t N>
bool ReadRows(sqlite3* db, const char* table, const Column (&columns)[N], size_t max,
              std::vector<PendingRow>& rows) {
    std::string sql = "SELECT seq, " + ColumnList(columns) + " FROM " + table +
                      " WHERE shipped = 0 ORDER BY seq LIMIT " + std::to_string(max);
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

}  // namespace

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

void SqliteJournal::Close() {
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool SqliteJournal::OpenFile(const std::string& file, bool mayCreate) {
    Close();
    bool created = false;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        if (!mayCreate) {
            return false;
        }
        // Made here so that its mode does not depend on the process's umask: the station's
        // group shares it (SQLite gives the -wal and -shm files the same mode).
        int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0664);
        if (fd < 0) {
            return false;
        }
        fchmod(fd, 0664);
        fstat(fd, &st);
        close(fd);
        created = true;
    }
    auto fail = [&] {
        Close();
        if (created) {
            unlink(file.c_str());
        }
        return false;
    };
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        return fail();
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    if (sqlite3_db_readonly(m_db, "main") != 0) {
        return fail();
    }
    // A file of ours carries our application id; an empty file is made ours. Anything
    // else (another program's database, a damaged file) is not touched.
    int id = -1;
    int count = -1;
    {
        Statement appId(m_db, "PRAGMA application_id");
        Statement tables(m_db, "SELECT count(*) FROM sqlite_master");
        if (appId && tables && sqlite3_step(appId.get()) == SQLITE_ROW &&
            sqlite3_step(tables.get()) == SQLITE_ROW) {
            id = sqlite3_column_int(appId.get(), 0);
            count = sqlite3_column_int(tables.get(), 0);
        }
    }  // finished before the journal mode may change
    if (id != kJournalApplicationId && !(id == 0 && count == 0)) {
        return fail();
    }
    if (!Exec(m_db, "PRAGMA journal_mode=WAL") || !Exec(m_db, "PRAGMA synchronous=FULL") ||
        !Exec(m_db, kSchema) ||
        !Exec(m_db, ("PRAGMA application_id=" + std::to_string(kJournalApplicationId)).c_str())) {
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
    Close();
    std::string dir = ".";
    size_t slash = m_baseFile.rfind('/');
    if (slash != std::string::npos) {
        dir = m_baseFile.substr(0, slash);
    }
    // A base file that has gone away is simply made again; one that is still there (bad,
    // read-only, replaced) is left alone and a new name is taken beside it.
    struct stat st {};
    if (stat(m_baseFile.c_str(), &st) != 0 && OpenFile(m_baseFile, true)) {
        if (m_log != nullptr) {
            m_log->WriteLog("Error:Journal-->%s %s, started a new journal %s", old.c_str(),
                            reason.c_str(), m_file.c_str());
        }
        return true;
    }
    const std::string stamp = StampForName();
    for (int n = 0; n < 100; ++n) {
        std::string file = dir + "/journal-" + stamp + (n ? "-" + std::to_string(n) : "") + ".db";
        if (stat(file.c_str(), &st) == 0) {
            continue;
        }
        if (OpenFile(file, true)) {
            if (m_log != nullptr) {
                m_log->WriteLog("Error:Journal-->%s %s, started a new journal %s", old.c_str(),
                                reason.c_str(), m_file.c_str());
            }
            return true;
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

template <class Write>
void SqliteJournal::Store(const char* what, Write write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto attempt = [&]() -> std::string {
        if (m_db == nullptr) {
            return "cannot be used";
        }
        if (!StillOurFile()) {
            return "was removed or replaced";
        }
        if (!Exec(m_db, "BEGIN IMMEDIATE")) {
            return std::string("cannot be written (") + sqlite3_errmsg(m_db) + ")";
        }
        if (!write(m_db) || !Exec(m_db, "COMMIT")) {
            std::string error = std::string("cannot be written (") + sqlite3_errmsg(m_db) + ")";
            Exec(m_db, "ROLLBACK");
            return error;
        }
        return "";
    };
    std::string error = attempt();
    if (error.empty()) {
        return;
    }
    if (StartNewJournal(error) && attempt().empty()) {
        return;
    }
    if (m_log != nullptr) {
        m_log->WriteLog("Error:Journal-->%s record lost: no journal can be written", what);
    }
}

void SqliteJournal::RecordJob(const JobRecord& record) {
    const std::vector<std::string> values = JobValues(record);
    Store("job", [&](sqlite3* db) { return Insert(db, "jobs", kJobColumns, values); });
}

void SqliteJournal::RecordRun(const RunRecord& record) {
    const std::vector<std::string> values = RunValues(record);
    Store("run", [&](sqlite3* db) { return Insert(db, "runs", kRunColumns, values); });
}

bool SqliteJournal::ReadPending(size_t maxJobs, PendingBatch& batch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    batch = PendingBatch();
    if (m_db == nullptr) {
        return false;
    }
    return ReadRows(m_db, "runs", kRunColumns, 1000, batch.runs) &&
           ReadRows(m_db, "jobs", kJobColumns, maxJobs, batch.jobs);
}

bool SqliteJournal::MarkShipped(const PendingBatch& batch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return false;
    }
    auto mark = [&](const char* table, const std::vector<PendingRow>& rows) {
        if (rows.empty()) {
            return true;
        }
        Statement stmt(m_db, std::string("UPDATE ") + table +
                                 " SET shipped = 1 WHERE shipped = 0 AND seq <= ?");
        if (!stmt) {
            return false;
        }
        sqlite3_bind_int64(stmt.get(), 1, rows.back().seq);
        return sqlite3_step(stmt.get()) == SQLITE_DONE;
    };
    if (!Exec(m_db, "BEGIN IMMEDIATE")) {
        return false;
    }
    if (!mark("runs", batch.runs) || !mark("jobs", batch.jobs) || !Exec(m_db, "COMMIT")) {
        Exec(m_db, "ROLLBACK");
        return false;
    }
    return true;
}

int64_t SqliteJournal::PendingJobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return -1;
    }
    Statement stmt(m_db, "SELECT count(*) FROM jobs WHERE shipped = 0");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(stmt.get(), 0);
}

}  // namespace prov::journal

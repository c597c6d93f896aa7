/*
 * Opens station journal files for reading and presents them to queries as one SqlSource. A single
 * file is queried directly. Several files are attached to one connection under the schemas main,
 * j1, j2 and so on, and temporary UNION ALL views join their tables, so callers see names such as
 * all_jobs in place of jobs. Each file must be a regular file whose application id marks it as a
 * journal. Optional tables and columns are detected by whether a probing statement prepares.
 * Failures come back as a message, which names who may read the file and how to join their group
 * when access is the cause.
 */
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "journal/columns.h"
#include "journal/sql_source.h"
#include "journal/sqlite_journal.h"

namespace prov::journal {
namespace {

// Owns its connection and closes it on destruction. The names are either real tables of one file
// or temporary views over several; an empty name stands for a part the files lack, and its
// accessor returns null.
class SqliteSource final : public SqlSource {
public:
    SqliteSource(sqlite3* db, std::string jobs, std::string counts, bool shipState,
                 std::string starts, std::string hours)
        : m_db(db),
          m_jobs(std::move(jobs)),
          m_counts(std::move(counts)),
          m_starts(std::move(starts)),
          m_hours(std::move(hours)),
          m_shipState(shipState) {}
    ~SqliteSource() override { sqlite3_close_v2(m_db); }
    const char* JobsTable() const override { return m_jobs.c_str(); }
    const char* CountsTable() const override {
        return m_counts.empty() ? nullptr : m_counts.c_str();
    }
    const char* StartsTable() const override {
        return m_starts.empty() ? nullptr : m_starts.c_str();
    }
    const char* HoursTable() const override { return m_hours.empty() ? nullptr : m_hours.c_str(); }
    bool HasShipState() const override { return m_shipState; }
    // Binds each parameter as text at position i+1, so the `?` placeholders take params in order;
    // SQLITE_STATIC holds because params outlive the statement, which is finalized before
    // returning. One values vector is reused for every row, so the callback must copy what it
    // keeps, and a NULL column arrives as an empty string. Returns false with the connection's
    // message when the SQL does not prepare or stepping ends on anything but SQLITE_DONE; rows
    // already passed to the callback stay delivered.
    bool Query(const std::string& sql, const std::vector<std::string>& params,
               const RowCallback& row, std::string& error) override {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(m_db);
            return false;
        }
        for (size_t i = 0; i < params.size(); ++i) {
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_STATIC);
        }
        const int columns = sqlite3_column_count(stmt);
        std::vector<std::string> values(static_cast<size_t>(columns));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                // The length is read after sqlite3_column_text so that it matches the text form,
                // which keeps values with embedded zero bytes whole.
                values[static_cast<size_t>(c)].assign(
                    text != nullptr ? reinterpret_cast<const char*>(text) : "",
                    static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
            }
            row(values);
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(m_db);
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE;
    }

private:
    sqlite3* m_db;
    std::string m_jobs;
    std::string m_counts;
    std::string m_starts;
    std::string m_hours;
    bool m_shipState;
};

// Tells whether a table or column exists without reading rows: the statement only has to prepare,
// and preparing fails on an unknown schema, table or column. Every {s} is replaced first, so
// "SELECT jobs FROM {s}.job_counts" with schema j2 becomes "SELECT jobs FROM j2.job_counts".
bool Has(sqlite3* db, const std::string& schema, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string text = sql;
    for (size_t at; (at = text.find("{s}")) != std::string::npos;) {
        text.replace(at, 3, schema);
    }
    const bool ok = sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
    sqlite3_finalize(stmt);
    return ok;
}

// When this user may not read (or, for a WAL journal, share) the file: who may, and how to
// become one of them.
std::string PermissionProblem(const std::string& file) {
    // Checks the main file and its -wal and -shm side files, skipping any that does not exist. The
    // main file needs read access only, the side files read and write, since a WAL reader also
    // writes the shared-memory file. The first path that fails gives the message; if none fails,
    // the result is empty.
    for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            continue;
        }
        const bool mainFile = path == file;
        if (access(path.c_str(), mainFile ? R_OK : (R_OK | W_OK)) == 0) {
            continue;
        }
        const passwd* owner = getpwuid(st.st_uid);
        const group* grp = getgrgid(st.st_gid);
        // A group or user with no name in the system database is shown by its number.
        const std::string groupName = grp != nullptr ? grp->gr_name : std::to_string(st.st_gid);
        const passwd* me = getpwuid(geteuid());
        char mode[8];
        // Only the permission bits, as four octal digits: st_mode 0100664 gives "0664".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + ": permission denied (owner " +
               (owner != nullptr ? owner->pw_name : std::to_string(st.st_uid)) + ", group " +
               groupName + ", mode " + mode + "); the station's operators are in group " +
               groupName + ": sudo adduser " +
               (me != nullptr ? me->pw_name : std::to_string(geteuid())) + " " + groupName +
               " (then log in again)";
    }
    return "";
}

// Opens `file` as a journal for reading, or says why not.
sqlite3* OpenJournalFile(const std::string& file, std::string& error) {
    struct stat st {};
    // Checked before SQLite sees the path, so a missing path, a directory, a FIFO or a device is
    // never opened.
    if (stat(file.c_str(), &st) != 0) {
        error = file + ": no such journal";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = file + ": not a regular file (a directory, FIFO or device)";
        return nullptr;
    }
    sqlite3* db = nullptr;
    // Read-write without create: a WAL journal needs its shared-memory file, which a
    // read-only connection cannot make. Nothing here writes; a user who may not write the
    // file still reads it read-only.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a connection even when it fails, so it is closed before the
        // read-only try.
        sqlite3_close_v2(db);
        db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            error = file + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
            // A permission explanation, when there is one, replaces SQLite's own message.
            if (std::string why = PermissionProblem(file); !why.empty()) {
                error = why;
            }
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    // Waits up to kBusyTimeoutMs (5000 ms) for a writer's lock instead of failing at once.
    sqlite3_busy_timeout(db, SqliteJournal::kBusyTimeoutMs);
    sqlite3_stmt* stmt = nullptr;
    int id = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        id = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    if (id != kJournalApplicationId) {
        // A journal this user may not fully read fails here as well: say so, not "damaged".
        error = file + ": not a provisioning journal (or damaged)";
        if (std::string why = PermissionProblem(file); !why.empty()) {
            error = why;
        }
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

}  // namespace

// Detects the optional parts of one file: the job_counts, job_starts and job_hours tables and the
// ship_error column. A missing table is passed as an empty name.
std::unique_ptr<SqlSource> OpenSqliteSource(const std::string& file, std::string& error) {
    sqlite3* db = OpenJournalFile(file, error);
    if (db == nullptr) {
        return nullptr;
    }
    return std::make_unique<SqliteSource>(
        db, "jobs", Has(db, "main", "SELECT jobs FROM main.job_counts") ? "job_counts" : "",
        Has(db, "main", "SELECT ship_error FROM main.jobs"),
        Has(db, "main", "SELECT start_utc FROM main.job_starts") ? "job_starts" : "",
        Has(db, "main", "SELECT max_end_utc FROM main.job_hours") ? "job_hours" : "");
}

// Each file is opened once only to check that it is a readable journal, then closed. Files that
// fail are left out, and the first failure is the message when none pass. A single file goes
// through OpenSqliteSource; several are joined on the connection of the first.
std::unique_ptr<SqlSource> OpenStationSource(const std::string& baseFile, std::string& error) {
    std::vector<std::string> files;
    std::string firstError;
    for (const std::string& file : StationJournalFiles(baseFile)) {
        std::string why;
        if (sqlite3* db = OpenJournalFile(file, why)) {
            sqlite3_close_v2(db);
            files.push_back(file);
        } else if (firstError.empty()) {
            firstError = why;
        }
    }
    if (files.empty()) {
        error = firstError.empty() ? baseFile + ": no such journal" : firstError;
        return nullptr;
    }
    if (files.size() == 1) {
        return OpenSqliteSource(files[0], error);
    }
    sqlite3* db = OpenJournalFile(files[0], error);
    if (db == nullptr) {
        return nullptr;
    }
    // Raises the cap on attached databases. SQLite cannot raise it past the hard maximum it was
    // built with, and an ATTACH beyond the cap ends the whole open below.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 125);
    std::vector<std::string> schemas = {"main"};
    // Files after the first get schema names from their index (j1, j2, …), and each path is bound
    // as a parameter, so only the generated name enters the SQL text. A single file that cannot be
    // attached fails the whole source.
    for (size_t i = 1; i < files.size(); ++i) {
        const std::string schema = "j" + std::to_string(i);
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "ATTACH DATABASE ? AS " + schema;
        bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_text(stmt, 1, files[i].c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(stmt) == SQLITE_DONE;
        }
        sqlite3_finalize(stmt);
        if (!ok) {
            error = files[i] + ": cannot be read with the others (" + sqlite3_errmsg(db) + ")";
            sqlite3_close_v2(db);
            return nullptr;
        }
        schemas.push_back(schema);
    }
    // counts, hours and shipState stay true only if every file has that part, since each UNION ALL
    // view below reads it from every member. Starts are instead gathered from just the files that
    // have them.
    bool counts = true;
    bool hours = true;
    bool shipState = true;
    std::vector<std::string> withStarts;  // the files that keep starts (older ones do not)
    for (const std::string& schema : schemas) {
        counts = counts && Has(db, schema, "SELECT jobs FROM {s}.job_counts");
        shipState = shipState && Has(db, schema, "SELECT ship_error FROM {s}.jobs");
        hours = hours && Has(db, schema, "SELECT max_end_utc FROM {s}.job_hours");
        if (Has(db, schema, "SELECT start_utc FROM {s}.job_starts")) {
            withStarts.push_back(schema);
        }
    }
    std::string startView;
    for (const std::string& schema : withStarts) {
        startView += (startView.empty() ? "CREATE TEMP VIEW all_job_starts AS " : " UNION ALL ") +
                     ("SELECT * FROM " + schema + ".job_starts");
    }
    // Columns are named rather than taken with *, so each file contributes the same columns in the
    // same order. ship_error joins only when every file has it.
    const std::string columns =
        ColumnList(kJobColumns) + ", shipped" + (shipState ? ", ship_error" : "");
    std::string jobs = "CREATE TEMP VIEW all_jobs AS ";
    std::string countView = "CREATE TEMP VIEW all_job_counts AS ";
    std::string hourView = "CREATE TEMP VIEW all_job_hours AS ";
    // With schemas main and j1, the jobs view reads "SELECT <columns> FROM main.jobs UNION ALL
    // SELECT <columns> FROM j1.jobs".
    for (size_t i = 0; i < schemas.size(); ++i) {
        jobs += (i ? " UNION ALL " : "") + ("SELECT " + columns + " FROM " + schemas[i] + ".jobs");
        countView += (i ? " UNION ALL " : "") + ("SELECT * FROM " + schemas[i] + ".job_counts");
        hourView += (i ? " UNION ALL " : "") + ("SELECT * FROM " + schemas[i] + ".job_hours");
    }
    // The views are TEMP, so they exist only in this connection and nothing is written to any
    // journal file. The counts, hours and starts views are created only when that part was found.
    if (sqlite3_exec(db, jobs.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        (counts && sqlite3_exec(db, countView.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ||
        (hours && sqlite3_exec(db, hourView.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ||
        (!startView.empty() &&
         sqlite3_exec(db, startView.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)) {
        error = baseFile + ": " + sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return nullptr;
    }
    // The source is handed view names in place of table names; an empty name marks a missing part.
    return std::make_unique<SqliteSource>(db, "all_jobs", counts ? "all_job_counts" : "", shipState,
                                          startView.empty() ? "" : "all_job_starts",
                                          hours ? "all_job_hours" : "");
}

}  // namespace prov::journal

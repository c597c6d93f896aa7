/*
 * Connects to the central PostgreSQL database, writes journal rows into it and opens it for
 * reading. ConnectTo checks the connection string, then drives libpq's non-blocking connect
 * against a deadline. Run sends one parameterised statement and drains its results under a
 * deadline; Command and InsertRows build on it. PgShipTarget keeps one connection in its Impl:
 * Connect creates the tables, triggers and index in one locked transaction, while Ship and
 * ShipStarts insert in a transaction and drop the connection on any failure, so Connect has to run
 * again before the next call. OpenPgSource returns a PgSource that streams query rows one at a
 * time.
 */
#include "journal/pg_central.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "journal/columns.h"
#include "journal/journal_settings.h"
#include "journal/libpq_on_demand.h"

namespace prov::journal {
namespace {

// Rows per INSERT statement (each row takes one parameter per column).
constexpr size_t kRowsPerInsert = 100;

// Makes a libpq message fit on one log line. Trailing newlines and spaces go, and inner newlines
// become spaces, so "FATAL: x\nDETAIL: y\n" becomes "FATAL: x DETAIL: y". A null message gives an
// empty string.
std::string Trimmed(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

// The key whose value breaks a key=value connection string (or what else is wrong with
// it), named without any of the string's text: libpq's own message quotes the string, and
// a password fragment must never reach a log.
std::string MalformedConnectionString(const std::string& conninfo) {
    // A URI is not split into keys here, so it gets one fixed message. rfind(prefix, 0) == 0 is a
    // prefix test.
    if (conninfo.rfind("postgresql://", 0) == 0 || conninfo.rfind("postgres://", 0) == 0) {
        return "the connection URI is malformed";
    }
    // Only key names ever go into the messages below; values are skipped over and never copied.
    std::string lastKey;
    size_t i = 0;
    auto space = [&] {
        while (i < conninfo.size() && std::isspace(static_cast<unsigned char>(conninfo[i]))) {
            ++i;
        }
    };
    // Each pass reads one "key = value" pair. Spaces are allowed around '='.
    for (space(); i < conninfo.size(); space()) {
        size_t keyStart = i;
        while (i < conninfo.size() && conninfo[i] != '=' &&
               !std::isspace(static_cast<unsigned char>(conninfo[i]))) {
            ++i;
        }
        std::string key = conninfo.substr(keyStart, i - keyStart);
        space();
        // The text ran out, or a word is followed by something other than '='. This happens, for
        // example, after an unquoted value with a space in it: the word after the space is read as
        // a key.
        if (i >= conninfo.size() || conninfo[i] != '=') {
            return lastKey.empty()
                       ? "the connection string is malformed (a word without '=' at its start)"
                       : "the connection string is malformed after the value of key '" + lastKey +
                             "' (a value with a space must be quoted)";
        }
        bool known = false;
        // The key is compared against every keyword libpq knows. If PQconndefaults returns null,
        // `known` stays false and the key is reported as unknown.
        if (PQconninfoOption* defaults = PQconndefaults()) {
            for (PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
                known = known || key == o->keyword;
            }
            PQconninfoFree(defaults);
        }
        if (!known) {
            return "the connection string has an unknown key (" +
                   (lastKey.empty() ? std::string("the first one") : "after '" + lastKey + "'") +
                   ")";
        }
        // Steps over the '=' and any spaces before the value.
        ++i;
        space();
        // A quoted value runs to the next quote that no backslash escapes. In 'it\'s', the inner
        // quote is skipped by the `i += 1`, so only the last quote closes the value.
        if (i < conninfo.size() && conninfo[i] == '\'') {
            for (++i; i < conninfo.size() && conninfo[i] != '\''; ++i) {
                i += conninfo[i] == '\\' ? 1 : 0;
            }
            if (i >= conninfo.size()) {
                return "the value of key '" + key + "' has no closing quote";
            }
            ++i;
        } else {
            while (i < conninfo.size() && !std::isspace(static_cast<unsigned char>(conninfo[i]))) {
                i += conninfo[i] == '\\' ? 2 : 1;
            }
        }
        lastKey = key;
    }
    // Every pair scanned cleanly, yet PQconninfoParse still refused the string, so a value itself
    // must be at fault.
    return "the value of a key is not valid";
}

using Deadline = std::chrono::steady_clock::time_point;

// Deadlines use the steady clock, so a change of wall-clock time neither shortens nor stretches a
// wait.
Deadline After(uint32_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Waits until the connection's socket is ready (for reading, or writing) or the deadline
// passes. False on time-out.
bool WaitSocket(PGconn* conn, bool forWrite, Deadline deadline) {
    // The time left is taken once. With 30 s to go, poll waits up to 30000 ms. It retries after a
    // signal, and any ready state (including an error condition on the socket) returns true.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
        return false;
    }
    pollfd fd{PQsocket(conn), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int rc;
    do {
        rc = poll(&fd, 1, static_cast<int>(left));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Returns an open connection, or null with `error` set. The string is parsed first, so a malformed
// string gets the text-free message from MalformedConnectionString instead of libpq's, which
// quotes it.
PGconn* ConnectTo(const std::string& conninfo, uint32_t waitMs, std::string& error) {
    if (!LibPqAvailable(error)) {
        return nullptr;
    }
    char* parseError = nullptr;
    if (PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parseError)) {
        PQconninfoFree(parsed);
    } else {
        PQfreemem(parseError);
        error = MalformedConnectionString(conninfo);
        return nullptr;
    }
    // connect_timeout is passed in whole seconds (kConnectTimeoutS).
    const std::string timeout = std::to_string(kConnectTimeoutS);
    // Earlier entries lose to later ones: the connection string's own settings win.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "provisor", conninfo.c_str(), nullptr};
    // The 1 (expand_dbname) makes libpq read the "dbname" value as a complete connection string or
    // URI. The caller's whole string is expanded there.
    PGconn* conn = PQconnectStartParams(keys, values, 1);
    // libpq returns null only when it cannot allocate the connection object.
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
        error = conn != nullptr ? Trimmed(PQerrorMessage(conn)) : "out of memory";
        PQfinish(conn);
        return nullptr;
    }
    // Polled here, so a server that accepts and never answers costs at most `waitMs`.
    const Deadline deadline = After(waitMs);
    // libpq requires a freshly started connection to be treated as if PQconnectPoll had just
    // returned PGRES_POLLING_WRITING.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
        // The wait direction follows the last poll result: WRITING waits for the socket to be
        // writable, READING for it to be readable. All waits share one deadline.
        if (!WaitSocket(conn, status == PGRES_POLLING_WRITING, deadline)) {
            error = "no answer from the server within " + std::to_string(waitMs) + " ms";
            PQfinish(conn);
            return nullptr;
        }
        status = PQconnectPoll(conn);
    }
    // A poll that ended in PGRES_POLLING_FAILED is caught here, with libpq's reason.
    if (PQstatus(conn) != CONNECTION_OK) {
        error = Trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Runs one statement (with text parameters) and waits for its end at most until
// `deadline`. `sqlState` gets the server's error code when it refused the statement.
bool Run(PGconn* conn, const std::string& sql, const std::vector<const char*>& params,
         Deadline deadline, std::string& error, std::string* sqlState = nullptr) {
    // Sends the statement without waiting. Parameter types are left to the server, and every value
    // and result is text.
    if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                           params.data(), nullptr, nullptr, 0)) {
        error = Trimmed(PQerrorMessage(conn));
        return false;
    }
    // In non-blocking mode, PQflush returns 1 while data is still queued. Between writes, input is
    // consumed so the server's replies never stall the send.
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed < 0) {
            error = Trimmed(PQerrorMessage(conn));
            return false;
        }
        if (flushed == 0) {
            break;
        }
        if (!WaitSocket(conn, true, deadline)) {
            error = "no answer from the server in time";
            return false;
        }
        PQconsumeInput(conn);
    }
    bool ok = true;
    bool any = false;
    // Collects results until PQgetResult returns null, so the connection is ready for the next
    // statement. Only the last refused result's message and SQLSTATE are kept.
    for (;;) {
        while (PQisBusy(conn)) {
            if (!WaitSocket(conn, false, deadline)) {
                error = "no answer from the server in time";
                return false;
            }
            if (!PQconsumeInput(conn)) {
                error = Trimmed(PQerrorMessage(conn));
                return false;
            }
        }
        PGresult* result = PQgetResult(conn);
        if (result == nullptr) {
            break;
        }
        any = true;
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            ok = false;
            error = Trimmed(PQresultErrorMessage(result));
            if (sqlState != nullptr) {
                const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
                *sqlState = state != nullptr ? state : "";
            }
        }
        PQclear(result);
    }
    // A statement that produced no result at all means the connection failed first; the
    // connection's own message is then the reason.
    if (ok && !any) {
        error = Trimmed(PQerrorMessage(conn));
        return false;
    }
    return ok;
}

// A statement without parameters, such as BEGIN or CREATE.
bool Command(PGconn* conn, const std::string& sql, Deadline deadline, std::string& error) {
    return Run(conn, sql, {}, deadline, error);
}

template <size_t N>
std::string CreateTable(const char* table, const Column (&columns)[N], const char* key) {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table + "(";
    for (size_t i = 0; i < N; ++i) {
        sql += std::string(i ? ", " : "") + columns[i].name +
               (columns[i].integer ? " BIGINT" : " TEXT");
        if (std::string(columns[i].name) == key) {
            sql += " PRIMARY KEY";
        }
    }
    return sql + ", received TIMESTAMPTZ NOT NULL DEFAULT now())";
}

// Inserts the rows, skipping those whose `key` is in `table` already, and, when `endedIn`
// is given, those whose key is in that table too.
template <size_t N>
bool InsertRows(PGconn* conn, const char* table, const Column (&columns)[N], const char* key,
                const std::vector<PendingRow>& rows, Deadline deadline, std::string& error,
                std::string& sqlState, const char* endedIn = nullptr) {
    // Sends at most kRowsPerInsert rows per statement: 250 rows go out as 100, 100 and 50. Each
    // row needs at least N values.
    for (size_t first = 0; first < rows.size(); first += kRowsPerInsert) {
        const size_t count = std::min(kRowsPerInsert, rows.size() - first);
        std::string sql = std::string("INSERT INTO ") + table + "(" + ColumnList(columns) + ") ";
        sql += endedIn == nullptr ? "VALUES " : "SELECT * FROM (VALUES ";
        std::vector<const char*> params;
        int n = 0;
        for (size_t r = 0; r < count; ++r) {
            sql += r ? ", (" : "(";
            for (size_t c = 0; c < N; ++c) {
                // Parameters are numbered across the whole statement, so with 3 columns the second
                // row takes $4 to $6. The casts fix each parameter's type; in the SELECT form
                // nothing else ties a parameter to its column's type.
                sql += (c ? ", $" : "$") + std::to_string(++n) +
                       (columns[c].integer ? "::bigint" : "::text");
                params.push_back(rows[first + r].values[c].c_str());
            }
            sql += ")";
        }
        if (endedIn != nullptr) {
            sql += std::string(") AS v(") + ColumnList(columns) +
                   ") WHERE NOT EXISTS (SELECT 1 FROM " + endedIn + " e WHERE e." + key + " = v." +
                   key + ")";
        }
        // A key already in the table skips its row instead of failing the statement, so a batch
        // sent twice is harmless.
        sql += std::string(" ON CONFLICT (") + key + ") DO NOTHING";
        (void)n;
        if (!Run(conn, sql, params, deadline, error, &sqlState)) {
            return false;
        }
    }
    return true;
}

// The line view's counts per hour of start time, as the station's journal keeps them: kept
// by a trigger in the transaction of each job record that is inserted (a record shipped
// twice is inserted once), built from the jobs there when the table is made. NULL keys are
// never merged (their sums still add up). The index finds a row's last job.
const char* const kCentralHoursSteps[] = {
    R"(DO $$ BEGIN
IF to_regclass('provisor_job_hours') IS NULL THEN
    CREATE TABLE provisor_job_hours(
        hour_utc BIGINT, station TEXT, row_no BIGINT, outcome TEXT, status_key TEXT,
        result_code BIGINT, jobs BIGINT NOT NULL, unconfirmed_items BIGINT NOT NULL,
        min_start_utc BIGINT, max_end_utc BIGINT,
        UNIQUE(hour_utc, station, row_no, outcome, status_key, result_code));
    INSERT INTO provisor_job_hours
        SELECT start_utc - (start_utc % 3600000 + 3600000) % 3600000, station, row_no,
               outcome, status_key, result_code, count(*), coalesce(sum(unconfirmed), 0),
               min(start_utc), max(end_utc)
        FROM provisor_jobs WHERE start_utc IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6;
END IF;
END $$)",
    R"(CREATE OR REPLACE FUNCTION provisor_job_hours_add() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.start_utc IS NOT NULL THEN
        INSERT INTO provisor_job_hours AS h VALUES(
            NEW.start_utc - (NEW.start_utc % 3600000 + 3600000) % 3600000, NEW.station,
            NEW.row_no, NEW.outcome, NEW.status_key, NEW.result_code, 1,
            coalesce(NEW.unconfirmed, 0), NEW.start_utc, NEW.end_utc)
        ON CONFLICT(hour_utc, station, row_no, outcome, status_key, result_code) DO UPDATE SET
            jobs = h.jobs + 1, unconfirmed_items = h.unconfirmed_items + EXCLUDED.unconfirmed_items,
            min_start_utc = LEAST(h.min_start_utc, EXCLUDED.min_start_utc),
            max_end_utc = GREATEST(h.max_end_utc, EXCLUDED.max_end_utc);
    END IF;
    RETURN NULL;
END $$)",
    "CREATE OR REPLACE TRIGGER provisor_job_hours_insert AFTER INSERT ON provisor_jobs "
    "FOR EACH ROW EXECUTE FUNCTION provisor_job_hours_add()",
    "CREATE INDEX IF NOT EXISTS provisor_jobs_station_row ON provisor_jobs(station, row_no, "
    "start_utc)",
};
// The table the steps above create. Its hour_utc is start_utc floored to a whole hour in
// milliseconds, also below zero: 7200500 gives 7200000, and -100 gives -3600000.
inline constexpr const char* kCentralHoursTable = "provisor_job_hours";

// Jobs in flight at the stations: a start stays until its job's record arrives.
const char* const kCentralStartsSteps[] = {
    R"(CREATE OR REPLACE FUNCTION provisor_job_starts_end() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM provisor_job_starts WHERE job_id = NEW.job_id;
    RETURN NULL;
END $$)",
    "CREATE OR REPLACE TRIGGER provisor_job_starts_end AFTER INSERT ON provisor_jobs "
    "FOR EACH ROW EXECUTE FUNCTION provisor_job_starts_end()",
};

// Reads the central database through one connection it owns and closes on destruction. The hours
// and starts tables are offered only when the flags say the role may read them.
class PgSource final : public SqlSource {
public:
    PgSource(PGconn* conn, bool hours, bool starts)
        : m_conn(conn), m_hours(hours), m_starts(starts) {}
    ~PgSource() override { PQfinish(m_conn); }
    const char* JobsTable() const override { return kCentralJobsTable; }
    // Null tells the reader the table cannot be used; the flags come from MayRead in OpenPgSource.
    const char* HoursTable() const override { return m_hours ? kCentralHoursTable : nullptr; }
    const char* StartsTable() const override { return m_starts ? kCentralStartsTable : nullptr; }
    // Single-row mode delivers each row as its own PGRES_SINGLE_TUPLE result, and a final empty
    // PGRES_TUPLES_OK ends the query. After an error the loop still drains every result, so the
    // connection stays usable. The cells vector is reused, so the callback must copy what it
    // keeps.
    bool Query(const std::string& sql, const std::vector<std::string>& params,
               const RowCallback& row, std::string& error) override {
        std::vector<const char*> values;
        for (const std::string& p : params) {
            values.push_back(p.c_str());
        }
        // Rows arrive one at a time, so a million of them never sit in memory at once.
        if (!PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0) ||
            !PQsetSingleRowMode(m_conn)) {
            error = Trimmed(PQerrorMessage(m_conn));
            return false;
        }
        bool ok = true;
        std::vector<std::string> cells;
        while (PGresult* result = PQgetResult(m_conn)) {
            ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_SINGLE_TUPLE) {
                cells.resize(static_cast<size_t>(PQnfields(result)));
                for (int c = 0; c < PQnfields(result); ++c) {
                    cells[static_cast<size_t>(c)] = PQgetvalue(result, 0, c);
                }
                row(cells);
            } else if (status != PGRES_TUPLES_OK) {
                error = Trimmed(PQresultErrorMessage(result));
                ok = false;
            }
            PQclear(result);
        }
        return ok;
    }

private:
    PGconn* m_conn;
    bool m_hours;
    bool m_starts;
};

}  // namespace

// `conn` is null whenever no connection is held. The wait limits are atomic because LimitWaits is
// called from the thread that stops the shipper while another thread ships.
struct PgShipTarget::Impl {
    std::string conninfo;
    PGconn* conn = nullptr;
    bool lastRefused = false;
    std::atomic<uint32_t> connectWaitMs{kConnectTimeoutS * 1000u};
    std::atomic<uint32_t> answerWaitMs{kAnswerTimeoutS * 1000u};
    void Drop() {
        PQfinish(conn);
        conn = nullptr;
    }
};

PgShipTarget::PgShipTarget(std::string conninfo) : m_impl(std::make_unique<Impl>()) {
    m_impl->conninfo = std::move(conninfo);
}

PgShipTarget::~PgShipTarget() {
    m_impl->Drop();
}

std::string PgShipTarget::Describe() const {
    return DescribeConnection(m_impl->conninfo);
}

bool PgShipTarget::LastRefused() const {
    return m_impl->lastRefused;
}

// Only lowers the limits: with 30000 ms and a call of 2000, 2000 is kept, and a later call of 5000
// leaves it at 2000. The new limit applies to deadlines taken afterwards, at the next Connect or
// Ship.
void PgShipTarget::LimitWaits(uint32_t ms) {
    m_impl->connectWaitMs = std::min(m_impl->connectWaitMs.load(), ms);
    m_impl->answerWaitMs = std::min(m_impl->answerWaitMs.load(), ms);
}

// Reuses a live connection. Otherwise it connects anew and makes sure the schema exists before
// handing the connection over. Non-blocking mode lets Run's flush loop keep to its deadline. A
// single deadline covers the whole setup. The jobs table has to exist before the hours steps read
// it and put a trigger on it.
bool PgShipTarget::Connect(std::string& error) {
    if (m_impl->conn != nullptr && PQstatus(m_impl->conn) == CONNECTION_OK) {
        return true;
    }
    m_impl->Drop();
    PGconn* conn = ConnectTo(m_impl->conninfo, m_impl->connectWaitMs, error);
    if (conn == nullptr) {
        return false;
    }
    PQsetnonblocking(conn, 1);
    const Deadline deadline = After(m_impl->answerWaitMs);
    // Stations may start together: the advisory lock keeps two from creating the tables
    // at the same moment (which would fail on the catalog's unique keys).
    if (!Command(conn, "BEGIN", deadline, error) ||
        !Command(conn, "SELECT pg_advisory_xact_lock(7080561)", deadline, error) ||
        !Command(conn, CreateTable(kCentralRunsTable, kRunColumns, "run_id"), deadline, error) ||
        !Command(conn, CreateTable(kCentralJobsTable, kJobColumns, "job_id"), deadline, error) ||
        !Command(conn,
                 std::string("CREATE INDEX IF NOT EXISTS provisor_jobs_start ON ") +
                     kCentralJobsTable + "(start_utc)",
                 deadline, error) ||
        !std::all_of(std::begin(kCentralHoursSteps), std::end(kCentralHoursSteps),
                     [&](const char* step) { return Command(conn, step, deadline, error); }) ||
        !Command(conn, CreateTable(kCentralStartsTable, kStartColumns, "job_id"), deadline,
                 error) ||
        !std::all_of(std::begin(kCentralStartsSteps), std::end(kCentralStartsSteps),
                     [&](const char* step) { return Command(conn, step, deadline, error); }) ||
        !Command(conn, "COMMIT", deadline, error)) {
        // Closing the connection drops the open transaction, so the server rolls back any setup
        // that was partly done.
        PQfinish(conn);
        return false;
    }
    m_impl->conn = conn;
    return true;
}

// Ships the runs, then the jobs, in one transaction, so a failure stores none of the batch.
// lastRefused is reset first, so it describes only this call.
bool PgShipTarget::Ship(const PendingBatch& batch, std::string& error) {
    m_impl->lastRefused = false;
    PGconn* conn = m_impl->conn;
    if (conn == nullptr) {
        error = "not connected";
        return false;
    }
    const Deadline deadline = After(m_impl->answerWaitMs);
    std::string sqlState;
    if (Command(conn, "BEGIN", deadline, error) &&
        InsertRows(conn, kCentralRunsTable, kRunColumns, "run_id", batch.runs, deadline, error,
                   sqlState) &&
        InsertRows(conn, kCentralJobsTable, kJobColumns, "job_id", batch.jobs, deadline, error,
                   sqlState) &&
        Command(conn, "COMMIT", deadline, error)) {
        return true;
    }
    // A value the server will not take (data exceptions, constraint and size limits) is
    // refused again however often it is sent; anything else may pass on a later try.
    const std::string cls = sqlState.substr(0, 2);
    // Only counts as refused while the connection is still up. An empty sqlState gives an empty
    // class and is never treated as refused; "22001" gives class "22", which is.
    m_impl->lastRefused =
        PQstatus(conn) == CONNECTION_OK && (cls == "22" || cls == "23" || cls == "54");
    // Whatever broke (server gone, statement refused), start over on a fresh connection.
    m_impl->Drop();
    return false;
}

// Inserts the jobs in flight, skipping any whose job record is already in the jobs table, so a
// start can never outlive its record. lastRefused always ends false here.
bool PgShipTarget::ShipStarts(const std::vector<PendingRow>& starts, std::string& error) {
    m_impl->lastRefused = false;
    PGconn* conn = m_impl->conn;
    if (conn == nullptr) {
        error = "not connected";
        return false;
    }
    const Deadline deadline = After(m_impl->answerWaitMs);
    std::string sqlState;
    if (Command(conn, "BEGIN", deadline, error) &&
        InsertRows(conn, kCentralStartsTable, kStartColumns, "job_id", starts, deadline, error,
                   sqlState, kCentralJobsTable) &&
        Command(conn, "COMMIT", deadline, error)) {
        return true;
    }
    m_impl->Drop();
    return false;
}

namespace {

// True when the connected role may read `table` (an older server or a view role without
// the grant reads without it).
bool MayRead(PGconn* conn, const char* table) {
    PGresult* result =
        PQexecParams(conn,
                     "SELECT CASE WHEN to_regclass($1::text) IS NULL THEN false ELSE "
                     "has_table_privilege($1::text, 'SELECT') END",
                     1, nullptr, &table, nullptr, nullptr, 0);
    const bool may = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
                     std::string(PQgetvalue(result, 0, 0)) == "t";
    PQclear(result);
    return may;
}

}  // namespace

// The connection passes to the PgSource, which closes it.
std::unique_ptr<SqlSource> OpenPgSource(const std::string& conninfo, std::string& error) {
    PGconn* conn = ConnectTo(conninfo, kConnectTimeoutS * 1000u, error);
    if (conn == nullptr) {
        return nullptr;
    }
    // The per-hour counts serve only a reader that may read them (without, it reads the
    // jobs themselves); so do the jobs in flight (without, none are shown).
    const bool hours = MayRead(conn, kCentralHoursTable);
    const bool starts = MayRead(conn, kCentralStartsTable);
    return std::make_unique<PgSource>(conn, hours, starts);
}

}  // namespace prov::journal

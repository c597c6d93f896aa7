#include "journal/pg_central.h"

#include <libpq-fe.h>

#include "journal/columns.h"
#include "journal/journal_settings.h"

namespace prov::journal {
namespace {

// Rows per INSERT statement (each row takes one parameter per column).
constexpr size_t kRowsPerInsert = 100;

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

PGconn* ConnectTo(const std::string& conninfo, std::string& error) {
    const std::string timeout = std::to_string(kConnectTimeoutS);
    // Earlier entries lose to later ones: the connection string's own settings win.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "provisor", conninfo.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        error = conn != nullptr ? Trimmed(PQerrorMessage(conn)) : "out of memory";
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

bool Command(PGconn* conn, const std::string& sql, std::string& error) {
    PGresult* result = PQexec(conn, sql.c_str());
    bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok) {
        error = Trimmed(PQresultErrorMessage(result));
        if (error.empty()) {
            error = Trimmed(PQerrorMessage(conn));
        }
    }
    PQclear(result);
    return ok;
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

template <size_t N>
bool InsertRows(PGconn* conn, const char* table, const Column (&columns)[N], const char* key,
                const std::vector<PendingRow>& rows, std::string& error) {
    for (size_t first = 0; first < rows.size(); first += kRowsPerInsert) {
        const size_t count = std::min(kRowsPerInsert, rows.size() - first);
        std::string sql =
            std::string("INSERT INTO ") + table + "(" + ColumnList(columns) + ") VALUES ";
        std::vector<const char*> params;
        int n = 0;
        for (size_t r = 0; r < count; ++r) {
            sql += r ? ", (" : "(";
            for (size_t c = 0; c < N; ++c) {
                sql += (c ? ", $" : "$") + std::to_string(++n) +
                       (columns[c].integer ? "::bigint" : "::text");
                params.push_back(rows[first + r].values[c].c_str());
            }
            sql += ")";
        }
        sql += std::string(" ON CONFLICT (") + key + ") DO NOTHING";
        PGresult* result =
            PQexecParams(conn, sql.c_str(), n, nullptr, params.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok) {
            error = Trimmed(PQresultErrorMessage(result));
        }
        PQclear(result);
        if (!ok) {
            return false;
        }
    }
    return true;
}

class PgSource final : public SqlSource {
public:
    explicit PgSource(PGconn* conn) : m_conn(conn) {}
    ~PgSource() override { PQfinish(m_conn); }
    const char* JobsTable() const override { return kCentralJobsTable; }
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
};

}  // namespace

struct PgShipTarget::Impl {
    std::string conninfo;
    PGconn* conn = nullptr;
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

bool PgShipTarget::Connect(std::string& error) {
    if (m_impl->conn != nullptr && PQstatus(m_impl->conn) == CONNECTION_OK) {
        return true;
    }
    m_impl->Drop();
    PGconn* conn = ConnectTo(m_impl->conninfo, error);
    if (conn == nullptr) {
        return false;
    }
    // Stations may start together: the advisory lock keeps two from creating the tables
    // at the same moment (which would fail on the catalog's unique keys).
    if (!Command(conn, "BEGIN", error) ||
        !Command(conn, "SELECT pg_advisory_xact_lock(7080561)", error) ||
        !Command(conn, CreateTable(kCentralRunsTable, kRunColumns, "run_id"), error) ||
        !Command(conn, CreateTable(kCentralJobsTable, kJobColumns, "job_id"), error) ||
        !Command(conn,
                 std::string("CREATE INDEX IF NOT EXISTS provisor_jobs_start ON ") +
                     kCentralJobsTable + "(start_utc)",
                 error) ||
        !Command(conn, "COMMIT", error)) {
        PQfinish(conn);
        return false;
    }
    m_impl->conn = conn;
    return true;
}

bool PgShipTarget::Ship(const PendingBatch& batch, std::string& error) {
    PGconn* conn = m_impl->conn;
    if (conn == nullptr) {
        error = "not connected";
        return false;
    }
    if (Command(conn, "BEGIN", error) &&
        InsertRows(conn, kCentralRunsTable, kRunColumns, "run_id", batch.runs, error) &&
        InsertRows(conn, kCentralJobsTable, kJobColumns, "job_id", batch.jobs, error) &&
        Command(conn, "COMMIT", error)) {
        return true;
    }
    // Whatever broke (server gone, statement refused), start over on a fresh connection.
    m_impl->Drop();
    return false;
}

std::unique_ptr<SqlSource> OpenPgSource(const std::string& conninfo, std::string& error) {
    PGconn* conn = ConnectTo(conninfo, error);
    if (conn == nullptr) {
        return nullptr;
    }
    return std::make_unique<PgSource>(conn);
}

}  // namespace prov::journal

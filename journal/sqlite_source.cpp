#include <sqlite3.h>

#include "journal/sql_source.h"
#include "journal/sqlite_journal.h"

namespace prov::journal {
namespace {

class SqliteSource final : public SqlSource {
public:
    explicit SqliteSource(sqlite3* db) : m_db(db) {}
    ~SqliteSource() override { sqlite3_close_v2(m_db); }
    const char* JobsTable() const override { return "jobs"; }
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
                values[static_cast<size_t>(c)] =
                    text != nullptr ? reinterpret_cast<const char*>(text) : "";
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
};

}  // namespace

std::unique_ptr<SqlSource> OpenSqliteSource(const std::string& file, std::string& error) {
    sqlite3* db = nullptr;
    // Read-write without create: a WAL journal needs its shared-memory file, which a
    // read-only connection cannot make. Nothing here writes; a user who may not write the
    // file still reads it read-only.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            error = file + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    sqlite3_busy_timeout(db, SqliteJournal::kBusyTimeoutMs);
    sqlite3_stmt* stmt = nullptr;
    int id = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        id = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    if (id != kJournalApplicationId) {
        error = file + ": not a provisioning journal (or damaged)";
        sqlite3_close_v2(db);
        return nullptr;
    }
    return std::make_unique<SqliteSource>(db);
}

}  // namespace prov::journal

#pragma once
// A database the journal can be read from: the station's SQLite file or the central
// PostgreSQL database. Both hold the same columns (columns.h); queries use $1, $2, ...
// placeholders, numbered in the order they first appear, with text values.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace prov::journal {

using RowCallback = std::function<void(const std::vector<std::string>& row)>;

class SqlSource {
public:
    virtual ~SqlSource() = default;
    // The table of job records.
    virtual const char* JobsTable() const = 0;
    // Runs a query; `row` gets each result row (NULL as empty text). False with the
    // reason in `error`.
    virtual bool Query(const std::string& sql, const std::vector<std::string>& params,
                       const RowCallback& row, std::string& error) = 0;
};

// The journal file, opened read-only (nothing is created or changed). Null with the
// reason when it cannot be opened as a journal.
std::unique_ptr<SqlSource> OpenSqliteSource(const std::string& file, std::string& error);

}  // namespace prov::journal

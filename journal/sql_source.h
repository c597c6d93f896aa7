#pragma once
// A database the journal can be read from: the station's SQLite file or the central
// PostgreSQL database. Both hold the same columns (columns.h); queries use $1, $2, ...
// placeholders, numbered in the order they first appear, with text values.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace prov::journal {

using RowCallback = std::function<void(const std::vector<std::string>& row)>;

// A result cell as a number; NULL (empty text) and anything else that is not one read as 0.
inline int64_t CellInt(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// The number of successful jobs among the rows a query groups.
inline constexpr const char* kSuccessCount = "sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END)";

class SqlSource {
public:
    virtual ~SqlSource() = default;
    // The table of job records.
    virtual const char* JobsTable() const = 0;
    // Runs a query; `row` gets each result row (NULL as empty text). False with the
    // reason in `error`.
    virtual bool Query(const std::string& sql, const std::vector<std::string>& params,
                       const RowCallback& row, std::string& error) = 0;
    // The table of per-(station, location, outcome, status_key, result_code) counts kept as
    // records are written (jobs, unconfirmed_items, jobs_with_unconfirmed), or null when
    // the source keeps none.
    virtual const char* CountsTable() const { return nullptr; }
    // The table of jobs started and not ended (job_id, station, row_no, location, serial,
    // start_utc), or null when the source keeps none.
    virtual const char* StartsTable() const { return nullptr; }
    // The table of counts per hour of start time (hour_utc, station, row_no, outcome,
    // status_key, result_code, jobs, unconfirmed_items, min_start_utc, max_end_utc), kept
    // as records are written, with an index on the jobs' (station, row_no, start_utc); or
    // null when the source keeps none.
    virtual const char* HoursTable() const { return nullptr; }
    // True when the jobs table has the local queue's columns (shipped, ship_error).
    virtual bool HasShipState() const { return false; }
};

// The journal file, opened read-only (nothing is created or changed). Null with the
// reason when it cannot be opened as a journal.
std::unique_ptr<SqlSource> OpenSqliteSource(const std::string& file, std::string& error);
// All the station's journal files read as one (journal.db given as `baseFile`, and the
// journal-<time>.db files started beside it). Null with the reason when none can be read.
std::unique_ptr<SqlSource> OpenStationSource(const std::string& baseFile, std::string& error);

}  // namespace prov::journal

#pragma once
// Reading the journal back: a filtered list of job records (as a table, CSV or JSON Lines)
// and a summary (yield per port and per station, failure reasons by status key and result
// code, unconfirmed items). Runs against any SqlSource: the station's file or the central
// database. Filters are query parameters, never pasted into the SQL.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "journal/sql_source.h"

namespace prov::journal {

struct JobFilter {
    std::optional<int64_t> fromUtcMs;  // start time at or after
    std::optional<int64_t> toUtcMs;    // start time before
    std::string location;
    std::string station;
    std::string outcome;  // "success" or "failure"
    std::string serial;
};

enum class ListFormat { Table, Csv, JsonLines };

// Writes the matching jobs in start-time order (at most `limit`, 0: all). False with the
// reason in `error`.
bool ListJobs(SqlSource& source, const JobFilter& filter, ListFormat format, size_t limit,
              std::ostream& out, std::string& error);

struct YieldLine {
    std::string station;
    std::string location;  // empty in per-station lines
    int64_t jobs = 0;
    int64_t succeeded = 0;
    int64_t unconfirmedItems = 0;
};
struct FailureLine {
    std::string statusKey;
    int64_t resultCode = 0;
    int64_t jobs = 0;
};
struct SetAsideLine {
    std::string reason;  // the central server's
    int64_t jobs = 0;
};
struct Summary {
    int64_t jobs = 0;
    int64_t succeeded = 0;
    int64_t unconfirmedItems = 0;
    int64_t jobsWithUnconfirmed = 0;
    std::vector<YieldLine> perPort;     // by station, then location
    std::vector<YieldLine> perStation;  // by station
    std::vector<FailureLine> failures;  // most frequent first
    // Local journals only: job records the central server refused, by its reason.
    std::vector<SetAsideLine> setAside;
};

bool Summarise(SqlSource& source, const JobFilter& filter, Summary& summary, std::string& error);
// The summary as text tables, or as one JSON object.
void WriteSummary(const Summary& summary, bool json, std::ostream& out);

}  // namespace prov::journal

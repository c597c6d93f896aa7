/*
 * Builds the JSON line view of a time range from a SQL source, plus the list of attribute files
 * used. The view holds totals, per-station and per-row yields with each row's last job, failure
 * causes, the latest failures and the jobs still in flight. BuildLineView gets a count-line
 * subquery from CountedJobs, which mixes hourly counts and single jobs when the source has an
 * hours table. It then runs ReadTotals, ReadRows, ReadFailures and ReadInFlight in that order,
 * stopping at the first failed query. Stations are gathered in a name-ordered map and emitted in
 * that order.
 */
#include "journal/web/line_view.h"

#include <map>
#include <utility>

#include "journal/job_record.h"

namespace prov::journal::web {
namespace {

// Ranges are half-open on start_utc: a job starting exactly at $2 belongs to the next window.
const char* const kInRange = " WHERE start_utc >= $1 AND start_utc < $2";
// Counts are weighted by the jobs column, so hourly lines with many jobs and single-job lines sum
// alike.
const char* const kSucceededJobs = "sum(CASE WHEN outcome = 'success' THEN jobs ELSE 0 END)";

// The jobs of the window as count lines (station, row_no, outcome, status_key, result_code,
// jobs, unconfirmed, first_utc, last_utc), with the query's parameters. Where the source
// keeps counts per hour, the window's whole hours come from them and only the jobs of the
// partial hours at its two ends are read one by one: the sums are the same, exactly.
struct Counted {
    std::string table;
    std::vector<std::string> params;
};

Counted CountedJobs(SqlSource& source, int64_t fromUtcMs, int64_t toUtcMs) {
    const std::string jobs = source.JobsTable();
    const char* const kJobLine =
        "SELECT station, row_no, outcome, status_key, result_code, 1 AS jobs, unconfirmed, "
        "start_utc AS first_utc, end_utc AS last_utc FROM ";
    const char* hours = source.HoursTable();
    // Integer division rounds toward zero, so the hour rounding below only holds for non-negative
    // starts. Without an hours table, or with a negative start, every job in range is read singly.
    if (hours == nullptr || fromUtcMs < 0) {
        return {std::string("(") + kJobLine + jobs + kInRange + ") c",
                {std::to_string(fromUtcMs), std::to_string(toUtcMs)}};
    }
    // [firstHour, endHour): the whole hours inside the window (none when it holds none).
    int64_t firstHour = (fromUtcMs + kHourMs - 1) / kHourMs * kHourMs;
    // In units of kHourMs, a range from 1.5 to 4.2 gives firstHour 2 and endHour 4. Hours [2, 4)
    // then come from the hours table, and the jobs in [1.5, 2) and [4, 4.2) are read one by one.
    int64_t endHour = toUtcMs / kHourMs * kHourMs;
    if (firstHour >= endHour) {
        // A window with no whole hour inside it gives firstHour >= endHour. Setting both to the
        // start empties the hours part and the first partial part, and lets the second partial
        // part cover the whole window.
        firstHour = endHour = fromUtcMs;
    }
    return {std::string("(SELECT station, row_no, outcome, status_key, result_code, jobs, "
                        "unconfirmed_items AS unconfirmed, min_start_utc AS first_utc, "
                        "max_end_utc AS last_utc FROM ") +
                hours + " WHERE hour_utc >= $1 AND hour_utc < $2 UNION ALL " + kJobLine + jobs +
                " WHERE start_utc >= $3 AND start_utc < $1 UNION ALL " + kJobLine + jobs +
                " WHERE start_utc >= $2 AND start_utc < $4) c",
            {std::to_string(firstHour), std::to_string(endHour), std::to_string(fromUtcMs),
             std::to_string(toUtcMs)}};
}

// The runs table beside a source's jobs table.
std::string RunsTable(SqlSource& source) {
    const std::string jobs = source.JobsTable();
    // Any jobs table name other than jobs is paired with provisor_runs.
    return jobs == "jobs" ? "runs" : "provisor_runs";
}

nlohmann::json& StationOf(std::map<std::string, nlohmann::json>& stations,
                          const std::string& name) {
    auto it = stations.find(name);
    if (it == stations.end()) {
        nlohmann::json station = {
            {"name", name}, {"jobs", 0}, {"succeeded", 0}, {"rows", nlohmann::json::array()}};
        // A new station gets rows 1 to kStationRows up front, with zero counts and a null last, so
        // every row appears in the view even without jobs.
        for (int row = 1; row <= kStationRows; ++row) {
            station["rows"].push_back(
                {{"row", row}, {"location", ""}, {"jobs", 0}, {"succeeded", 0}, {"last", nullptr}});
        }
        it = stations.emplace(name, std::move(station)).first;
    }
    return it->second;
}

void SetLast(nlohmann::json& cell, const std::string& location, const std::string& outcome,
             const std::string& statusKey, const std::string& resultCode, const std::string& serial,
             const std::string& endUtc) {
    cell["location"] = location;
    // The row's location is taken from its last job as well.
    cell["last"] = {{"outcome", outcome},
                    {"status_key", statusKey},
                    {"result_code", CellInt(resultCode)},
                    {"serial", serial},
                    {"end_utc", CellInt(endUtc)}};
}

// The last job of each row that has jobs in the window, one look-up per row through the
// (station, row_no, start_utc) index: the latest start, ties to the latest end.
bool ReadLastByIndex(SqlSource& source, const std::vector<std::string>& range,
                     std::map<std::string, nlohmann::json>& stations, std::string& error) {
    const std::string sql =
        std::string("SELECT location, outcome, status_key, result_code, serial, end_utc FROM ") +
        source.JobsTable() +
        " WHERE station = $1 AND row_no = $2 AND start_utc >= $3 AND start_utc < $4 "
        "ORDER BY start_utc DESC, end_utc DESC LIMIT 1";
    for (auto& [name, station] : stations) {
        for (nlohmann::json& cell : station["rows"]) {
            // Rows without jobs in the window have no last job to look up.
            if (cell["jobs"].get<int64_t>() == 0) {
                continue;
            }
            // range[0] and range[1] are the window's bounds as text, the $3 and $4 of the query.
            const std::vector<std::string> params = {name, std::to_string(cell["row"].get<int>()),
                                                     range[0], range[1]};
            // The LIMIT 1 query returns at most one line, so SetLast runs once or not at all for
            // each row.
            if (!source.Query(
                    sql, params,
                    [&](const std::vector<std::string>& r) {
                        SetLast(cell, r[0], r[1], r[2], r[3], r[4], r[5]);
                    },
                    error)) {
                return false;
            }
        }
    }
    return true;
}

// Per station and row: counts, then the last job's result.
bool ReadRows(SqlSource& source, const std::vector<std::string>& range, const Counted& counted,
              std::map<std::string, nlohmann::json>& stations, std::string& error) {
    const std::string table = source.JobsTable();
    bool ok = source.Query(
        "SELECT station, row_no, sum(jobs), " + std::string(kSucceededJobs) + " FROM " +
            counted.table + " GROUP BY station, row_no",
        counted.params,
        [&](const std::vector<std::string>& r) {
            nlohmann::json& station = StationOf(stations, r[0]);
            const int64_t jobs = CellInt(r[2]);
            const int64_t succeeded = CellInt(r[3]);
            // A station's totals add up all its lines, including rows outside 1..kStationRows,
            // which count for the station but get no cell.
            station["jobs"] = station["jobs"].get<int64_t>() + jobs;
            station["succeeded"] = station["succeeded"].get<int64_t>() + succeeded;
            const int64_t row = CellInt(r[1]);
            if (row >= 1 && row <= kStationRows) {
                nlohmann::json& cell = station["rows"][static_cast<size_t>(row - 1)];
                cell["jobs"] = jobs;
                cell["succeeded"] = succeeded;
            }
        },
        error);
    if (!ok) {
        return false;
    }
    // Sources with an hours table take one indexed look-up per row; the others use the single join
    // query below.
    if (source.HoursTable() != nullptr) {
        return ReadLastByIndex(source, range, stations, error);
    }
    // The last job of each row (the latest start; ties go to the latest end).
    return source.Query(
        "SELECT j.station, j.row_no, j.location, j.outcome, j.status_key, j.result_code, "
        "j.serial, j.end_utc FROM " +
            table + " j JOIN (SELECT station, row_no, max(start_utc) AS m FROM " + table +
            kInRange +
            " GROUP BY station, row_no) l ON j.station = l.station AND j.row_no = l.row_no AND "
            "j.start_utc = l.m ORDER BY j.end_utc",
        range,
        [&](const std::vector<std::string>& r) {
            // Lines arrive ordered by end_utc. When several jobs share the latest start, the one
            // ending last is applied last and wins.
            const int64_t row = CellInt(r[1]);
            if (row < 1 || row > kStationRows) {
                return;
            }
            nlohmann::json& cell = StationOf(stations, r[0])["rows"][static_cast<size_t>(row - 1)];
            SetLast(cell, r[2], r[3], r[4], r[5], r[6], r[7]);
        },
        error);
}

bool ReadFailures(SqlSource& source, const std::vector<std::string>& range, const Counted& counted,
                  nlohmann::json& view, std::string& error) {
    const std::string table = source.JobsTable();
    nlohmann::json causes = nlohmann::json::array();
    bool ok = source.Query(
        "SELECT status_key, result_code, sum(jobs) FROM " + counted.table +
            " WHERE outcome = 'failure' GROUP BY status_key, result_code "
            "ORDER BY sum(jobs) DESC, status_key, result_code",
        counted.params,
        [&](const std::vector<std::string>& r) {
            // Causes are ordered by job count, most first, with status key and then result code
            // breaking ties.
            causes.push_back(
                {{"status_key", r[0]}, {"result_code", CellInt(r[1])}, {"jobs", CellInt(r[2])}});
        },
        error);
    if (!ok) {
        return false;
    }
    view["failures"] = std::move(causes);
    nlohmann::json last = nlohmann::json::array();
    ok = source.Query(
        "SELECT station, row_no, location, serial, instance_id, start_utc, end_utc, "
        "status_key, result_code, items FROM " +
            table + kInRange + " AND outcome = 'failure' ORDER BY start_utc DESC, job_id LIMIT " +
            std::to_string(kLastFailures),
        range,
        [&](const std::vector<std::string>& r) {
            std::vector<ItemRecord> items;
            nlohmann::json itemJson = nlohmann::json::array();
            // An items column that does not parse leaves the job with an empty items list rather
            // than failing the view.
            if (JobRecord::ParseItemsJson(r[9], items)) {
                for (const ItemRecord& item : items) {
                    itemJson.push_back({{"id", item.id},
                                        {"result", item.result},
                                        {"confirmed", item.confirmed},
                                        {"verify", item.verify}});
                }
            }
            last.push_back({{"station", r[0]},
                            {"row", CellInt(r[1])},
                            {"location", r[2]},
                            {"serial", r[3]},
                            {"instance_id", r[4]},
                            {"start_utc", CellInt(r[5])},
                            {"end_utc", CellInt(r[6])},
                            {"status_key", r[7]},
                            {"result_code", CellInt(r[8])},
                            {"items", std::move(itemJson)}});
        },
        error);
    // The list is stored even when the query failed; the false result still stops BuildLineView.
    view["last_failures"] = std::move(last);
    return ok;
}

// Jobs started and not ended. A start whose end sits in another of the station's files
// (the journal moved on mid-job) is not in flight.
bool ReadInFlight(SqlSource& source, int64_t nowUtcMs, nlohmann::json& view, std::string& error) {
    nlohmann::json inFlight = nlohmann::json::array();
    const char* starts = source.StartsTable();
    // Sources without a starts table report no jobs in flight.
    if (starts == nullptr) {
        view["in_flight"] = std::move(inFlight);
        return true;
    }
    bool ok = source.Query(
        std::string("SELECT s.station, s.row_no, s.location, s.serial, s.start_utc FROM ") +
            starts + " s WHERE s.start_utc < $1 AND NOT EXISTS (SELECT 1 FROM " +
            source.JobsTable() +
            " j WHERE j.job_id = s.job_id) ORDER BY s.start_utc DESC, s.job_id LIMIT " +
            std::to_string(kInFlightShown),
        {std::to_string(nowUtcMs)},
        [&](const std::vector<std::string>& r) {
            // A start counts as in flight when no job in the jobs table has its job_id. It is
            // stale once more than kInFlightStaleMs have passed between its start and nowUtcMs.
            const int64_t start = CellInt(r[4]);
            inFlight.push_back({{"station", r[0]},
                                {"row", CellInt(r[1])},
                                {"location", r[2]},
                                {"serial", r[3]},
                                {"start_utc", start},
                                {"stale", nowUtcMs - start > kInFlightStaleMs}});
        },
        error);
    view["in_flight"] = std::move(inFlight);
    return ok;
}

bool ReadTotals(SqlSource& source, const Counted& counted, nlohmann::json& view,
                std::string& error) {
    nlohmann::json totals = {{"jobs", 0},
                             {"succeeded", 0},
                             {"unconfirmed_items", 0},
                             {"first_utc", nullptr},
                             {"last_utc", nullptr}};
    bool ok = source.Query(
        "SELECT sum(jobs), " + std::string(kSucceededJobs) +
            ", sum(unconfirmed), min(first_utc), max(last_utc) FROM " + counted.table,
        counted.params,
        [&](const std::vector<std::string>& r) {
            totals["jobs"] = CellInt(r[0]);
            totals["succeeded"] = CellInt(r[1]);
            totals["unconfirmed_items"] = CellInt(r[2]);
            // min over no lines gives an empty cell, so first_utc and last_utc stay null for a
            // range without jobs.
            if (!r[3].empty()) {
                totals["first_utc"] = CellInt(r[3]);
                totals["last_utc"] = CellInt(r[4]);
            }
        },
        error);
    view["totals"] = std::move(totals);
    return ok;
}

}  // namespace

bool WindowLength(const std::string& name, int64_t& lengthMs) {
    // shift and day are 8 and 24 times kHourMs. Any other name returns false and leaves lengthMs
    // as it was.
    static const std::pair<const char*, int64_t> kWindows[] = {
        {"hour", kHourMs}, {"shift", 8 * kHourMs}, {"day", 24 * kHourMs}};
    for (const auto& [windowName, length] : kWindows) {
        if (name == windowName) {
            lengthMs = length;
            return true;
        }
    }
    return false;
}

bool BuildLineView(SqlSource& source, int64_t fromUtcMs, int64_t toUtcMs, nlohmann::json& view,
                   std::string& error) {
    const std::vector<std::string> range = {std::to_string(fromUtcMs), std::to_string(toUtcMs)};
    view = nlohmann::json::object();
    view["from_utc"] = fromUtcMs;
    view["to_utc"] = toUtcMs;
    // The same count-line subquery serves totals, rows and failure causes, so their sums agree
    // with each other.
    const Counted counted = CountedJobs(source, fromUtcMs, toUtcMs);
    std::map<std::string, nlohmann::json> stations;
    // ReadInFlight is given the range's end as its now. It therefore lists starts before that end,
    // not only those inside the range.
    if (!ReadTotals(source, counted, view, error) ||
        !ReadRows(source, range, counted, stations, error) ||
        !ReadFailures(source, range, counted, view, error) ||
        !ReadInFlight(source, toUtcMs, view, error)) {
        return false;
    }
    nlohmann::json list = nlohmann::json::array();
    // The map yields stations in name order, so the array is sorted by name.
    for (auto& [name, station] : stations) {
        list.push_back(std::move(station));
    }
    view["stations"] = std::move(list);
    return true;
}

bool ReadRunFiles(SqlSource& source, int64_t fromUtcMs, int64_t toUtcMs, nlohmann::json& files,
                  std::string& error) {
    // sha256 -> the entry; the first path and product id seen stand for it.
    std::map<std::string, nlohmann::json> bySha;
    bool ok = source.Query(
        "SELECT files FROM " + RunsTable(source) + kInRange + " ORDER BY start_utc",
        {std::to_string(fromUtcMs), std::to_string(toUtcMs)},
        [&](const std::vector<std::string>& r) {
            // Parses without exceptions; a files cell that is not a JSON array is skipped.
            nlohmann::json parsed = nlohmann::json::parse(r[0], nullptr, false);
            if (!parsed.is_array()) {
                return;
            }
            for (const nlohmann::json& file : parsed) {
                if (!file.is_object() || !file.contains("sha256") || !file["sha256"].is_string()) {
                    continue;
                }
                const std::string sha = file["sha256"].get<std::string>();
                // Entries are keyed by sha256. Runs come in start order, so the first run using a
                // file supplies its item, path, product id and key hash. Each later listing only
                // adds one to runs.
                auto [it, added] = bySha.emplace(sha, nlohmann::json{{"sha256", sha}, {"runs", 0}});
                nlohmann::json& entry = it->second;
                if (added) {
                    for (const char* key : {"item", "path", "product_id", "key_sha256"}) {
                        if (file.contains(key)) {
                            entry[key] = file[key];
                        }
                    }
                }
                entry["runs"] = entry["runs"].get<int64_t>() + 1;
            }
        },
        error);
    // Files are listed in sha256 order. After a failed query the entries seen so far are still
    // returned, together with false.
    files = nlohmann::json::array();
    for (auto& [sha, entry] : bySha) {
        files.push_back(std::move(entry));
    }
    return ok;
}

std::string DumpJson(const nlohmann::json& value) {
    // Invalid UTF-8 in the value is replaced rather than making the dump throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace prov::journal::web

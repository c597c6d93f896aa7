#include "journal/web/line_view.h"

#include <map>
#include <utility>

#include "journal/job_record.h"

namespace prov::journal::web {
namespace {

const char* const kInRange = " WHERE start_utc >= $1 AND start_utc < $2";

// The runs table beside a source's jobs table.
std::string RunsTable(SqlSource& source) {
    const std::string jobs = source.JobsTable();
    return jobs == "jobs" ? "runs" : "provisor_runs";
}

nlohmann::json& StationOf(std::map<std::string, nlohmann::json>& stations,
                          const std::string& name) {
    auto it = stations.find(name);
    if (it == stations.end()) {
        nlohmann::json station = {
            {"name", name}, {"jobs", 0}, {"succeeded", 0}, {"rows", nlohmann::json::array()}};
        for (int row = 1; row <= kStationRows; ++row) {
            station["rows"].push_back(
                {{"row", row}, {"location", ""}, {"jobs", 0}, {"succeeded", 0}, {"last", nullptr}});
        }
        it = stations.emplace(name, std::move(station)).first;
    }
    return it->second;
}

// Per station and row: counts, then the last job's result.
bool ReadRows(SqlSource& source, const std::vector<std::string>& range,
              std::map<std::string, nlohmann::json>& stations, std::string& error) {
    const std::string table = source.JobsTable();
    bool ok = source.Query(
        "SELECT station, row_no, count(*), " + std::string(kSuccessCount) + " FROM " + table +
            kInRange + " GROUP BY station, row_no",
        range,
        [&](const std::vector<std::string>& r) {
            nlohmann::json& station = StationOf(stations, r[0]);
            const int64_t jobs = CellInt(r[2]);
            const int64_t succeeded = CellInt(r[3]);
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
            const int64_t row = CellInt(r[1]);
            if (row < 1 || row > kStationRows) {
                return;
            }
            nlohmann::json& cell = StationOf(stations, r[0])["rows"][static_cast<size_t>(row - 1)];
            cell["location"] = r[2];
            cell["last"] = {{"outcome", r[3]},
                            {"status_key", r[4]},
                            {"result_code", CellInt(r[5])},
                            {"serial", r[6]},
                            {"end_utc", CellInt(r[7])}};
        },
        error);
}

bool ReadFailures(SqlSource& source, const std::vector<std::string>& range, nlohmann::json& view,
                  std::string& error) {
    const std::string table = source.JobsTable();
    nlohmann::json causes = nlohmann::json::array();
    bool ok = source.Query(
        "SELECT status_key, result_code, count(*) FROM " + table + kInRange +
            " AND outcome = 'failure' GROUP BY status_key, result_code "
            "ORDER BY count(*) DESC, status_key, result_code",
        range,
        [&](const std::vector<std::string>& r) {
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
    view["last_failures"] = std::move(last);
    return ok;
}

bool ReadTotals(SqlSource& source, const std::vector<std::string>& range, nlohmann::json& view,
                std::string& error) {
    nlohmann::json totals = {{"jobs", 0},
                             {"succeeded", 0},
                             {"unconfirmed_items", 0},
                             {"first_utc", nullptr},
                             {"last_utc", nullptr}};
    bool ok = source.Query(
        "SELECT count(*), " + std::string(kSuccessCount) +
            ", sum(unconfirmed), min(start_utc), max(end_utc) FROM " + source.JobsTable() +
            kInRange,
        range,
        [&](const std::vector<std::string>& r) {
            totals["jobs"] = CellInt(r[0]);
            totals["succeeded"] = CellInt(r[1]);
            totals["unconfirmed_items"] = CellInt(r[2]);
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
    std::map<std::string, nlohmann::json> stations;
    if (!ReadTotals(source, range, view, error) || !ReadRows(source, range, stations, error) ||
        !ReadFailures(source, range, view, error)) {
        return false;
    }
    nlohmann::json list = nlohmann::json::array();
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
            nlohmann::json parsed = nlohmann::json::parse(r[0], nullptr, false);
            if (!parsed.is_array()) {
                return;
            }
            for (const nlohmann::json& file : parsed) {
                if (!file.is_object() || !file.contains("sha256") || !file["sha256"].is_string()) {
                    continue;
                }
                const std::string sha = file["sha256"].get<std::string>();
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
    files = nlohmann::json::array();
    for (auto& [sha, entry] : bySha) {
        files.push_back(std::move(entry));
    }
    return ok;
}

std::string DumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace prov::journal::web

/*
 * Turns a JobFilter into a parameterised WHERE clause and runs queries through a SqlSource, which
 * hands back each row as text cells. ListJobs streams matching job rows straight to the output as
 * a fixed-width table, CSV or JSON Lines. Summarise fills a Summary from four or five aggregate
 * queries, reading a counts table when the filter allows it. WriteSummary renders that Summary as
 * text tables or one JSON object. Each query builds its own parameter list through Where, so
 * placeholder numbers match parameter order.
 */
#include "journal/journal_query.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "journal/columns.h"

namespace prov::journal {
namespace {

// The WHERE clause of a filter, its parameters numbered from 1 in order.
std::string Where(const JobFilter& filter, std::vector<std::string>& params) {
    std::string sql;
    // Each condition pushes its value first, so its placeholder is the new list length: a start
    // bound plus a station gives " WHERE start_utc >= $1 AND station = $2" with two params, and an
    // empty filter gives an empty string.
    auto add = [&](const char* condition, const std::string& value) {
        params.push_back(value);
        sql += (sql.empty() ? " WHERE " : " AND ") + std::string(condition) + " $" +
               std::to_string(params.size());
    };
    if (filter.fromUtcMs) {
        add("start_utc >=", std::to_string(*filter.fromUtcMs));
    }
    if (filter.toUtcMs) {
        add("start_utc <", std::to_string(*filter.toUtcMs));
    }
    if (!filter.location.empty()) {
        add("location =", filter.location);
    }
    if (!filter.station.empty()) {
        add("station =", filter.station);
    }
    if (!filter.outcome.empty()) {
        add("outcome =", filter.outcome);
    }
    if (!filter.serial.empty()) {
        add("serial =", filter.serial);
    }
    return sql;
}

// Appends `text` as one CSV field: quoted, with its quotes doubled, when it holds a comma,
// a quote or a line break. Appending to the row's line keeps a list of many records to
// one copy per field and one write per row.
void AppendCsvField(std::string& line, const std::string& text) {
    // Text with no comma, quote or line break goes in bare; otherwise a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        line += text;
        return;
    }
    line += '"';
    for (char c : text) {
        if (c == '"') {
            line += '"';
        }
        line += c;
    }
    line += '"';
}

}  // namespace

bool ListJobs(SqlSource& source, const JobFilter& filter, ListFormat format, size_t limit,
              std::ostream& out, std::string& error) {
    std::vector<std::string> params;
    // The SELECT lists kJobColumns in order, so each row's cells follow that order, which the CSV
    // header and the fixed cell indexes below rely on; job_id makes the order repeatable among
    // equal start times.
    std::string sql = "SELECT " + ColumnList(kJobColumns) + " FROM " + source.JobsTable() +
                      Where(filter, params) + " ORDER BY start_utc, job_id";
    if (limit > 0) {
        sql += " LIMIT " + std::to_string(limit);
    }
    // Headers are written before the query runs, so a failing query leaves only the header on
    // `out`.
    if (format == ListFormat::Csv) {
        for (size_t i = 0; i < kJobColumnCount; ++i) {
            out << (i ? "," : "") << kJobColumns[i].name;
        }
        out << "\r\n";
    } else if (format == ListFormat::Table) {
        out << "start (UTC)               station          location      outcome  status key"
               "                      result  serial\n";
    }
    std::string line;
    return source.Query(
        sql, params,
        [&](const std::vector<std::string>& row) {
            if (format == ListFormat::Csv) {
                // Each CSV row is built whole and written with one call, ending in CRLF like the
                // header; `line` is reused so its storage is not reallocated per row.
                line.clear();
                for (size_t i = 0; i < row.size(); ++i) {
                    if (i > 0) {
                        line += ',';
                    }
                    AppendCsvField(line, row[i]);
                }
                line += "\r\n";
                out.write(line.data(), static_cast<std::streamsize>(line.size()));
            } else if (format == ListFormat::JsonLines) {
                // Each row becomes one JSON object keyed by column name; cells beyond
                // kJobColumnCount are ignored.
                nlohmann::json line = nlohmann::json::object();
                for (size_t i = 0; i < row.size() && i < kJobColumnCount; ++i) {
                    const Column& column = kJobColumns[i];
                    if (std::string(column.name) == "items") {
                        // The items cell holds JSON text and is embedded as structure; parsing
                        // with exceptions off keeps malformed text from throwing.
                        line[column.name] = nlohmann::json::parse(row[i], nullptr, false);
                    } else if (column.integer) {
                        // Integer columns are converted from their text cells with CellInt; the
                        // rest stay strings.
                        line[column.name] = CellInt(row[i]);
                    } else {
                        line[column.name] = row[i];
                    }
                }
                // Cells 13 and 14 are added again as formatted UTC text under start and end,
                // beside the integer fields they come from.
                line["start"] = FormatUtc(CellInt(row[13]));
                line["end"] = FormatUtc(CellInt(row[14]));
                // Invalid UTF-8 in a cell is replaced rather than making dump throw.
                out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            } else {
                // The line is cut at 511 characters; its values are printed in the header's column
                // order.
                char text[512];
                std::snprintf(text, sizeof text, "%-25s %-16s %-13s %-8s %-31s %6s  %s\n",
                              FormatUtc(CellInt(row[13])).c_str(), row[2].c_str(), row[6].c_str(),
                              row[19].c_str(), row[20].c_str(), row[21].c_str(), row[11].c_str());
                out << text;
            }
        },
        error);
}

bool Summarise(SqlSource& source, const JobFilter& filter, Summary& summary, std::string& error) {
    // Cleared first so nothing from an earlier call survives; after a failed query the summary
    // holds only what earlier queries filled.
    summary = Summary();
    // The counts kept as records are written answer any filter on their own columns; a time
    // or serial filter needs the records themselves.
    const char* countsTable = source.CountsTable();
    // A filter on station and outcome alone reads the counts table; adding a serial or a time
    // bound switches every query to the jobs table.
    const bool fromCounts =
        countsTable != nullptr && !filter.fromUtcMs && !filter.toUtcMs && filter.serial.empty();
    const std::string table = fromCounts ? countsTable : source.JobsTable();
    std::vector<std::string> params;
    const std::string where = Where(filter, params);
    // A counts row already carries a number of jobs, so jobs are summed there but counted as rows
    // in the jobs table; coalesce turns a sum over no rows into 0.
    const std::string jobs = fromCounts ? "coalesce(sum(jobs), 0)" : "count(*)";
    const std::string counts =
        fromCounts ? "coalesce(sum(jobs), 0), coalesce(sum(CASE WHEN outcome = 'success' THEN "
                     "jobs ELSE 0 END), 0), coalesce(sum(unconfirmed_items), 0)"
                   : std::string("count(*), ") + kSuccessCount + ", coalesce(sum(unconfirmed), 0)";
    // Jobs with at least one unconfirmed item: a per-row test in the jobs table, a stored count in
    // the counts table.
    const std::string withUnconfirmed =
        fromCounts ? "coalesce(sum(jobs_with_unconfirmed), 0)"
                   : "coalesce(sum(CASE WHEN unconfirmed > 0 THEN 1 ELSE 0 END), 0)";
    // Builds a row handler for one list; cells are station, then location when asked for, then the
    // three counts in the order `counts` selects them.
    auto yield = [](std::vector<YieldLine>& lines, bool withLocation) {
        return [&lines, withLocation](const std::vector<std::string>& row) {
            YieldLine line;
            size_t i = 0;
            line.station = row[i++];
            if (withLocation) {
                line.location = row[i++];
            }
            line.jobs = CellInt(row[i++]);
            line.succeeded = CellInt(row[i++]);
            line.unconfirmedItems = CellInt(row[i++]);
            lines.push_back(std::move(line));
        };
    };
    // The totals, per-port and per-station queries share one WHERE clause and parameter list and
    // run in turn until one fails, leaving its reason in `error`.
    if (!source.Query(
            "SELECT " + counts + ", " + withUnconfirmed + " FROM " + table + where, params,
            [&](const std::vector<std::string>& row) {
                summary.jobs = CellInt(row[0]);
                summary.succeeded = CellInt(row[1]);
                summary.unconfirmedItems = CellInt(row[2]);
                summary.jobsWithUnconfirmed = CellInt(row[3]);
            },
            error) ||
        !source.Query("SELECT station, location, " + counts + " FROM " + table + where +
                          " GROUP BY station, location ORDER BY station, location",
                      params, yield(summary.perPort, true), error) ||
        !source.Query("SELECT station, " + counts + " FROM " + table + where +
                          " GROUP BY station ORDER BY station",
                      params, yield(summary.perStation, false), error)) {
        return false;
    }
    std::vector<std::string> failureParams;
    // The failures query forces the outcome to failure, replacing any outcome in the filter, and
    // needs fresh parameters because Where appends to its list.
    JobFilter failed = filter;
    failed.outcome = kOutcomeFailure;
    const std::string failedWhere = Where(failed, failureParams);
    // Most jobs first, ties broken by status key and then result code.
    if (!source.Query(
            "SELECT status_key, result_code, " + jobs + " FROM " + table + failedWhere +
                " GROUP BY status_key, result_code ORDER BY " + jobs +
                " DESC, status_key, result_code",
            failureParams,
            [&](const std::vector<std::string>& row) {
                summary.failures.push_back({row[0], CellInt(row[1]), CellInt(row[2])});
            },
            error)) {
        return false;
    }
    // Set-aside counts exist only where the source tracks shipping state.
    if (!source.HasShipState()) {
        return true;
    }
    std::vector<std::string> asideParams;
    const std::string asideWhere = Where(filter, asideParams);
    // Always read from the jobs table: records with shipped = 2 grouped by ship_error, a null
    // error becoming an empty reason; an empty filter gives just WHERE shipped = 2.
    return source.Query(
        "SELECT coalesce(ship_error, ''), count(*) FROM " + std::string(source.JobsTable()) +
            (asideWhere.empty() ? " WHERE" : asideWhere + " AND") +
            " shipped = 2 GROUP BY 1 ORDER BY 2 DESC, 1",
        asideParams,
        [&](const std::vector<std::string>& row) {
            summary.setAside.push_back({row[0], CellInt(row[1])});
        },
        error);
}

namespace {

// Guards against a zero whole: 3 of 4 gives 75.0%, anything of 0 gives 0.0%.
std::string Percent(int64_t part, int64_t whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * part / whole : 0.0);
    return text;
}

// Failed is derived as jobs minus succeeded; location appears only in per-port lines.
nlohmann::json YieldJson(const YieldLine& line, bool withLocation) {
    nlohmann::json j = {{"station", line.station},
                        {"jobs", line.jobs},
                        {"succeeded", line.succeeded},
                        {"failed", line.jobs - line.succeeded},
                        {"unconfirmed_items", line.unconfirmedItems}};
    if (withLocation) {
        j["location"] = line.location;
    }
    return j;
}

}  // namespace

void WriteSummary(const Summary& s, bool json, std::ostream& out) {
    // JSON output is one line holding the totals and four arrays, failed again derived as jobs
    // minus succeeded.
    if (json) {
        nlohmann::json j = {{"jobs", s.jobs},
                            {"succeeded", s.succeeded},
                            {"failed", s.jobs - s.succeeded},
                            {"unconfirmed_items", s.unconfirmedItems},
                            {"jobs_with_unconfirmed_items", s.jobsWithUnconfirmed}};
        j["per_port"] = nlohmann::json::array();
        for (const YieldLine& line : s.perPort) {
            j["per_port"].push_back(YieldJson(line, true));
        }
        j["per_station"] = nlohmann::json::array();
        for (const YieldLine& line : s.perStation) {
            j["per_station"].push_back(YieldJson(line, false));
        }
        j["set_aside"] = nlohmann::json::array();
        for (const SetAsideLine& line : s.setAside) {
            j["set_aside"].push_back({{"reason", line.reason}, {"jobs", line.jobs}});
        }
        j["failures"] = nlohmann::json::array();
        for (const FailureLine& line : s.failures) {
            j["failures"].push_back({{"status_key", line.statusKey},
                                     {"result_code", line.resultCode},
                                     {"jobs", line.jobs}});
        }
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return;
    }
    // Text output reuses one 512-byte buffer for every line, so an overlong line is cut short
    // rather than overrun.
    char text[512];
    std::snprintf(
        text, sizeof text,
        "jobs %lld, succeeded %lld (%s), failed %lld, unconfirmed items %lld in %lld "
        "jobs\n",
        static_cast<long long>(s.jobs), static_cast<long long>(s.succeeded),
        Percent(s.succeeded, s.jobs).c_str(), static_cast<long long>(s.jobs - s.succeeded),
        static_cast<long long>(s.unconfirmedItems), static_cast<long long>(s.jobsWithUnconfirmed));
    out << text << "\nyield per station\n";
    auto lines = [&](const std::vector<YieldLine>& list, bool withLocation) {
        for (const YieldLine& line : list) {
            // Per-station lines print an empty location so their columns line up with the per-port
            // lines.
            std::snprintf(text, sizeof text,
                          "  %-16s %-13s %8lld jobs  %7s  %6lld failed  %lld unconfirmed\n",
                          line.station.c_str(), withLocation ? line.location.c_str() : "",
                          static_cast<long long>(line.jobs),
                          Percent(line.succeeded, line.jobs).c_str(),
                          static_cast<long long>(line.jobs - line.succeeded),
                          static_cast<long long>(line.unconfirmedItems));
            out << text;
        }
    };
    lines(s.perStation, false);
    out << "\nyield per port\n";
    lines(s.perPort, true);
    out << "\nfailures by status key and result code\n";
    for (const FailureLine& line : s.failures) {
        std::snprintf(text, sizeof text, "  %-31s %6lld %8lld jobs\n", line.statusKey.c_str(),
                      static_cast<long long>(line.resultCode), static_cast<long long>(line.jobs));
        out << text;
    }
    if (!s.setAside.empty()) {
        out << "\nset aside: refused by the central server (not shipped)\n";
        for (const SetAsideLine& line : s.setAside) {
            out << "  " << line.jobs << " jobs: " << line.reason << "\n";
        }
    }
}

}  // namespace prov::journal

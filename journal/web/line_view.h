#pragma once
// The line at a glance, read from a journal source (the station's file or the central
// database): every station's 16 rows with their last result, yield per row and per
// station over a time window, failures by status key and result code, and the last
// failures with their items. One JSON object for the page and the data of the report.
// Every value comes from the database as text and leaves as JSON or escaped HTML; the
// window's bounds travel as query parameters.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/sql_source.h"

namespace prov::journal::web {

inline constexpr int kStationRows = 16;
inline constexpr size_t kLastFailures = 20;
inline constexpr int64_t kHourMs = 3600 * 1000;
// A job that started longer ago than this and has no end record is shown as stale: its
// station most likely stopped mid-job (no job takes this long).
inline constexpr int64_t kInFlightStaleMs = 10 * 60 * 1000;
// The jobs in flight the view lists, the latest started first.
inline constexpr size_t kInFlightShown = 64;

// The windows the page offers, by name: "hour", "shift" (8 hours) and "day".
bool WindowLength(const std::string& name, int64_t& lengthMs);

// The view of jobs started in [fromUtcMs, toUtcMs), and of the jobs in flight at toUtcMs
// (started before it, not ended). False with the reason in `error`.
bool BuildLineView(SqlSource& source, int64_t fromUtcMs, int64_t toUtcMs, nlohmann::json& view,
                   std::string& error);

// The attribute files of the runs started in the range: path, SHA-256 and the product id
// when recorded, with the number of runs that used each.
bool ReadRunFiles(SqlSource& source, int64_t fromUtcMs, int64_t toUtcMs, nlohmann::json& files,
                  std::string& error);

// JSON text that survives any bytes a station sent (invalid UTF-8 is replaced).
std::string DumpJson(const nlohmann::json& value);

}  // namespace prov::journal::web

#pragma once
// The journal's table columns, shared by the station's SQLite file and the central
// PostgreSQL database: both keep the same names and order, so a query or a shipped batch
// reads the same in either. Values travel as text (integers in decimal).

#include <cstddef>
#include <string>
#include <vector>

#include "journal/job_record.h"

namespace prov::journal {

struct Column {
    const char* name;
    bool integer;
};

inline constexpr Column kJobColumns[] = {
    {"job_id", false},     {"run_id", false},     {"station", false},     {"operator", false},
    {"version", false},    {"row_no", true},      {"location", false},    {"instance_id", false},
    {"vid", true},         {"pid", true},         {"bcd_usb", true},      {"serial", false},
    {"devnum", true},      {"start_utc", true},   {"end_utc", true},      {"ready_result", true},
    {"attempt", true},     {"reset_sent", true},  {"reset_result", true}, {"outcome", false},
    {"status_key", false}, {"result_code", true}, {"unconfirmed", true},  {"items", false},
};
inline constexpr size_t kJobColumnCount = sizeof kJobColumns / sizeof kJobColumns[0];

inline constexpr Column kRunColumns[] = {
    {"run_id", false},      {"station", false},           {"operator", false},
    {"version", false},     {"start_utc", true},          {"reset_after_write", true},
    {"set_avb_lock", true}, {"verify_after_write", true}, {"files", false},
};
inline constexpr size_t kRunColumnCount = sizeof kRunColumns / sizeof kRunColumns[0];

// A job started and not ended yet (the jobs in flight).
inline constexpr Column kStartColumns[] = {
    {"job_id", false},   {"station", false}, {"row_no", true},
    {"location", false}, {"serial", false},  {"start_utc", true},
};

// The outcome column's two values.
inline constexpr const char* kOutcomeSuccess = "success";
inline constexpr const char* kOutcomeFailure = "failure";

// "a, b, c" of a column list.
template <size_t N>
std::string ColumnList(const Column (&columns)[N]) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        out += (i ? ", " : "") + std::string(columns[i].name);
    }
    return out;
}

// A record's values in column order, and back (false when a value does not fit).
std::vector<std::string> JobValues(const JobRecord& record);
bool JobFromValues(const std::vector<std::string>& values, JobRecord& record);
std::vector<std::string> RunValues(const RunRecord& record);
std::vector<std::string> StartValues(const JobRecord& started);

}  // namespace prov::journal

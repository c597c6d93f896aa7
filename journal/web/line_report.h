#pragma once
// The shift in one file: a self-contained HTML page (inline CSS and SVG charts, no script,
// nothing fetched) with the yield per station and per row, the failure causes, the
// unconfirmed items, the attribute files used (by SHA-256) and the first and last job of a
// time range. Readable offline and printable. Every value from the journal is escaped.

#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "journal/sql_source.h"

namespace prov::journal::web {

// Text made safe for HTML element content and quoted attribute values.
std::string HtmlEscape(const std::string& text);

// Writes the report of the view (BuildLineView) and the files (ReadRunFiles).
void WriteReport(const nlohmann::json& view, const nlohmann::json& files, const std::string& source,
                 std::ostream& out);

// Reads the range from `source` and writes the report; false with the reason in `error`.
bool Report(SqlSource& source, const std::string& sourceName, int64_t fromUtcMs, int64_t toUtcMs,
            std::ostream& out, std::string& error);

}  // namespace prov::journal::web

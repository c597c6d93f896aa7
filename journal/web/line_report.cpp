/*
 * Renders a line view and a list of attribute files, both given as JSON, into one HTML page on a
 * stream. Report fetches both through BuildLineView and ReadRunFiles and writes nothing unless
 * both succeed. WriteReport then emits the header table from the view's totals, and Stations,
 * Failures and Files add their sections in that order. Each journal value reaches the page through
 * Text or HtmlEscape, and YieldChart draws each bar chart as inline SVG styled by the classes in
 * kStyle.
 */
#include "journal/web/line_report.h"

#include <cstdio>

#include "journal/job_record.h"
#include "journal/web/line_view.h"

namespace prov::journal::web {
namespace {

using Json = nlohmann::json;

// Write results taken as written without the device's confirmation.
constexpr int kUnconfirmedNoStatus = -2;
constexpr int kUnconfirmedLost = -4;

const char* const kStyle = R"CSS(
body{font:14px/1.4 sans-serif;margin:24px;color:#222}
h1{font-size:20px}h2{font-size:16px;margin-top:24px;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}
td.n{text-align:right}.ok{fill:#2e7d32}.bad{fill:#c62828}.none{fill:#ddd}
svg text{font:11px sans-serif;fill:#222}
@media print{body{margin:0}h2{break-after:avoid}table,svg{break-inside:avoid}}
)CSS";

// Strings are escaped as they are and null gives an empty cell. Any other value is written as
// compact JSON, with invalid UTF-8 replaced rather than thrown on, then escaped.
std::string Text(const Json& value) {
    if (value.is_string()) {
        return HtmlEscape(value.get<std::string>());
    }
    if (value.is_null()) {
        return "";
    }
    return HtmlEscape(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Non-numeric values, such as a null first_utc for a range without jobs, show as a dash.
std::string Time(const Json& value) {
    return value.is_number() ? FormatUtc(value.get<int64_t>()) : std::string("-");
}

// Yield with one decimal: 3 of 8 gives 37.5%. A whole of zero gives a dash instead of a division
// by zero.
std::string Percent(int64_t part, int64_t whole) {
    if (whole <= 0) {
        return "-";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// A chart label kept clear of its bar: at most kLabelBytes, cut between characters.
constexpr size_t kLabelBytes = 26;
std::string Shortened(const std::string& label) {
    if (label.size() <= kLabelBytes) {
        return label;
    }
    size_t cut = kLabelBytes - 3;
    // Steps back over UTF-8 continuation bytes so the cut never splits a character. A 40-byte
    // ASCII label keeps 23 bytes plus the dots, 26 in all.
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return label.substr(0, cut) + "...";
}

// One horizontal bar per line: the succeeded share green, the rest red.
void YieldChart(const std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>>& bars,
                std::ostream& out) {
    // The bar span is 600 - 160 - 60 = 380 pixels, leaving room for the label on the left and the
    // percentage on the right. Each bar row takes 20 pixels including its gap.
    const int width = 600, labelWidth = 160, barHeight = 16, gap = 4;
    const int height = static_cast<int>(bars.size()) * (barHeight + gap) + gap;
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" role=\"img\">";
    int y = gap;
    for (const auto& [label, counts] : bars) {
        const auto [jobs, succeeded] = counts;
        const int span = width - labelWidth - 60;
        // The product is taken in 64-bit before dividing, so 7 of 10 jobs gives 380 * 7 / 10 = 266
        // green pixels.
        const int good = jobs > 0 ? static_cast<int>(span * succeeded / jobs) : 0;
        out << "<text x=\"0\" y=\"" << y + 12 << "\">" << HtmlEscape(Shortened(label)) << "</text>";
        // The red rect spans the whole bar and the green one is drawn over it, so the visible red
        // is the failed share. A bar without jobs is grey with no green.
        out << "<rect class=\"" << (jobs > 0 ? "bad" : "none") << "\" x=\"" << labelWidth
            << "\" y=\"" << y << "\" width=\"" << span << "\" height=\"" << barHeight << "\"/>";
        out << "<rect class=\"ok\" x=\"" << labelWidth << "\" y=\"" << y << "\" width=\"" << good
            << "\" height=\"" << barHeight << "\"/>";
        out << "<text x=\"" << labelWidth + span + 4 << "\" y=\"" << y + 12 << "\">"
            << Percent(succeeded, jobs) << "</text>";
        y += barHeight + gap;
    }
    out << "</svg>\n";
}

void Stations(const Json& view, std::ostream& out) {
    out << "<h2>Yield per station</h2>\n";
    // One vector holds the bars of the station chart and is then cleared and reused for each
    // station's row chart.
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> bars;
    out << "<table><tr><th>station</th><th>jobs</th><th>succeeded</th><th>yield</th></tr>\n";
    for (const Json& station : view["stations"]) {
        const int64_t jobs = station["jobs"].get<int64_t>();
        const int64_t succeeded = station["succeeded"].get<int64_t>();
        // The raw name goes in because YieldChart shortens the label before escaping it.
        bars.push_back({station["name"].get<std::string>(), {jobs, succeeded}});
        out << "<tr><td>" << Text(station["name"]) << "</td><td class=\"n\">" << jobs
            << "</td><td class=\"n\">" << succeeded << "</td><td class=\"n\">"
            << Percent(succeeded, jobs) << "</td></tr>\n";
    }
    out << "</table>\n";
    YieldChart(bars, out);
    for (const Json& station : view["stations"]) {
        out << "<h2>Yield per row: " << Text(station["name"]) << "</h2>\n";
        out << "<table><tr><th>row</th><th>location</th><th>jobs</th><th>succeeded</th>"
               "<th>yield</th><th>last result</th></tr>\n";
        bars.clear();
        // Each station arrives with its fixed list of rows from StationOf, so rows without jobs
        // still get a table line and a grey bar.
        for (const Json& row : station["rows"]) {
            const int64_t jobs = row["jobs"].get<int64_t>();
            const int64_t succeeded = row["succeeded"].get<int64_t>();
            bars.push_back({"row " + std::to_string(row["row"].get<int>()) + " " +
                                row["location"].get<std::string>(),
                            {jobs, succeeded}});
            // A row with no job in the range has a null last, which leaves its last-result cell
            // empty.
            out << "<tr><td class=\"n\">" << row["row"].get<int>() << "</td><td>"
                << Text(row["location"]) << "</td><td class=\"n\">" << jobs
                << "</td><td class=\"n\">" << succeeded << "</td><td class=\"n\">"
                << Percent(succeeded, jobs) << "</td><td>"
                << (row["last"].is_object() ? Text(row["last"]["outcome"]) : "") << "</td></tr>\n";
        }
        out << "</table>\n";
        YieldChart(bars, out);
    }
}

void Failures(const Json& view, std::ostream& out) {
    out << "<h2>Failure causes</h2>\n<table><tr><th>status key</th><th>result code</th>"
           "<th>jobs</th></tr>\n";
    for (const Json& cause : view["failures"]) {
        out << "<tr><td>" << Text(cause["status_key"]) << "</td><td class=\"n\">"
            << cause["result_code"].get<int64_t>() << "</td><td class=\"n\">"
            << cause["jobs"].get<int64_t>() << "</td></tr>\n";
    }
    out << "</table>\n<h2>Last failures</h2>\n<table><tr><th>time (UTC)</th><th>station</th>"
           "<th>row</th><th>location</th><th>serial</th><th>status key</th><th>result</th>"
           "<th>items (id: result)</th></tr>\n";
    for (const Json& job : view["last_failures"]) {
        std::string items;
        for (const Json& item : job["items"]) {
            // Items are joined as id: result pairs, and results equal to either unconfirmed
            // constant are marked. The whole string is escaped once when it is written.
            items += (items.empty() ? "" : ", ") + std::to_string(item["id"].get<int>()) + ": " +
                     std::to_string(item["result"].get<int>()) +
                     (item["result"] == kUnconfirmedNoStatus || item["result"] == kUnconfirmedLost
                          ? " unconfirmed"
                          : "");
        }
        out << "<tr><td>" << Time(job["start_utc"]) << "</td><td>" << Text(job["station"])
            << "</td><td class=\"n\">" << job["row"].get<int64_t>() << "</td><td>"
            << Text(job["location"]) << "</td><td>" << Text(job["serial"]) << "</td><td>"
            << Text(job["status_key"]) << "</td><td class=\"n\">"
            << job["result_code"].get<int64_t>() << "</td><td>" << HtmlEscape(items)
            << "</td></tr>\n";
    }
    out << "</table>\n";
}

void Files(const Json& files, std::ostream& out) {
    out << "<h2>Attribute files used</h2>\n<table><tr><th>item</th><th>SHA-256</th>"
           "<th>product id</th><th>key SHA-256</th><th>path</th><th>runs</th></tr>\n";
    for (const Json& file : files) {
        // Keys absent from an entry give an empty cell. ReadRunFiles copies item, path, product_id
        // and key_sha256 only when the first run using that file had them.
        auto field = [&](const char* key) {
            return file.contains(key) ? Text(file[key]) : std::string();
        };
        out << "<tr><td>" << field("item") << "</td><td><code>" << field("sha256")
            << "</code></td><td><code>" << field("product_id") << "</code></td><td><code>"
            << field("key_sha256") << "</code></td><td>" << field("path") << "</td><td class=\"n\">"
            << field("runs") << "</td></tr>\n";
    }
    out << "</table>\n";
}

}  // namespace

// Escapes the five characters that are special in element content or in single- or double-quoted
// attributes. All other bytes, including non-ASCII UTF-8, pass through unchanged.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void WriteReport(const Json& view, const Json& files, const std::string& source,
                 std::ostream& out) {
    // The totals are read with get<int64_t>, so the view is expected to come from BuildLineView,
    // whose ReadTotals always stores jobs, succeeded and unconfirmed_items.
    const Json& totals = view["totals"];
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<title>Provisioning report</title><style>"
        << kStyle << "</style></head><body>\n";
    out << "<h1>Provisioning report</h1>\n<table>"
        << "<tr><th>source</th><td>" << HtmlEscape(source) << "</td></tr>"
        << "<tr><th>from (UTC)</th><td>" << Time(view["from_utc"]) << "</td></tr>"
        << "<tr><th>to (UTC)</th><td>" << Time(view["to_utc"]) << "</td></tr>"
        << "<tr><th>jobs</th><td id=\"jobs\">" << totals["jobs"].get<int64_t>() << "</td></tr>"
        << "<tr><th>succeeded</th><td id=\"succeeded\">" << totals["succeeded"].get<int64_t>()
        << " (" << Percent(totals["succeeded"].get<int64_t>(), totals["jobs"].get<int64_t>())
        << ")</td></tr>"
        << "<tr><th>unconfirmed items</th><td id=\"unconfirmed\">"
        << totals["unconfirmed_items"].get<int64_t>() << "</td></tr>"
        << "<tr><th>first job (UTC)</th><td>" << Time(totals["first_utc"]) << "</td></tr>"
        << "<tr><th>last job ended (UTC)</th><td>" << Time(totals["last_utc"]) << "</td></tr>"
        << "</table>\n";
    Stations(view, out);
    Failures(view, out);
    Files(files, out);
    out << "</body></html>\n";
}

bool Report(SqlSource& source, const std::string& sourceName, int64_t fromUtcMs, int64_t toUtcMs,
            std::ostream& out, std::string& error) {
    // Both reads finish before anything is written, so on failure `out` stays untouched and only
    // `error` explains why.
    Json view;
    Json files;
    if (!BuildLineView(source, fromUtcMs, toUtcMs, view, error) ||
        !ReadRunFiles(source, fromUtcMs, toUtcMs, files, error)) {
        return false;
    }
    WriteReport(view, files, sourceName, out);
    return true;
}

}  // namespace prov::journal::web

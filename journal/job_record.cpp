/*
 * Holds the journal records' derived values and encodings: the unconfirmed count, item and file
 * lists as compact JSON arrays with optional keys left out, random version-4 UUIDs, and UTC
 * milliseconds formatted or parsed as ISO 8601 text through a March-based day count.
 * ParseItemsJson reads the item array back and takes absent optional keys as their defaults.
 */
#include "journal/job_record.h"

#include <chrono>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "journal/utf8_text.h"

namespace prov::journal {

// Counts the items whose result is -2 or -4. Three items with results 0, -2 and -4 give 2, and the
// same job marked failed gives 0.
int JobRecord::UnconfirmedCount() const {
    // A failed job has nothing to confirm: its failure is what counts.
    if (!success) {
        return 0;
    }
    int n = 0;
    for (const ItemRecord& item : items) {
        n += item.result == -2 || item.result == -4 ? 1 : 0;
    }
    return n;
}

std::string JobRecord::ItemsJson() const {
    nlohmann::json array = nlohmann::json::array();
    for (const ItemRecord& item : items) {
        nlohmann::json one = {{"id", item.id},
                              {"selector", item.selector},
                              {"result", item.result},
                              {"confirmed", item.confirmed}};
        // An unsent item carries "sent": false in place of length and hash, and ParseItemsJson
        // reads a missing "sent" key as true.
        if (item.sent) {
            one["length"] = item.length;
            one["sha256"] = ToJournalText(item.sha256);
        } else {
            one["sent"] = false;
        }
        if (item.verify != kNotVerified) {
            one["verify"] = item.verify;
        }
        if (!item.cause.empty()) {
            one["cause"] = ToJournalText(item.cause);
        }
        array.push_back(std::move(one));
    }
    return array.dump();
}

bool JobRecord::ParseItemsJson(const std::string& text, std::vector<ItemRecord>& items) {
    // With exceptions off, malformed text yields a discarded value, which is not an array, so the
    // call returns false here instead of throwing.
    nlohmann::json array = nlohmann::json::parse(text, nullptr, false);
    if (!array.is_array()) {
        return false;
    }
    std::vector<ItemRecord> out;
    for (const auto& one : array) {
        if (!one.is_object()) {
            return false;
        }
        ItemRecord item;
        // A missing required key or a value of the wrong type throws from at() or get(), and the
        // parse fails with `items` unchanged, since results gather in `out` first.
        try {
            item.id = one.at("id").get<int>();
            item.selector = one.at("selector").get<int>();
            item.sent = one.contains("sent") ? one.at("sent").get<bool>() : true;
            if (item.sent) {
                item.length = one.at("length").get<int>();
                item.sha256 = one.at("sha256").get<std::string>();
            }
            item.result = one.at("result").get<int>();
            item.confirmed = one.at("confirmed").get<bool>();
            item.verify = one.contains("verify") ? one.at("verify").get<int>() : kNotVerified;
            item.cause = one.contains("cause") ? one.at("cause").get<std::string>() : "";
        } catch (const nlohmann::json::exception&) {
            return false;
        }
        out.push_back(std::move(item));
    }
    items = std::move(out);
    return true;
}

std::string RunRecord::FilesJson() const {
    nlohmann::json array = nlohmann::json::array();
    for (const RunFile& file : files) {
        nlohmann::json entry = {{"item", file.item},
                                {"path", ToJournalText(file.path)},
                                {"sha256", ToJournalText(file.sha256)}};
        // The product id and key hash are written only as a pair, and only when a product id is
        // set.
        if (!file.productId.empty()) {
            entry["product_id"] = ToJournalText(file.productId);
            entry["key_sha256"] = ToJournalText(file.keySha256);
        }
        array.push_back(entry);
    }
    return array.dump();
}

std::string NewUuid() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    uint8_t bytes[16];
    // Two 64-bit draws from a per-thread generator fill the 16 bytes, each draw written low byte
    // first.
    for (int i = 0; i < 16; i += 8) {
        uint64_t v = engine();
        for (int j = 0; j < 8; ++j) {
            bytes[i + j] = static_cast<uint8_t>(v >> (8 * j));
        }
    }
    // Forces the version nibble to 4 and the variant's top bits to binary 10, as a random UUID
    // requires. The hex is then split 8-4-4-4-12.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string hex = HexOf(bytes, 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

int64_t UtcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so the leap day falls last and doy needs no leap test; an
    // era is 400 years or 146097 days. Example: day 0 of the epoch gives y 1969, era 4, yoe 369,
    // doy 306 and doe 135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Inverse of DaysFromCivil: splits the March-based count into era and day of era, recovers
    // year and day of year, then moves January and February into the next year.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Reads exactly `n` digits at `pos`.
bool Digits(const std::string& text, size_t& pos, size_t n, int& value) {
    // Exactly n characters must be ASCII digits. On failure pos stays where it was, but value may
    // hold a partial number.
    if (pos + n > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += n;
    return true;
}

unsigned DaysInMonth(int y, int m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Uses the Gregorian leap rule. m must be 1 to 12, which ParseUtc checks before calling.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string FormatUtc(int64_t utcMs) {
    // Uses floor division, so a time before the epoch lands on the earlier day with a non-negative
    // rest. For example, -1 ms gives days -1 and rest 86399999, printed as 23:59:59.999.
    int64_t days = utcMs >= 0 ? utcMs / 86400000 : -((-utcMs + 86399999) / 86400000);
    int64_t rest = utcMs - days * 86400000;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(y), m, d, static_cast<int>(rest / 3600000),
                  static_cast<int>(rest / 60000 % 60), static_cast<int>(rest / 1000 % 60),
                  static_cast<int>(rest % 1000));
    return text;
}

bool ParseUtc(const std::string& text, int64_t& utcMs) {
    size_t pos = 0;
    int y, mo, d, h = 0, mi = 0, s = 0, ms = 0;
    // Accepts "YYYY-MM-DD", optionally followed by 'T' or a space with "HH:MM", then optional
    // ":SS" and ".mmm" (exactly three digits), then an optional 'Z'. Nothing may follow, and any
    // absent time part counts as zero.
    if (!Digits(text, pos, 4, y) || pos >= text.size() || text[pos++] != '-' ||
        !Digits(text, pos, 2, mo) || pos >= text.size() || text[pos++] != '-' ||
        !Digits(text, pos, 2, d)) {
        return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysInMonth(y, mo)) {
        return false;
    }
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        ++pos;
        if (!Digits(text, pos, 2, h) || pos >= text.size() || text[pos++] != ':' ||
            !Digits(text, pos, 2, mi)) {
            return false;
        }
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!Digits(text, pos, 2, s)) {
                return false;
            }
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                if (!Digits(text, pos, 3, ms)) {
                    return false;
                }
            }
        }
        if (h > 23 || mi > 59 || s > 59) {
            return false;
        }
    }
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    }
    if (pos != text.size()) {
        return false;
    }
    utcMs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400000 +
            h * 3600000LL + mi * 60000LL + s * 1000LL + ms;
    return true;
}

std::string HexOf(const uint8_t* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    // Output is lowercase, two characters per byte with the high nibble first, so byte 0x4a
    // becomes "4a".
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 15];
    }
    return out;
}

}  // namespace prov::journal

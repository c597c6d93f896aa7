/*
 * Converts journal records to and from rows of text in the column order of columns.h. Integers
 * become decimal strings and text fields pass through ToJournalText. JobFromValues reads a job row
 * back by fixed index, checks every integer column and the items JSON, and fills the record only
 * when all of them parse.
 */
#include "journal/columns.h"

#include <charconv>

#include "journal/utf8_text.h"

namespace prov::journal {

std::vector<std::string> JobValues(const JobRecord& r) {
    // Every integer field widens to int64_t here, so flags, ids and times all print as plain
    // decimal.
    auto n = [](int64_t v) { return std::to_string(v); };
    auto t = [](const std::string& text) { return ToJournalText(text); };
    return {t(r.jobId),
            t(r.runId),
            t(r.station),
            t(r.operatorName),
            t(r.version),
            n(r.row),
            t(r.location),
            t(r.instanceId),
            n(r.vendorId),
            n(r.productId),
            n(r.bcdUsb),
            t(r.serial),
            n(r.devnum),
            n(r.startUtcMs),
            n(r.endUtcMs),
            n(r.readyResult),
            n(r.attempt),
            n(r.resetSent ? 1 : 0),
            n(r.resetResult),
            r.success ? kOutcomeSuccess : kOutcomeFailure,
            t(r.statusKey),
            n(r.resultCode),
            n(r.UnconfirmedCount()),
            r.ItemsJson()};
}

namespace {

template <class T>
bool Number(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

bool JobFromValues(const std::vector<std::string>& v, JobRecord& r) {
    if (v.size() != kJobColumnCount) {
        return false;
    }
    int resetSent = 0;
    int unconfirmed = 0;
    // Fields fill a local record, so `r` keeps its old contents unless every value parses.
    JobRecord out;
    out.jobId = FromJournalText(v[0]);
    out.runId = FromJournalText(v[1]);
    out.station = FromJournalText(v[2]);
    out.operatorName = FromJournalText(v[3]);
    out.version = FromJournalText(v[4]);
    out.location = FromJournalText(v[6]);
    out.instanceId = FromJournalText(v[7]);
    out.serial = FromJournalText(v[11]);
    // Any outcome text other than the success value, an empty one included, reads back as a failed
    // job.
    out.success = v[19] == kOutcomeSuccess;
    out.statusKey = FromJournalText(v[20]);
    // The unconfirmed column is only checked to be a number and then dropped, since
    // UnconfirmedCount derives it from the items.
    if (!Number(v[5], out.row) || !Number(v[8], out.vendorId) || !Number(v[9], out.productId) ||
        !Number(v[10], out.bcdUsb) || !Number(v[12], out.devnum) ||
        !Number(v[13], out.startUtcMs) || !Number(v[14], out.endUtcMs) ||
        !Number(v[15], out.readyResult) || !Number(v[16], out.attempt) ||
        !Number(v[17], resetSent) || !Number(v[18], out.resetResult) ||
        !Number(v[21], out.resultCode) || !Number(v[22], unconfirmed) ||
        !JobRecord::ParseItemsJson(v[23], out.items)) {
        return false;
    }
    out.resetSent = resetSent != 0;
    r = std::move(out);
    return true;
}

std::vector<std::string> RunValues(const RunRecord& r) {
    auto n = [](int64_t v) { return std::to_string(v); };
    auto t = [](const std::string& text) { return ToJournalText(text); };
    return {t(r.runId),      t(r.station),          t(r.operatorName),
            t(r.version),    n(r.startUtcMs),       n(r.resetAfterWrite),
            n(r.setAvbLock), n(r.verifyAfterWrite), r.FilesJson()};
}

std::vector<std::string> StartValues(const JobRecord& r) {
    return {r.jobId,    r.station, std::to_string(r.row),
            r.location, r.serial,  std::to_string(r.startUtcMs)};
}

}  // namespace prov::journal

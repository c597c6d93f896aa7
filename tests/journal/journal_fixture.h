#pragma once
// Shared by the journal tests: a record with every field set, and a temp directory.

#include <gtest/gtest.h>

#include <string>

#include "journal/job_record.h"
#include "tests/support/temp_dir.h"

namespace prov::test {

// A job record as a station writes it; `n` makes the ids and times differ.
inline journal::JobRecord SampleJob(int n, bool success = true, const std::string& station = "st1",
                                    const std::string& location = "1-1-1") {
    journal::JobRecord r;
    r.jobId = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
              std::to_string(n);
    r.runId = "run-1";
    r.station = station;
    r.operatorName = "op";
    r.version = "1.5.3.0";
    r.row = 1;
    r.location = location;
    r.instanceId = "USB\\VID_3A17&PID_5A21\\1-1.1";
    r.vendorId = 0x3A17;
    r.productId = 0x5A21;
    r.bcdUsb = 0x0200;
    r.serial = "SN" + std::to_string(n);
    r.startUtcMs = 1765800000000 + n * 1000LL;
    r.endUtcMs = r.startUtcMs + 500;
    r.readyResult = 0;
    journal::ItemRecord item;
    item.id = 1;
    item.selector = 1;
    item.length = 2048;
    item.sha256 = std::string(64, 'a');
    item.result = success ? 0 : -8;
    item.confirmed = success;
    r.items.push_back(item);
    r.success = success;
    r.statusKey = success ? "IDS_WRITE_KEY_OK" : "IDS_WRITE_PERM_ATTR_ERROR";
    r.resultCode = success ? 0 : -8;
    return r;
}

}  // namespace prov::test

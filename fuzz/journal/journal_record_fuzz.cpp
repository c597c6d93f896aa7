// The journal's readers of outside text: the UTC times of the list filters and the items'
// JSON as it comes back from a journal file or the central database. Neither may crash;
// what parses must format back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "journal/columns.h"
#include "journal/job_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int64_t ms = 0;
    if (prov::journal::ParseUtc(text, ms)) {
        int64_t again = 0;
        if (!prov::journal::ParseUtc(prov::journal::FormatUtc(ms), again) || again != ms) {
            std::abort();
        }
    }
    std::vector<prov::journal::ItemRecord> items;
    if (prov::journal::JobRecord::ParseItemsJson(text, items)) {
        prov::journal::JobRecord record;
        record.items = items;
        std::vector<prov::journal::ItemRecord> back;
        if (!prov::journal::JobRecord::ParseItemsJson(record.ItemsJson(), back) ||
            back.size() != items.size()) {
            std::abort();
        }
    }
    return 0;
}

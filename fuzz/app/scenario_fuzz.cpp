// Feeds arbitrary bytes to the scenario parser: it must reject or accept without crashing,
// and an accepted scenario must hold what the parser promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prov::sim::Scenario s;
    std::string error;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (prov::sim::ParseScenario(text, s, error)) {
        if (s.controllers.empty() || s.endMs < s.LastEventMs()) {
            std::abort();
        }
        for (const auto& d : s.devices) {
            if (d.events.empty() || !d.events.front().plug) {
                std::abort();
            }
        }
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}

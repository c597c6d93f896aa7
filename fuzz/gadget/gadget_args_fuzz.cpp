// The loader gadget's fault and item arguments: any text is refused with a reason or
// gives a fault within its ranges.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "gadget/gadget_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    prov::sim::ScenarioFault fault;
    std::string error;
    if (prov::gadget::ParseFaultArgument(text, fault, error)) {
        if (fault.fault < 0 ||
            fault.fault >= static_cast<int>(std::size(prov::sim::kScenarioFaultNames)) ||
            fault.opcode < -1 || fault.opcode > 255 || fault.times < 1 || fault.after < 0) {
            std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }
    prov::gadget::PresetItem item;
    if (prov::gadget::ParseItemArgument(text, item, error) && item.file.empty()) {
        std::abort();
    }
    return 0;
}

// The minidump reader on arbitrary bytes: it must never read outside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crash/minidump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    prov::crash::ParseMinidump(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    return 0;
}

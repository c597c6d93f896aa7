// Feeds arbitrary bytes to the ini parser as a file's content would be. Checks that
// parsing never crashes or reads out of bounds and that every stored name can be found
// again by lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/ini_file.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    iniFile ini;
    ini.Parse(prov::Utf16LeBytesToUnits(bytes));
    for (const auto& [name, section] : ini.Sections()) {
        if (ini.GetSection(name) != section.get()) {
            std::abort();
        }
        for (const auto& [keyName, key] : section->Keys()) {
            if (section->GetKey(keyName) != key.get() ||
                section->GetKeyValue(keyName) != key->GetValue()) {
                std::abort();
            }
        }
    }
    return 0;
}

#pragma once
// The machine store on Windows: the system registry itself, through the Win32 calls.
// Result codes are the registry's own; a user who may not write HKEY_LOCAL_MACHINE gets
// ERROR_ACCESS_DENIED on opening for writing (the registry wrapper then keeps the values
// in memory and logs it).
#include "platform/store/machine_store.h"

namespace prov {

class RegistryMachineStore final : public MachineStore {
public:
    LSTATUS CreateKey(HKEY root, std::string_view subKey, REGSAM access, HKEY* result) override;
    LSTATUS OpenKey(HKEY root, std::string_view subKey, REGSAM access, HKEY* result) override;
    LSTATUS CloseKey(HKEY key) override;
    LSTATUS QueryValueCount(HKEY key, std::uint32_t* count) override;
    LSTATUS EnumValue(HKEY key, std::uint32_t index, std::size_t nameMax, std::size_t dataMax,
                      std::string* name, std::uint32_t* type, std::string* data) override;
    LSTATUS SetValue(HKEY key, std::string_view name, std::uint32_t type, const void* data,
                     std::size_t size) override;
    LSTATUS EnumKey(HKEY key, std::uint32_t index, std::size_t nameMax, std::string* name) override;
    LSTATUS DeleteKey(HKEY key, std::string_view subKey) override;
};

}  // namespace prov

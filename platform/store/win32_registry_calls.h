#pragma once
// The Win32 registry calls the Windows store makes, with plain types: the store's own
// headers name the registry's vocabulary (registry_types.h) as windows.h does, so the
// two never meet in one file. Handles are the system's HKEY values; the predefined roots
// arrive as the store's numbers (0x80000000...) and are mapped here. Every call returns
// the system's result code.
#include <cstdint>
#include <string>

namespace prov::win32 {

long KeyCreate(std::uint64_t root, const std::u16string& subKey, std::uint32_t access,
               std::uint64_t* result);
long KeyOpen(std::uint64_t root, const std::u16string& subKey, std::uint32_t access,
             std::uint64_t* result);
long KeyClose(std::uint64_t key);
long KeyValueCount(std::uint64_t key, std::uint32_t* count);
// `nameUnits` and `dataBytes` are the room given (the name's terminator included); on
// success they hold what was returned (the name without its terminator).
long KeyEnumValue(std::uint64_t key, std::uint32_t index, std::u16string& name,
                  std::uint32_t& nameUnits, std::uint32_t* type, std::string& data,
                  std::uint32_t& dataBytes);
long KeySetValue(std::uint64_t key, const std::u16string& name, std::uint32_t type,
                 const void* data, std::uint32_t size);
long KeyEnumSubKey(std::uint64_t key, std::uint32_t index, std::u16string& name,
                   std::uint32_t& nameUnits);
long KeyDeleteSubKey(std::uint64_t key, const std::u16string& subKey);

}  // namespace prov::win32

/*
 * Wraps the registry calls the store makes, with keys passed as 64-bit numbers and names as UTF-16
 * strings, and turns them into HKEY handles and wide strings. A key number inside the root range
 * is widened as a signed 32-bit value. Any other number is the raw HKEY bits returned by KeyCreate
 * or KeyOpen. Each call returns the system's status unchanged, and output numbers are zero when a
 * call fails.
 */
#include "platform/store/win32_registry_calls.h"

#include <windows.h>

namespace prov::win32 {
namespace {

// Numbers from kFirstRoot to kLastRoot inclusive stand for predefined roots; HandleOf and KeyClose
// both test this range.
constexpr std::uint64_t kFirstRoot = 0x80000000u;
constexpr std::uint64_t kLastRoot = 0x80000005u;

HKEY HandleOf(std::uint64_t key) {
    if (key >= kFirstRoot && key <= kLastRoot) {
        // The predefined roots are sign-extended 32-bit numbers.
        return reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(key)));
    }
    // Numbers outside the root range are handle bits that KeyCreate or KeyOpen stored, so they
    // convert straight back.
    return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(key));
}

const wchar_t* Wide(const std::u16string& text) {
    // wchar_t is two bytes on Windows, so char16_t and wchar_t units match and no conversion is
    // needed.
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

}  // namespace

long KeyCreate(std::uint64_t root, const std::u16string& subKey, std::uint32_t access,
               std::uint64_t* result) {
    HKEY key = nullptr;
    // On failure the caller gets 0 in result, so it never holds a partly set handle.
    const LONG status = RegCreateKeyExW(HandleOf(root), Wide(subKey), 0, nullptr,
                                        REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
    *result = status == ERROR_SUCCESS ? reinterpret_cast<ULONG_PTR>(key) : 0;
    return status;
}

long KeyOpen(std::uint64_t root, const std::u16string& subKey, std::uint32_t access,
             std::uint64_t* result) {
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExW(HandleOf(root), Wide(subKey), 0, access, &key);
    *result = status == ERROR_SUCCESS ? reinterpret_cast<ULONG_PTR>(key) : 0;
    return status;
}

long KeyClose(std::uint64_t key) {
    // Roots were never opened through this code, so closing one reports success without calling
    // RegCloseKey.
    if (key >= kFirstRoot && key <= kLastRoot) {
        return ERROR_SUCCESS;
    }
    return RegCloseKey(HandleOf(key));
}

long KeyValueCount(std::uint64_t key, std::uint32_t* count) {
    DWORD values = 0;
    // Only the value count is asked for; every other output is null.
    const LONG status = RegQueryInfoKeyW(HandleOf(key), nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    *count = status == ERROR_SUCCESS ? values : 0;
    return status;
}

long KeyEnumValue(std::uint64_t key, std::uint32_t index, std::u16string& name,
                  std::uint32_t& nameUnits, std::uint32_t* type, std::string& data,
                  std::uint32_t& dataBytes) {
    // The strings are sized to the room given and filled in place. On failure they keep these
    // zeroed buffers and the counts stay as passed in.
    name.assign(nameUnits, u'\0');
    data.assign(dataBytes, '\0');
    DWORD nameLength = nameUnits;
    DWORD dataLength = dataBytes;
    DWORD valueType = 0;
    const LONG status =
        RegEnumValueW(HandleOf(key), index, reinterpret_cast<wchar_t*>(name.data()), &nameLength,
                      nullptr, &valueType, reinterpret_cast<BYTE*>(data.data()), &dataLength);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // On success nameLength excludes the terminator and dataLength is the bytes written, so both
    // strings shrink to what came back.
    name.resize(nameLength);
    data.resize(dataLength);
    nameUnits = nameLength;
    dataBytes = dataLength;
    *type = valueType;
    return status;
}

long KeySetValue(std::uint64_t key, const std::u16string& name, std::uint32_t type,
                 const void* data, std::uint32_t size) {
    return RegSetValueExW(HandleOf(key), Wide(name), 0, type, static_cast<const BYTE*>(data), size);
}

long KeyEnumSubKey(std::uint64_t key, std::uint32_t index, std::u16string& name,
                   std::uint32_t& nameUnits) {
    // Same pattern as KeyEnumValue: the room comes in, and on success the name and count shrink to
    // the returned length without the terminator.
    name.assign(nameUnits, u'\0');
    DWORD length = nameUnits;
    const LONG status = RegEnumKeyExW(HandleOf(key), index, reinterpret_cast<wchar_t*>(name.data()),
                                      &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) {
        name.resize(length);
        nameUnits = length;
    }
    return status;
}

long KeyDeleteSubKey(std::uint64_t key, const std::u16string& subKey) {
    return RegDeleteKeyW(HandleOf(key), Wide(subKey));
}

}  // namespace prov::win32

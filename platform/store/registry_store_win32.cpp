/*
 * Implements MachineStore over the Windows registry. Each call converts UTF-8 names to UTF-16 and
 * forwards to the win32 wrappers, whose result codes are returned unchanged. This layer only
 * checks required out-pointers and clamps or rejects sizes that do not fit 32 bits. EnumValue and
 * EnumKey convert returned names back to UTF-8.
 */
#include "platform/store/registry_store_win32.h"

#include <limits>

#include "platform/store/win32_registry_calls.h"
#include "support/text.h"

namespace prov {
namespace {

constexpr std::uint32_t kMaxUnits = std::numeric_limits<std::uint32_t>::max();

// Clamps a size_t limit to the 32-bit count the wrappers take. For example, a limit of 2^32 would
// otherwise truncate to 0 instead of becoming 4294967295.
std::uint32_t Room(std::size_t size) {
    return size > kMaxUnits ? kMaxUnits : static_cast<std::uint32_t>(size);
}

}  // namespace

LSTATUS RegistryMachineStore::CreateKey(HKEY root, std::string_view subKey, REGSAM access,
                                        HKEY* result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return win32::KeyCreate(root, Utf8ToUtf16(subKey), access, result);
}

LSTATUS RegistryMachineStore::OpenKey(HKEY root, std::string_view subKey, REGSAM access,
                                      HKEY* result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return win32::KeyOpen(root, Utf8ToUtf16(subKey), access, result);
}

LSTATUS RegistryMachineStore::CloseKey(HKEY key) {
    return win32::KeyClose(key);
}

LSTATUS RegistryMachineStore::QueryValueCount(HKEY key, std::uint32_t* count) {
    if (count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return win32::KeyValueCount(key, count);
}

LSTATUS RegistryMachineStore::EnumValue(HKEY key, std::uint32_t index, std::size_t nameMax,
                                        std::size_t dataMax, std::string* name, std::uint32_t* type,
                                        std::string* data) {
    // Results go to locals first, so the caller's outputs are written only on success, and any of
    // the three out pointers may be null.
    std::u16string wideName;
    std::string bytes;
    std::uint32_t nameUnits = Room(nameMax);
    std::uint32_t dataBytes = Room(dataMax);
    std::uint32_t valueType = 0;
    const LSTATUS status =
        win32::KeyEnumValue(key, index, wideName, nameUnits, &valueType, bytes, dataBytes);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (name != nullptr) {
        *name = Utf16ToUtf8(wideName);
    }
    if (type != nullptr) {
        *type = valueType;
    }
    if (data != nullptr) {
        *data = std::move(bytes);
    }
    return status;
}

LSTATUS RegistryMachineStore::SetValue(HKEY key, std::string_view name, std::uint32_t type,
                                       const void* data, std::size_t size) {
    // Oversized data is refused rather than clamped, because clamping would store fewer bytes than
    // given. Null data is accepted only with a size of 0.
    if (size > kMaxUnits || (data == nullptr && size != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    return win32::KeySetValue(key, Utf8ToUtf16(name), type, data, static_cast<std::uint32_t>(size));
}

LSTATUS RegistryMachineStore::EnumKey(HKEY key, std::uint32_t index, std::size_t nameMax,
                                      std::string* name) {
    std::u16string wideName;
    std::uint32_t nameUnits = Room(nameMax);
    const LSTATUS status = win32::KeyEnumSubKey(key, index, wideName, nameUnits);
    // The name is written only on success and only when the pointer is non-null. Other statuses,
    // such as ERROR_NO_MORE_ITEMS, leave it untouched.
    if (status == ERROR_SUCCESS && name != nullptr) {
        *name = Utf16ToUtf8(wideName);
    }
    return status;
}

// Only the sub-key name is converted. Every outcome, including a missing key, is whatever the
// wrapper returns.
LSTATUS RegistryMachineStore::DeleteKey(HKEY key, std::string_view subKey) {
    return win32::KeyDeleteSubKey(key, Utf8ToUtf16(subKey));
}

}  // namespace prov

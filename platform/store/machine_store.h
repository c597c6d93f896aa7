#pragma once
// MachineStore: the key/value store that stands in for the registry. Keys form a tree
// below the predefined roots (HKEY_LOCAL_MACHINE, ...); each key holds typed values.
// Key names and value names compare without regard to ASCII case; values enumerate in the
// order they were created (changing a value keeps its place); sub-keys enumerate in name
// order. Names are UTF-8; length limits count UTF-16 units, as the registry does.
//
// Every operation returns ERROR_SUCCESS or a registry result code and never throws.
// Implementations are safe to call from several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/store/registry_types.h"

namespace prov {

class MachineStore {
public:
    virtual ~MachineStore() = default;

    // Creates root\subKey (with any missing keys on the way) or opens it when it exists,
    // and hands out a handle with the rights in `access`. `root` is a predefined root or
    // a handle opened with KEY_CREATE_SUB_KEY. Asking for a right that changes the store
    // when the store may not be written fails with ERROR_ACCESS_DENIED, even when the key
    // exists. An empty subKey opens `root` itself again.
    virtual LSTATUS CreateKey(HKEY root, std::string_view subKey, REGSAM access, HKEY* result) = 0;
    // Opens an existing root\subKey; ERROR_FILE_NOT_FOUND when it is missing. Same access
    // rule as CreateKey.
    virtual LSTATUS OpenKey(HKEY root, std::string_view subKey, REGSAM access, HKEY* result) = 0;
    // Releases a handle from CreateKey / OpenKey; closing a predefined root is a no-op.
    virtual LSTATUS CloseKey(HKEY key) = 0;
    // Number of values of the key (needs KEY_QUERY_VALUE).
    virtual LSTATUS QueryValueCount(HKEY key, std::uint32_t* count) = 0;
    // The value at `index` in creation order (needs KEY_QUERY_VALUE). The name must fit in
    // `nameMax` UTF-16 units together with a terminator and the data in `dataMax` bytes,
    // otherwise ERROR_MORE_DATA and nothing is returned. ERROR_NO_MORE_ITEMS past the end.
    virtual LSTATUS EnumValue(HKEY key, std::uint32_t index, std::size_t nameMax,
                              std::size_t dataMax, std::string* name, std::uint32_t* type,
                              std::string* data) = 0;
    // Stores value `name` (needs KEY_SET_VALUE): a new name is appended to the key's value
    // order, an existing one (case ignored) keeps its place and its spelling. The type is
    // kept as given; data are raw bytes (REG_SZ / REG_MULTI_SZ are UTF-16LE).
    virtual LSTATUS SetValue(HKEY key, std::string_view name, std::uint32_t type, const void* data,
                             std::size_t size) = 0;
    // Name of the sub-key at `index` in name order (needs KEY_ENUMERATE_SUB_KEYS); same
    // fit rule as EnumValue's name; ERROR_NO_MORE_ITEMS past the end.
    virtual LSTATUS EnumKey(HKEY key, std::uint32_t index, std::size_t nameMax,
                            std::string* name) = 0;
    // Deletes key\subKey with its values. Fails with ERROR_KEY_HAS_CHILDREN while it has
    // sub-keys, ERROR_FILE_NOT_FOUND when missing, ERROR_ACCESS_DENIED on a store that may
    // not be written. Open handles to it then fail with ERROR_KEY_DELETED.
    virtual LSTATUS DeleteKey(HKEY key, std::string_view subKey) = 0;
};

// The store kept in a SQLite database file. Every write is one transaction, so a crash
// leaves either the old or the new state, and several processes and threads may use the
// same file at once (a writer waits up to kBusyTimeoutMs for another one).
//
// A file that is not a store of ours (corrupt, not a database, another program's
// database) is left untouched: the store reports ERROR_BADDB from every operation, and
// callers carry on without it. A file the user may not write (or `readOnly`) can be read;
// every request for a write right fails with ERROR_ACCESS_DENIED.
class SqliteMachineStore final : public MachineStore {
public:
    static constexpr int kBusyTimeoutMs = 5000;

    explicit SqliteMachineStore(std::string file, bool readOnly = false);
    ~SqliteMachineStore() override;
    SqliteMachineStore(const SqliteMachineStore&) = delete;
    SqliteMachineStore& operator=(const SqliteMachineStore&) = delete;

    // True when the file could be opened as a store (possibly read-only).
    bool IsOpen() const;
    // True when the store may be changed.
    bool IsWritable() const;
    // What went wrong on opening, for the caller's log; empty when it opened.
    const std::string& OpenError() const;
    const std::string& File() const;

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

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The machine-wide store file (the store behind HKEY_LOCAL_MACHINE for the station).
inline constexpr const char* kDefaultMachineStoreFile = "/var/lib/provisor/machine.db";
// The file MachineWideStore opens: kDefaultMachineStoreFile unless overridden.
std::string MachineStoreFile();
// Overrides the machine-wide file (empty restores the default); the next
// MachineWideStore call uses it.
void SetMachineStoreFile(std::string file);
// The process's shared store on MachineStoreFile(). A store that failed to open is tried
// again on the next call, so fixing the file's rights needs no restart. Never null.
std::shared_ptr<MachineStore> MachineWideStore();

}  // namespace prov

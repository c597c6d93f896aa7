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
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/store/registry_types.h"

namespace prov {

// Receives one line for every failed store operation (what failed, the database's own
// message and the system error) and for every recovery (a store file reopened, a damaged
// one moved aside). Called on the failing operation's thread with the store's lock held:
// it must not use the store.
using StoreReporter = std::function<void(const std::string& line)>;

class MachineStore {
public:
    virtual ~MachineStore() = default;

    // Where failures and recoveries are told from now on; empty: nowhere.
    virtual void SetReporter(StoreReporter reporter) { (void)reporter; }

    // Looks at the store's file as any operation does (a file deleted or replaced is
    // reopened) and returns a number that changes each time another file is taken into use:
    // a new store was started, and what its users keep in memory may be missing from it.
    // 0 while no file is open. A store that never changes its file keeps returning 0.
    virtual std::uint64_t FileGeneration() { return 0; }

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
// same file at once (a writer waits up to kBusyTimeoutMs for another one). A file this
// store creates is group-writable whatever the umask (operators of one station share it;
// SQLite gives its journal the same mode).
//
// Faults are told apart: ERROR_DISK_FULL, ERROR_ACCESS_DENIED (the user may not write the
// file or its directory), ERROR_BADDB (not a store), ERROR_IO_DEVICE, ERROR_BUSY; each one
// is reported with its cause (see StoreReporter).
//
// The store heals on the next use:
// - a file deleted or replaced while the store is open is reopened (handles opened before
//   then fail with ERROR_KEY_DELETED), and a file that could not be opened is tried again;
// - a file that is not a store of ours (corrupt, truncated, not a database, another
//   program's database) is never changed in place: it is renamed to
//   "<file>.damaged-YYYYMMDD-HHMMSS" (its journal beside it likewise), a new store is
//   started, and the report says where the old one went. A read-only store, or one whose
//   directory may not be written, leaves it where it is and reports ERROR_BADDB.
// - a symbolic link is never followed, and a directory, FIFO or device at the path is
//   left alone (never opened); both are reported.
// A store written by a newer version of the station is left untouched (ERROR_BADDB).
// A file the user may not write (or `readOnly`) can be read; every request for a write
// right fails with ERROR_ACCESS_DENIED.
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
    void SetReporter(StoreReporter reporter) override;
    std::uint64_t FileGeneration() override;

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

// The registry result code for a SQLite result code and the system error behind it.
LSTATUS StoreStatusFromSqlite(int sqliteCode, int systemErrno);

// The machine-wide store file (the store behind HKEY_LOCAL_MACHINE for the station).
inline constexpr const char* kDefaultMachineStoreFile = "/var/lib/provisor/machine.db";
// The file MachineWideStore opens: kDefaultMachineStoreFile unless overridden.
std::string MachineStoreFile();
// Overrides the machine-wide file (empty restores the default); the next
// MachineWideStore call uses it.
void SetMachineStoreFile(std::string file);
// The process's shared store on MachineStoreFile(); a new one when the setting changed.
// Never null.
std::shared_ptr<MachineStore> MachineWideStore();

}  // namespace prov

/*
 * Keeps one process-wide SqliteMachineStore behind a mutex. The store is replaced only when the
 * configured file differs from the file the current store has open.
 */
#include <mutex>

#include "platform/store/machine_store.h"

namespace prov {
namespace {

struct MachineWide {
    std::mutex lock;
    std::string file;  // empty: the default
    std::shared_ptr<SqliteMachineStore> store;
};

MachineWide& State() {
    static MachineWide state;
    return state;
}

}  // namespace

std::string MachineStoreFile() {
    MachineWide& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.file.empty() ? std::string(kDefaultMachineStoreFile) : s.file;
}

void SetMachineStoreFile(std::string file) {
    MachineWide& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.file = std::move(file);
}

std::shared_ptr<MachineStore> MachineWideStore() {
    MachineWide& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string file = s.file.empty() ? std::string(kDefaultMachineStoreFile) : s.file;
    // Example: after SetMachineStoreFile("/tmp/a.db"), the next call sees File() differ and opens
    // a new store. Callers holding the old shared_ptr keep the old store alive.
    if (!s.store || s.store->File() != file) {
        s.store = std::make_shared<SqliteMachineStore>(file);
    }
    return s.store;
}

}  // namespace prov

// The machine-wide store on Windows is the registry: one store for the process, and no
// file behind it (MachineStoreFile() is empty, SetMachineStoreFile() has nothing to move).
#include <memory>
#include <mutex>

#include "platform/store/machine_store.h"
#include "platform/store/registry_store_win32.h"

namespace prov {

std::string MachineStoreFile() {
    return {};
}

void SetMachineStoreFile(std::string /*file*/) {}

std::shared_ptr<MachineStore> MachineWideStore() {
    static std::mutex lock;
    static std::shared_ptr<MachineStore> store;
    std::lock_guard<std::mutex> guard(lock);
    if (!store) {
        store = std::make_shared<RegistryMachineStore>();
    }
    return store;
}

}  // namespace prov

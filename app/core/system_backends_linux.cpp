// The machine's own devices on Linux: libusb pipes, the sysfs walk, udev or the sysfs
// poll; a --store file is a SQLite machine store.
#include "app/core/system_backends.h"

#include "journal/station_journal.h"
#include "platform/hotplug/make_hotplug.h"
#include "platform/topology/sysfs_topology.h"
#include "platform/usb/libusb_backend.h"

namespace prov {

bool MakeSystemDevices(SystemDevices& devices, std::string& /*error*/) {
    devices.usb = std::make_unique<LibusbBackend>();
    devices.topology = std::make_unique<SysfsTopology>("/sys");
    devices.hotplug = MakeSystemHotplug("/sys");
    return true;
}

bool OpenStoreFile(const std::string& storeFile, std::shared_ptr<MachineStore>& store,
                   std::string& /*error*/) {
    store = std::make_shared<SqliteMachineStore>(storeFile);
    return true;
}

std::string SystemJournalFile(const std::string& storeFile) {
    return journal::JournalFileBeside(storeFile);
}

std::function<std::unique_ptr<journal::JobJournal>(const std::string& appDir, cmLog* log)>
SystemJournalOpener(const std::string& journalFile, Clock& clock) {
    Clock* journalClock = &clock;
    return [journalFile, journalClock](const std::string& appDir, cmLog* log) {
        return std::unique_ptr<journal::JobJournal>(
            journal::OpenStationJournal(appDir, journalFile, log, *journalClock));
    };
}

bool SystemKeepsJournal() {
    return true;
}

}  // namespace prov

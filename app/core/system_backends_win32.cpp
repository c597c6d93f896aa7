// The machine's own devices on Windows: each loader driven through the driver it is bound
// to (its own driver's pipe files, or WinUSB), the SetupAPI topology walk, device changes
// from a hidden window's WM_DEVICECHANGE. The port map lives in the registry (MachineWideStore);
// there is no store file to name.
#include "app/core/system_backends.h"

#include "platform/hotplug/device_notify_hotplug_win32.h"
#include "platform/topology/make_topology_win32.h"
#include "platform/usb/bound_usb_backend_win32.h"

namespace prov {

bool MakeSystemDevices(SystemDevices& devices, std::string& /*error*/) {
    devices.usb = MakeBoundUsbBackend();
    devices.topology = MakeSetupApiTopology();
    devices.hotplug = std::make_unique<DeviceNotifyHotplug>();
    return true;
}

bool OpenStoreFile(const std::string& /*storeFile*/, std::shared_ptr<MachineStore>& /*store*/,
                   std::string& error) {
    error =
        "--store names a store file; on Windows the port map lives in the registry "
        "(HKEY_LOCAL_MACHINE\\Software\\Permafix)";
    return false;
}

// No SQLite or PostgreSQL client for this build: no journal, and nothing pretends to keep
// one (`provisor-cli --help` says so).
std::string SystemJournalFile(const std::string& /*storeFile*/) {
    return {};
}

std::function<std::unique_ptr<journal::JobJournal>(const std::string& appDir, cmLog* log)>
SystemJournalOpener(const std::string& /*journalFile*/, Clock& /*clock*/) {
    return {};
}

bool SystemKeepsJournal() {
    return false;
}

}  // namespace prov

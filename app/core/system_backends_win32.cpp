// The machine's own devices on Windows. The port map lives in the registry
// (MachineWideStore); there is no store file to name.
#include "app/core/system_backends.h"

namespace prov {

bool MakeSystemDevices(SystemDevices& /*devices*/, std::string& error) {
    error = "this Windows build works on a simulated bench only (--scenario): it has no USB "
            "backend yet";
    return false;
}

bool OpenStoreFile(const std::string& /*storeFile*/, std::shared_ptr<MachineStore>& /*store*/,
                   std::string& error) {
    error = "--store names a store file; on Windows the port map lives in the registry "
            "(HKEY_LOCAL_MACHINE\\Software\\Permafix)";
    return false;
}

}  // namespace prov

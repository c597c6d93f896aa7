// The machine's own devices on Windows. The port map lives in the registry
// (MachineWideStore); there is no store file to name.
#include "app/core/system_backends.h"

namespace prov {

bool MakeSystemDevices(SystemDevices& /*devices*/, std::string& error) {
    error =
        "this Windows build works on a simulated bench only (--scenario): it has no USB "
        "backend yet";
    return false;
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

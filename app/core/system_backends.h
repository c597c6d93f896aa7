#pragma once
// What a station on this machine's own USB works on, and the store a --store file names:
// one implementation per platform (system_backends_linux.cpp, system_backends_win32.cpp),
// chosen by the build.
#include <functional>
#include <memory>
#include <string>

#include "journal/job_record.h"
#include "support/clock.h"
#include "support/log.h"

#include "platform/hotplug/hotplug.h"
#include "platform/store/machine_store.h"
#include "platform/topology/topology_backend.h"
#include "platform/usb/usb_backend.h"

namespace prov {

struct SystemDevices {
    std::unique_ptr<UsbBackend> usb;
    std::unique_ptr<TopologyBackend> topology;
    std::unique_ptr<HotplugSource> hotplug;
};

// The machine's loader devices: the pipes, the topology walk and the device-change
// source. False with a one-line reason when this build has none.
bool MakeSystemDevices(SystemDevices& devices, std::string& error);

// The store kept where `storeFile` says (a --store option). False with a one-line reason
// when this platform keeps no store in a file.
bool OpenStoreFile(const std::string& storeFile, std::shared_ptr<MachineStore>& store,
                   std::string& error);

// The provisioning journal's file for a station whose machine store is `storeFile`; empty
// when this platform keeps no journal.
std::string SystemJournalFile(const std::string& storeFile);
// What StationServices::openJournal gets for `journalFile` (empty: no journal).
std::function<std::unique_ptr<journal::JobJournal>(const std::string& appDir, cmLog* log)>
SystemJournalOpener(const std::string& journalFile, Clock& clock);
// True when this build keeps a provisioning journal at all.
bool SystemKeepsJournal();

}  // namespace prov

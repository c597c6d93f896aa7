/*
 * Chooses the devices, clock, store and journal path a station runs with. Create takes either the
 * system's USB devices with the system clock, or a simulated bench fed by a scenario and a given
 * or scaled clock. An optional capture layer wraps whichever USB backend was chosen. For a program
 * station it checks operator access and withholds the store when access is refused. Fill copies
 * the chosen pointers into StationServices; the objects stay owned here, so this object must
 * outlive those services.
 */
#include "app/core/station_backends.h"

#include <cstdlib>

#include "app/core/station_access.h"
#include "app/core/system_backends.h"
#include "platform/store/machine_store.h"
#include "platform/usb/pcap_capture.h"
#include "sim/scaled_clock.h"
#include "sim/sim_bench.h"
#include "support/path.h"

namespace prov {

bool ParseBenchSpeed(const std::string& text, double& speed, std::string& error) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Rejects empty text, trailing characters and values out of range. NaN fails both comparisons,
    // so "2" passes while "2x" and "nan" fail.
    if (end == text.c_str() || *end != '\0' ||
        !(value >= kMinBenchSpeed && value <= kMaxBenchSpeed)) {
        error = "--speed wants a factor from 0.01 to 1000, not " + text;
        return false;
    }
    speed = value;
    return true;
}

bool CheckStationBackendOptions(const StationBackendOptions& options, std::string& error) {
    // Speed 1.0 is always accepted, even with real USB; any other speed needs a simulated bench.
    if (options.speed == 1.0) {
        return true;
    }
    if (options.devices == StationBackendOptions::Devices::Usb) {
        error = "--speed works only with --scenario";
        return false;
    }
    if (!(options.speed >= kMinBenchSpeed && options.speed <= kMaxBenchSpeed)) {
        error = "--speed wants a factor from 0.01 to 1000";
        return false;
    }
    return true;
}

StationBackends::StationBackends() = default;

StationBackends::~StationBackends() {
    // The bench is stopped before its members and the clock it uses are destroyed.
    if (m_bench) {
        m_bench->Stop();
    }
}

bool StationBackends::Create(const StationBackendOptions& options, std::string& error) {
    using Devices = StationBackendOptions::Devices;
    if (!CheckStationBackendOptions(options, error)) {
        return false;
    }
    // Kind 2 is a directory; a missing path or a file fails here.
    if (!options.captureDir.empty() && GetPathKind(options.captureDir) != 2) {
        error = "capture directory " + options.captureDir + " does not exist";
        return false;
    }

    if (options.devices == Devices::Usb) {
        SystemDevices devices;
        if (!MakeSystemDevices(devices, error)) {
            return false;
        }
        m_realUsb = std::move(devices.usb);
        m_realTopology = std::move(devices.topology);
        m_realHotplug = std::move(devices.hotplug);
        // Real devices always use the system clock; options.clock is ignored on this path.
        m_clock = &SystemClock();
        m_usb = m_realUsb.get();
        m_topology = m_realTopology.get();
        m_hotplug = m_realHotplug.get();
    } else {
        sim::Scenario scenario;
        // An in-memory scenario wins over a file. With neither, the bench gets a
        // default-constructed scenario.
        if (options.scenario) {
            scenario = *options.scenario;
        } else if (options.devices == Devices::Scenario &&
                   !sim::LoadScenarioFile(options.scenarioFile, scenario, error)) {
            return false;
        }
        if (options.clock != nullptr) {
            m_clock = options.clock;
        } else {
            m_ownClock = std::make_unique<sim::ScaledClock>(options.speed);
            m_clock = m_ownClock.get();
        }
        // The bench keeps using *m_clock, so a clock passed in options must outlive this object.
        m_bench = std::make_unique<sim::SimBench>(std::move(scenario), *m_clock);
        m_usb = &m_bench->Usb();
        m_topology = &m_bench->Topology();
        m_hotplug = &m_bench->Hotplug();
    }
    if (!options.captureDir.empty()) {
        // The capture wraps the chosen USB backend and takes its place in m_usb.
        m_capture = std::make_unique<PcapCaptureBackend>(*m_usb, options.captureDir);
        m_usb = m_capture.get();
    }
    m_appDir = options.appDir;
    const std::string storeFile =
        options.storeFile.empty() ? MachineStoreFile() : options.storeFile;
    bool openStore = options.openStore;
    if (options.programStation) {
        const std::string dir =
            options.appDir.empty() ? GetModuleDir() : NormalizeDir(options.appDir);
        // The directory is derived by the same rule as in InitConfigAndLanguageImpl, so this
        // checks the Log directory start-up will use.
        m_refusal = CheckOperatorAccess(dir + "Log", storeFile);
        if (GetPathKind(dir + "Log") == 1) {
            m_note = dir + "Log is a file, not a directory: this run keeps no log";
        }
        // A refusal leaves the station without a store, even when one was asked for.
        openStore = openStore && m_refusal.empty();
        m_journalFile = SystemJournalFile(storeFile);
    }
    if (!openStore) {
        m_store.reset();
    } else if (!options.storeFile.empty()) {
        if (!OpenStoreFile(options.storeFile, m_store, error)) {
            return false;
        }
    } else {
        m_store = MachineWideStore();
    }
    return true;
}

void StationBackends::Fill(StationServices& services) const {
    services.usb = m_usb;
    services.topology = m_topology;
    services.hotplug = m_hotplug;
    services.clock = m_clock;
    services.store = m_store.get();
    services.appDir = m_appDir;
    // A journal opener is supplied only when Create set a journal file for a program station.
    if (!m_journalFile.empty()) {
        services.openJournal = SystemJournalOpener(m_journalFile, *m_clock);
    }
}

}  // namespace prov

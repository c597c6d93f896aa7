#pragma once
// StationBackends: what a station works on, built from its options in one place for both
// programs, check-config, the tests and the benchmark: the devices (the machine's USB with
// sysfs and udev, or a simulated bench), the clock that paces them, an optional wire
// capture of every device, the machine store that keeps the port map and the journal
// beside it.
//
// A store the operator may not write is never worked around: the station does not run
// (the programs show why and end). Without its port map a station would give devices
// other rows than it recorded, and its journal lives beside the store, so carrying on
// would lose records silently.
//
// The backends outlive the dialog that uses them: destroy the CProvisorDlg first (its
// threads use all of them), then this object.
#include <memory>
#include <optional>
#include <string>

#include "app/core/provisor_dlg.h"
#include "sim/scenario.h"

namespace prov {

class HotplugSource;
class MachineStore;
class PcapCaptureBackend;
class TopologyBackend;
class UsbBackend;
namespace sim {
class SimBench;
}

struct StationBackendOptions {
    enum class Devices {
        Usb,       // the machine's loader devices (libusb, sysfs, udev or a sysfs poll)
        Scenario,  // the simulated bench of `scenarioFile` (or of `scenario`)
        None,      // an empty simulated bench: nothing is ever plugged
    };
    Devices devices = Devices::Usb;
    std::string scenarioFile;
    // A scenario built in memory, used instead of `scenarioFile` when set.
    std::optional<sim::Scenario> scenario;
    // The bench runs this many times faster than real time (0.01 to 1000; a simulated
    // bench only).
    double speed = 1.0;
    // The clock of a simulated bench instead of scaled real time (tests); not owned.
    Clock* clock = nullptr;
    // A directory that receives a wire capture per device; empty for none.
    std::string captureDir;
    // The machine store file; empty for the machine-wide store.
    std::string storeFile;
    // False: no store is opened (a station that never reaches the port map).
    bool openStore = true;
    // The programs: check before anything is written that this operator may write the
    // station's log (under `appDir`) and the store; when not, no store is opened and
    // Refusal() says why. Also opens the station journal beside the store.
    bool programStation = false;
    // The program directory (config.ini, languages, Log) as given; empty: the program's.
    std::string appDir;
};

// The speed range both programs accept.
inline constexpr double kMinBenchSpeed = 0.01;
inline constexpr double kMaxBenchSpeed = 1000.0;

// Reads a --speed value: a number from kMinBenchSpeed to kMaxBenchSpeed. False with a
// one-line reason otherwise.
bool ParseBenchSpeed(const std::string& text, double& speed, std::string& error);
// The rules of the options both programs share: a speed other than 1 only for a
// simulated bench, and within range. False with a one-line reason.
bool CheckStationBackendOptions(const StationBackendOptions& options, std::string& error);

class StationBackends {
public:
    StationBackends();
    ~StationBackends();
    StationBackends(const StationBackends&) = delete;
    StationBackends& operator=(const StationBackends&) = delete;

    // Builds everything `options` names. False with a one-line reason (an unreadable or
    // broken scenario, a speed without a simulated bench or out of range, a capture
    // directory that does not exist); nothing is usable then.
    bool Create(const StationBackendOptions& options, std::string& error);

    // Fills the device, clock, store and program directory slots of `services`, and the
    // journal's for a program station.
    void Fill(StationServices& services) const;

    // Why this operator may not run the station (programStation only); empty when they
    // may. The station must not start then.
    const std::string& Refusal() const { return m_refusal; }
    // A note for the operator that does not stop the station ("Log is a file"); empty if
    // none.
    const std::string& Note() const { return m_note; }

    UsbBackend& Usb() const { return *m_usb; }
    TopologyBackend& Topology() const { return *m_topology; }
    HotplugSource& Hotplug() const { return *m_hotplug; }
    Clock& GetClock() const { return *m_clock; }
    // Null when the options opened none.
    MachineStore* Store() const { return m_store.get(); }
    // The simulated bench, or null on real USB.
    sim::SimBench* Bench() const { return m_bench.get(); }

private:
    std::unique_ptr<Clock> m_ownClock;
    std::unique_ptr<sim::SimBench> m_bench;
    std::unique_ptr<UsbBackend> m_realUsb;
    std::unique_ptr<TopologyBackend> m_realTopology;
    std::unique_ptr<HotplugSource> m_realHotplug;
    std::unique_ptr<PcapCaptureBackend> m_capture;
    std::shared_ptr<MachineStore> m_store;
    Clock* m_clock = nullptr;
    std::string m_appDir;
    std::string m_journalFile;  // empty: the caller opens no journal
    std::string m_refusal;
    std::string m_note;
    UsbBackend* m_usb = nullptr;
    TopologyBackend* m_topology = nullptr;
    HotplugSource* m_hotplug = nullptr;
};

}  // namespace prov

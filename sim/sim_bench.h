#pragma once
// The simulated bench: a scenario brought to life. It builds the scenario's USB tree on a
// simulated topology, creates a loader device for every plug (a fresh power-on each
// time, with the device's faults and latencies), attaches it to the simulated pipe layer
// and reports every plug and unplug as a device change through its hotplug source, in the
// same way the udev monitor reports real ones. The station sees nothing but its usual
// interfaces: TopologyBackend, UsbBackend and HotplugSource.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotplug/sim_hotplug.h"
#include "platform/topology/sim_topology.h"
#include "platform/usb/sim_usb_backend.h"
#include "sim/loader_device.h"
#include "sim/scenario.h"
#include "support/clock.h"

namespace prov::sim {

class SimBench {
public:
    // `clock` (not owned) paces the timeline and the devices' latencies.
    SimBench(Scenario scenario, Clock& clock);
    ~SimBench();
    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;

    TopologyBackend& Topology() { return m_topology; }
    UsbBackend& Usb() { return m_usb; }
    HotplugSource& Hotplug() { return m_hotplug; }
    const Scenario& GetScenario() const { return m_scenario; }

    // Plugs / unplugs the scenario's device `name` now. False for an unknown name or when
    // the device is already in that state. Thread-safe.
    bool Plug(const std::string& name);
    bool Unplug(const std::string& name);

    // Plays the scenario's events on a thread of its own, each at its time after Start.
    void Start();
    // Ends the timeline (events not yet due are not applied). Idempotent.
    void Stop();
    // True once every event of the scenario has been applied.
    bool Finished() const { return m_applied.load() == m_total; }

    // The loader device now behind `name` (null when never plugged): the latest one.
    std::shared_ptr<LoaderDevice> Device(const std::string& name) const;
    // Every plug so far: device name and the clock's time of the plug.
    struct PlugRecord {
        std::string name;
        std::string port;
        int64_t atMs = 0;
    };
    std::vector<PlugRecord> Plugs() const;

private:
    const ScenarioDevice* Find(const std::string& name) const;
    void BuildTree();
    void Run();

    Scenario m_scenario;
    Clock& m_clock;
    SimTopology m_topology;
    SimUsbBackend m_usb;
    SimHotplug m_hotplug;

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<LoaderDevice>> m_devices;
    std::map<std::string, bool> m_plugged;
    std::vector<PlugRecord> m_plugs;

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_applied{0};
    size_t m_total = 0;
};

}  // namespace prov::sim

#include "sim/sim_bench.h"

#include <algorithm>
#include <cstring>

#include "platform/crash/alt_signal_stack.h"
#include "sim/scenario_peer.h"

namespace prov::sim {

namespace {
constexpr uint32_t kTimelineSliceMs = 20;  // the timeline checks for Stop this often
}  // namespace

SimBench::SimBench(Scenario scenario, Clock& clock)
    : m_scenario(std::move(scenario)), m_clock(clock) {
    for (const auto& d : m_scenario.devices) {
        m_total += d.events.size();
    }
    BuildTree();
    // Devices are announced only while a station listens; the bench itself always
    // listens to nothing, the station starts the source.
}

SimBench::~SimBench() {
    Stop();
}

void SimBench::BuildTree() {
    for (const auto& c : m_scenario.controllers) {
        int major = c.usb == "1.1" ? 1 : c.usb == "3.0" ? 3 : 2;
        m_topology.AddController(c.bus, c.ports, major);
        // Hubs depth first: a hub must be there before the hubs below it.
        struct Pending {
            std::string name;
            const ScenarioHub* hub;
        };
        std::vector<Pending> stack;
        for (const auto& h : c.hubs) {
            stack.push_back({std::to_string(c.bus) + "-" + std::to_string(h.port), &h});
        }
        while (!stack.empty()) {
            Pending p = stack.back();
            stack.pop_back();
            SimUsbDevice hub;
            hub.vendorId = 0x1D6B;  // a generic hub vendor id: never loader-class
            hub.productId = 0x0002;
            hub.isHub = true;
            hub.portCount = p.hub->ports;
            m_topology.Plug(p.name, hub);
            for (const auto& child : p.hub->hubs) {
                stack.push_back({p.name + "." + std::to_string(child.port), &child});
            }
        }
    }
}

const ScenarioDevice* SimBench::Find(const std::string& name) const {
    for (const auto& d : m_scenario.devices) {
        if (d.name == name) {
            return &d;
        }
    }
    return nullptr;
}

bool SimBench::Plug(const std::string& name) {
    const ScenarioDevice* config = Find(name);
    if (config == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_plugged[name]) {
            return false;
        }
        m_plugged[name] = true;
        auto device = std::make_shared<LoaderDevice>(m_clock);
        if (!config->ready) {
            device->SetReady(false);
        }
        m_devices[name] = device;
        // Pipes first, then the tree: once a scan sees the device it can be opened.
        m_usb.Attach(config->port, std::make_shared<ScenarioPeer>(device, *config, m_clock));
        SimUsbDevice usb;
        usb.vendorId = config->vid;
        usb.productId = config->pid;
        usb.bcdUsb = config->bcdUsb;
        m_topology.Plug(config->port, usb);
        m_plugs.push_back({name, config->port, m_clock.MonotonicMs()});
    }
    m_hotplug.Emit(kDeviceArrival);
    return true;
}

bool SimBench::Unplug(const std::string& name) {
    const ScenarioDevice* config = Find(name);
    if (config == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_plugged[name]) {
            return false;
        }
        m_plugged[name] = false;
        m_topology.Unplug(config->port);
        m_usb.Detach(config->port);
    }
    m_hotplug.Emit(kDeviceRemoveComplete);
    return true;
}

void SimBench::Start() {
    if (m_thread.joinable()) {
        return;
    }
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void SimBench::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SimBench::Run() {
    prov::crash::AltSignalStack crashStack;  // a stack overflow here still leaves a dump
    struct Timed {
        int64_t atMs;
        size_t order;
        const ScenarioDevice* device;
        bool plug;
    };
    std::vector<Timed> events;
    for (const auto& d : m_scenario.devices) {
        for (const auto& e : d.events) {
            events.push_back({e.atMs, events.size(), &d, e.plug});
        }
    }
    // Unplugs before plugs at the same time, so a port handed from one device to the
    // next is free when the next one comes.
    std::sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
        if (a.atMs != b.atMs) {
            return a.atMs < b.atMs;
        }
        if (a.plug != b.plug) {
            return !a.plug;
        }
        return a.order < b.order;
    });
    const int64_t start = m_clock.MonotonicMs();
    for (const auto& e : events) {
        for (;;) {
            if (m_stop.load()) {
                return;
            }
            int64_t wait = start + e.atMs - m_clock.MonotonicMs();
            if (wait <= 0) {
                break;
            }
            m_clock.SleepMs(static_cast<uint32_t>(std::min<int64_t>(wait, kTimelineSliceMs)));
        }
        if (e.plug) {
            Plug(e.device->name);
        } else {
            Unplug(e.device->name);
        }
        ++m_applied;
    }
}

std::shared_ptr<LoaderDevice> SimBench::Device(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(name);
    return it == m_devices.end() ? nullptr : it->second;
}

std::vector<SimBench::PlugRecord> SimBench::Plugs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_plugs;
}

}  // namespace prov::sim

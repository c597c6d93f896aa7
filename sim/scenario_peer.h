#pragma once
// A loader device as a scenario describes it, seen from the pipe layer: the scenario's
// latencies before each command and its delayed faults armed just before the command they
// are meant for, on top of the loader's own logic. Used by the simulated bench and by the
// loader gadget, which serves the same device on a real USB device controller.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/usb/sim_usb_backend.h"
#include "sim/loader_device.h"
#include "sim/scenario.h"
#include "support/clock.h"

namespace prov::sim {

class ScenarioPeer final : public SimUsbPeer {
public:
    // Arms the faults that apply from the first command on; `clock` (not owned) paces the
    // latencies.
    ScenarioPeer(std::shared_ptr<LoaderDevice> device, ScenarioDevice config, Clock& clock);

    int HostOpen(UsbPipeKind kind) override { return m_device->HostOpen(kind); }
    int HostWrite(const uint8_t* data, size_t n, size_t& accepted) override;
    int HostRead(uint8_t* buffer, size_t n, size_t& got) override {
        return m_device->HostRead(buffer, n, got);
    }
    int HostReset(uint8_t code) override { return m_device->HostReset(code); }

    LoaderDevice& Device() { return *m_device; }

private:
    std::shared_ptr<LoaderDevice> m_device;
    const ScenarioDevice m_config;
    Clock& m_clock;
    std::mutex m_mutex;
    std::map<uint8_t, int> m_seen;
    int m_seenAny = 0;
};

}  // namespace prov::sim

/*
 * Puts a scenario's latencies and delayed faults in front of a LoaderDevice, which does the
 * protocol work. Faults with after 0 are armed once, in the constructor; HostWrite sleeps each
 * command's latency, counts it and arms any fault due for it before forwarding, so the fault meets
 * that very command.
 */
#include "sim/scenario_peer.h"

#include <cstring>
#include <iterator>

namespace prov::sim {
namespace {
constexpr uint8_t kOpcodeWriteVendor = 0x26;
constexpr uint8_t kOpcodeReset = 0xFF;
}  // namespace

ScenarioPeer::ScenarioPeer(std::shared_ptr<LoaderDevice> device, ScenarioDevice config,
                           Clock& clock)
    : m_device(std::move(device)), m_config(std::move(config)), m_clock(clock) {
    for (const auto& f : m_config.faults) {
        if (f.after == 0) {
            m_device->AddFault(static_cast<Fault>(f.fault), f.opcode, f.times);
        }
    }
}

int ScenarioPeer::HostWrite(const uint8_t* data, size_t n, size_t& accepted) {
    // Only a 31-byte block beginning with "USBC" counts as a command; any other write passes
    // straight through, with no latency and no counting.
    if (n == 31 && std::memcmp(data, "USBC", 4) == 0) {
        const uint8_t opcode = data[15];
        uint32_t delay = m_config.latency.commandMs;
        if (opcode == kOpcodeWriteVendor) {
            delay += m_config.latency.writeMs;
        } else if (opcode == kOpcodeReset) {
            delay += m_config.latency.resetMs;
        }
        if (delay > 0) {
            m_clock.SleepMs(delay);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_seen[opcode];
        ++m_seenAny;
        for (const auto& f : m_config.faults) {
            if (f.after == 0) {
                continue;
            }
            int count = f.opcode == kAnyScenarioOpcode ? m_seenAny : m_seen[opcode];
            // With after 1 on opcode 0x26, the second 0x26 command brings the count to 2 and arms
            // the fault, so the first passes untouched.
            if ((f.opcode == kAnyScenarioOpcode || f.opcode == opcode) && count == f.after + 1) {
                m_device->AddFault(static_cast<Fault>(f.fault), f.opcode, f.times);
            }
        }
    }
    return m_device->HostWrite(data, n, accepted);
}

}  // namespace prov::sim

namespace prov::sim {
static_assert(std::size(kScenarioFaultNames) == static_cast<size_t>(Fault::StallStatus) + 1,
              "every fault has its scenario name");
}  // namespace prov::sim

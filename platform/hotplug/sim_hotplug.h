#pragma once
// A hotplug source fed by hand: the simulated bench (and tests) call Emit for every plug
// and unplug they perform, and the event reaches the handler on the emitting thread.

#include <mutex>

#include "platform/hotplug/hotplug.h"

namespace prov {

class SimHotplug final : public HotplugSource {
public:
    bool Start(DeviceChangeHandler handler) override;
    void Stop() override;
    const char* Name() const override { return "simulated"; }
    // Delivers one event when started; returns false (nothing delivered) otherwise.
    // Thread-safe; events from several threads are delivered one at a time.
    bool Emit(uint32_t eventType);

private:
    std::mutex m_mutex;
    DeviceChangeHandler m_handler;
};

}  // namespace prov

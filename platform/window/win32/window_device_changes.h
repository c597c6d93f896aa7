#pragma once
// The device-change notifications of the station's window as a HotplugSource: the window
// hands every WM_DEVICECHANGE it gets to Deliver, and the station counts them as it counts
// any source's events. One per process: the backends that pick the station's source are
// made before the window is.
#include <memory>
#include <mutex>

#include "platform/hotplug/hotplug.h"

namespace prov {

class WindowDeviceChanges final : public HotplugSource {
public:
    static WindowDeviceChanges& Instance();

    bool Start(DeviceChangeHandler handler) override;
    void Stop() override;
    const char* Name() const override { return "window"; }
    // Called by the window on its thread with WM_DEVICECHANGE's wParam; nothing before
    // Start or after Stop.
    void Deliver(uint32_t eventType);

private:
    std::mutex m_lock;  // held while the handler runs, so Stop waits for it
    DeviceChangeHandler m_handler;
};

// A source that the station's backends can own (they hold theirs by unique_ptr): starting
// and stopping it starts and stops the process's WindowDeviceChanges.
std::unique_ptr<HotplugSource> MakeWindowDeviceChangeSource();

}  // namespace prov

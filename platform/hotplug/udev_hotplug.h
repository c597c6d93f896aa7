#pragma once
// The real hotplug source: a udev monitor on the usb subsystem (USB devices only, not
// their interfaces). "add" gives kDeviceArrival, "remove" kDeviceRemoveComplete, any
// other action kDeviceNodesChanged.

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/hotplug/hotplug.h"

struct udev;
struct udev_monitor;

namespace prov {

// The event type for a udev action text (exposed for tests).
uint32_t EventTypeForUdevAction(std::string_view action);

class UdevHotplug final : public HotplugSource {
public:
    UdevHotplug() = default;
    ~UdevHotplug() override;
    UdevHotplug(const UdevHotplug&) = delete;
    UdevHotplug& operator=(const UdevHotplug&) = delete;

    // True when a udev daemon is there to send monitor events (its control socket
    // exists). Inside most containers it is not, and no event would ever arrive.
    static bool Available();

    // False when the monitor cannot be created or enabled, or when already started.
    bool Start(DeviceChangeHandler handler) override;
    void Stop() override;
    const char* Name() const override { return "udev"; }

private:
    void Run();

    std::mutex m_mutex;  // guards Start/Stop against each other
    std::thread m_thread;
    DeviceChangeHandler m_handler;
    ::udev* m_udev = nullptr;
    ::udev_monitor* m_monitor = nullptr;
    int m_stopFd = -1;  // eventfd that wakes the delivery thread for Stop
};

}  // namespace prov

#pragma once
// The fallback hotplug source where no udev monitor can be had: it lists the USB devices
// below <root>/bus/usb/devices every interval and reports what appeared
// (kDeviceArrival) and what went (kDeviceRemoveComplete), one event per device. Light:
// one directory listing per interval, nothing else.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/hotplug/hotplug.h"
#include "support/clock.h"

namespace prov {

class SysfsPollHotplug final : public HotplugSource {
public:
    // `root` is the sysfs mount ("/sys" on a real system, a fixture tree in tests);
    // `clock` paces the polls (not owned, must outlive this object). An interval of 0
    // starts no polling thread: PollOnce is then called by hand (tests).
    explicit SysfsPollHotplug(std::string root = "/sys", Clock& clock = SystemClock(),
                              uint32_t intervalMs = 500);
    ~SysfsPollHotplug() override;
    SysfsPollHotplug(const SysfsPollHotplug&) = delete;
    SysfsPollHotplug& operator=(const SysfsPollHotplug&) = delete;

    // Takes the first listing (which reports nothing) and starts the polling thread.
    bool Start(DeviceChangeHandler handler) override;
    void Stop() override;
    const char* Name() const override { return "sysfs-poll"; }

    // One poll: lists the devices, reports the differences to the last listing and
    // returns the number of events delivered. Nothing happens before Start.
    int PollOnce();

private:
    std::set<std::string> List() const;

    std::string m_root;
    Clock& m_clock;
    uint32_t m_intervalMs;
    std::mutex m_pollMutex;  // one poll at a time; guards m_known and m_handler
    std::set<std::string> m_known;
    DeviceChangeHandler m_handler;
    std::atomic<bool> m_stop{false};
    std::mutex m_wakeMutex;  // the polling thread's pause; notified by Stop
    std::condition_variable m_wake;
    bool m_started = false;
    std::thread m_thread;
};

}  // namespace prov

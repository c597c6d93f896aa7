#pragma once
// Device changes on Windows for a station without a window of its own (provisor-cli): a
// hidden window on a thread of its own, registered for the arrival and removal of USB
// device interfaces, passes every WM_DEVICECHANGE's event type to the handler. Its window
// receives the system's "device nodes changed" broadcast as well.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/hotplug/hotplug.h"

namespace prov {

class DeviceNotifyHotplug final : public HotplugSource {
public:
    DeviceNotifyHotplug() = default;
    ~DeviceNotifyHotplug() override;
    DeviceNotifyHotplug(const DeviceNotifyHotplug&) = delete;
    DeviceNotifyHotplug& operator=(const DeviceNotifyHotplug&) = delete;

    bool Start(DeviceChangeHandler handler) override;
    void Stop() override;
    const char* Name() const override { return "device-notify"; }

    // The hidden window (an HWND) while started, else null; tests post to it.
    void* Window() const { return m_window.load(); }

private:
    void Run();

    DeviceChangeHandler m_handler;
    std::thread m_thread;
    std::atomic<void*> m_window{nullptr};
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    bool m_runFailed = false;
};

}  // namespace prov

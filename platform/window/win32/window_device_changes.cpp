/*
 * Holds one handler for the whole process. Start installs it once, Deliver calls it while holding
 * the lock, and Stop clears it. The unnamed source class forwards all three to the singleton, so
 * backends can own a source by unique_ptr while sharing that one state.
 */
#include "platform/window/win32/window_device_changes.h"

namespace prov {

WindowDeviceChanges& WindowDeviceChanges::Instance() {
    static WindowDeviceChanges changes;
    return changes;
}

bool WindowDeviceChanges::Start(DeviceChangeHandler handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A second Start while a handler is installed fails, as does an empty handler.
    if (m_handler || !handler) {
        return false;
    }
    m_handler = std::move(handler);
    return true;
}

void WindowDeviceChanges::Stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handler = nullptr;
}

void WindowDeviceChanges::Deliver(uint32_t eventType) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Outside Start..Stop the handler is empty and the event is dropped.
    if (m_handler) {
        m_handler(eventType);
    }
}

namespace {

class WindowDeviceChangeSource final : public HotplugSource {
public:
    bool Start(DeviceChangeHandler handler) override {
        return WindowDeviceChanges::Instance().Start(std::move(handler));
    }
    void Stop() override { WindowDeviceChanges::Instance().Stop(); }
    const char* Name() const override { return WindowDeviceChanges::Instance().Name(); }
};

}  // namespace

std::unique_ptr<HotplugSource> MakeWindowDeviceChangeSource() {
    return std::make_unique<WindowDeviceChangeSource>();
}

}  // namespace prov

/*
 * One handler is kept under a mutex. Emit calls it while holding that lock, so Stop cannot return
 * during a delivery, and the handler must not call back into this object.
 */
#include "platform/hotplug/sim_hotplug.h"

namespace prov {

bool SimHotplug::Start(DeviceChangeHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handler || !handler) {
        return false;
    }
    m_handler = std::move(handler);
    return true;
}

void SimHotplug::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = nullptr;
}

bool SimHotplug::Emit(uint32_t eventType) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handler) {
        return false;
    }
    m_handler(eventType);
    return true;
}

}  // namespace prov

/*
 * Finds USB device changes by comparing successive directory listings. Start keeps the first
 * listing and, with a nonzero interval, starts a thread that waits one interval (cut short by
 * Stop) and then calls PollOnce. PollOnce, under m_pollMutex, reports removals and then arrivals
 * against m_known and replaces it. Stop sets m_stop, joins the thread and then drops the handler.
 */
#include "platform/hotplug/sysfs_poll_hotplug.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/crash/alt_signal_stack.h"

namespace prov {

SysfsPollHotplug::SysfsPollHotplug(std::string root, Clock& clock, uint32_t intervalMs)
    : m_root(std::move(root)), m_clock(clock), m_intervalMs(intervalMs) {}

SysfsPollHotplug::~SysfsPollHotplug() {
    Stop();
}

std::set<std::string> SysfsPollHotplug::List() const {
    // Entries of bus/usb/devices: "usbN" root hubs, "B-P.P" devices and "B-P.P:C.I"
    // interfaces. Interfaces come and go with their device, so only devices count.
    std::set<std::string> names;
    std::error_code ec;
    // A missing or unreadable directory sets ec and yields an empty set. The next poll then
    // reports every known device as removed.
    std::filesystem::directory_iterator it(m_root + "/bus/usb/devices", ec);
    // increment(ec) is used instead of ++, so an error ends the loop instead of throwing.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find(':') == std::string::npos) {
            names.insert(std::move(name));
        }
    }
    return names;
}

bool SysfsPollHotplug::Start(DeviceChangeHandler handler) {
    std::lock_guard<std::mutex> lock(m_pollMutex);
    if (m_started || !handler) {
        return false;
    }
    m_handler = std::move(handler);
    m_known = List();
    m_stop = false;
    m_started = true;
    if (m_intervalMs == 0) {
        return true;
    }
    m_thread = std::thread([this] {
        crash::AltSignalStack crashStack;  // a stack overflow here still leaves a dump
        while (!m_stop.load()) {
            {
                // Stop wakes the pause: it never waits out an interval.
                std::unique_lock<std::mutex> wait(m_wakeMutex);
                m_clock.WaitMs(m_wake, wait, m_intervalMs, [this] { return m_stop.load(); });
            }
            if (!m_stop.load()) {
                PollOnce();
            }
        }
    });
    return true;
}

void SysfsPollHotplug::Stop() {
    {
        std::lock_guard<std::mutex> wake(m_wakeMutex);
        // m_stop is set while m_wakeMutex is held, so the thread cannot test its predicate and
        // then miss this notify.
        m_stop = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // The handler is cleared only after the join, so a poll running on the thread finishes with a
    // valid handler. A manual PollOnce after this returns 0.
    std::lock_guard<std::mutex> lock(m_pollMutex);
    m_started = false;
    m_handler = nullptr;
}

int SysfsPollHotplug::PollOnce() {
    std::lock_guard<std::mutex> lock(m_pollMutex);
    if (!m_handler) {
        return 0;
    }
    std::set<std::string> now = List();
    int events = 0;
    // Example: known {usb1, 1-1} and now {usb1, 1-2} give one removal, then one arrival, and a
    // return value of 2.
    for (const auto& name : m_known) {
        if (now.count(name) == 0) {
            m_handler(kDeviceRemoveComplete);
            ++events;
        }
    }
    for (const auto& name : now) {
        if (m_known.count(name) == 0) {
            m_handler(kDeviceArrival);
            ++events;
        }
    }
    m_known = std::move(now);
    return events;
}

}  // namespace prov

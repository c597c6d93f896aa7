/*
 * Listens on udev's netlink monitor for usb_device events from a thread of its own. Start builds
 * the udev context, the filtered monitor and an eventfd, and releases what it made when any step
 * fails. Run polls the monitor and the eventfd together and passes each device's action through
 * EventTypeForUdevAction to the handler. Stop writes the eventfd, joins the thread, and only then
 * closes the fd and releases the monitor and context, so Run never uses them after they are freed.
 */
#include "platform/hotplug/udev_hotplug.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/crash/alt_signal_stack.h"

namespace prov {

uint32_t EventTypeForUdevAction(std::string_view action) {
    if (action == "add") {
        return kDeviceArrival;
    }
    if (action == "remove") {
        return kDeviceRemoveComplete;
    }
    return kDeviceNodesChanged;
}

UdevHotplug::~UdevHotplug() {
    Stop();
}

bool UdevHotplug::Available() {
    return access("/run/udev/control", F_OK) == 0;
}

bool UdevHotplug::Start(DeviceChangeHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable() || !handler) {
        return false;
    }
    m_udev = udev_new();
    if (m_udev == nullptr) {
        return false;
    }
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    // Short-circuit evaluation: each step runs only when the one before it succeeded.
    bool ok =
        m_monitor != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") >= 0 &&
        udev_monitor_enable_receiving(m_monitor) >= 0;
    if (ok) {
        m_stopFd = eventfd(0, EFD_CLOEXEC);
        ok = m_stopFd >= 0;
    }
    if (!ok) {
        if (m_monitor != nullptr) {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
        }
        udev_unref(m_udev);
        m_udev = nullptr;
        return false;
    }
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void UdevHotplug::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        return;
    }
    uint64_t one = 1;
    // The write makes the eventfd's counter nonzero, so the fd becomes readable and Run's poll
    // returns.
    [[maybe_unused]] ssize_t n = write(m_stopFd, &one, sizeof one);
    m_thread.join();
    close(m_stopFd);
    m_stopFd = -1;
    udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
    udev_unref(m_udev);
    m_udev = nullptr;
    m_handler = nullptr;
}

void UdevHotplug::Run() {
    crash::AltSignalStack crashStack;  // a stack overflow here still leaves a dump
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        // A timeout of -1 waits indefinitely. Only a device event, the stop eventfd or an error
        // ends the wait.
        int r = poll(fds, 2, -1);
        if (r < 0) {
            // A signal interrupting poll restarts it. Any other error ends the thread, and no
            // further events arrive, though Stop still joins it normally.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Stop is checked first, so when both fds are ready at once the pending device event is
        // dropped.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            udev_device* dev = udev_monitor_receive_device(m_monitor);
            if (dev != nullptr) {
                const char* action = udev_device_get_action(dev);
                // A device without an action becomes the empty string, which maps to
                // kDeviceNodesChanged.
                m_handler(EventTypeForUdevAction(action != nullptr ? action : ""));
                udev_device_unref(dev);
            }
        }
    }
}

}  // namespace prov

/*
 * Routes pipe calls to in-process peers. Attach files each peer under its sysfs name with a fresh
 * generation number, and Open resolves a device by the sysfs name of its identity and records the
 * name, generation and kind for each handle. Every transfer goes through Lookup, which checks the
 * kind and that the same attachment is still present. Claim state is kept per name, lasting across
 * Close until Release, as with a real device.
 */
#include "platform/usb/sim_usb_backend.h"

#include <cerrno>

namespace prov {

void SimUsbBackend::Attach(std::string sysfsName, std::shared_ptr<SimUsbPeer> device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each Attach takes a new generation, so handles opened on an earlier attachment under the
    // same name fail with ENODEV even after a re-attach. For example, a handle opened under
    // generation 1, followed by Detach and a new Attach as generation 2, makes Lookup compare 1
    // with 2 and fail.
    m_devices[std::move(sysfsName)] = Slot{std::move(device), m_nextGeneration++};
}

void SimUsbBackend::Detach(const std::string& sysfsName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.erase(sysfsName);
}

int SimUsbBackend::Open(const UsbDevice& usbDevice, UsbPipeKind kind, UsbHandle& handle) {
    handle = kInvalidUsbHandle;
    const std::string name = usbDevice.id.SysfsName();
    std::shared_ptr<SimUsbPeer> device;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(name);
        // A device whose port is unknown has an empty sysfs name and can never be found.
        if (name.empty() || it == m_devices.end()) {
            return ENOENT;
        }
        device = it->second.device;
        generation = it->second.generation;
    }
    int err = device->HostOpen(kind);  // may sleep or fail as scripted: outside the lock
    if (err != 0) {
        return err;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    handle = m_nextHandle++;
    m_handles[handle] = Handle{name, generation, kind};
    // A claim is counted only on the first Open since the last Release; later Opens and Closes
    // leave both the flag and the count as they are.
    if (!m_claimed[name]) {
        m_claimed[name] = true;
        ++m_claimCounts[name];
    }
    return 0;
}

std::shared_ptr<SimUsbPeer> SimUsbBackend::Lookup(UsbHandle handle, UsbPipeKind kind,
                                                  int& error) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto h = m_handles.find(handle);
    if (h == m_handles.end() || h->second.kind != kind) {
        error = EBADF;
        return nullptr;
    }
    auto d = m_devices.find(h->second.sysfsName);
    if (d == m_devices.end() || d->second.generation != h->second.generation) {
        error = ENODEV;
        return nullptr;
    }
    error = 0;
    return d->second.device;
}

int SimUsbBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    written = 0;
    int err = 0;
    auto device = Lookup(handle, UsbPipeKind::Write, err);
    if (!device) {
        return err;
    }
    return device->HostWrite(data, n, written);
}

int SimUsbBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    got = 0;
    int err = 0;
    auto device = Lookup(handle, UsbPipeKind::Read, err);
    if (!device) {
        return err;
    }
    return device->HostRead(buffer, n, got);
}

int SimUsbBackend::ResetPipes(UsbHandle handle, uint8_t code) {
    int err = 0;
    auto device = Lookup(handle, UsbPipeKind::Device, err);
    if (!device) {
        return err;
    }
    return device->HostReset(code);
}

void SimUsbBackend::Close(UsbHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles.erase(handle);
}

uint8_t SimUsbBackend::EndpointAddress(UsbHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto h = m_handles.find(handle);
    if (h == m_handles.end()) {
        return 0;
    }
    // Read handles give the IN-style address and Write handles the OUT-style one; Device handles
    // and unknown handles give 0.
    switch (h->second.kind) {
        case UsbPipeKind::Read:
            return 0x81;
        case UsbPipeKind::Write:
            return 0x01;
        default:
            return 0;
    }
}

void SimUsbBackend::Release(const UsbDevice& usbDevice) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_claimed.erase(usbDevice.id.SysfsName());
}

bool SimUsbBackend::Claimed(const std::string& sysfsName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_claimed.find(sysfsName);
    return it != m_claimed.end() && it->second;
}

int SimUsbBackend::ClaimCount(const std::string& sysfsName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_claimCounts.find(sysfsName);
    return it == m_claimCounts.end() ? 0 : it->second;
}

size_t SimUsbBackend::OpenHandleCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handles.size();
}

}  // namespace prov

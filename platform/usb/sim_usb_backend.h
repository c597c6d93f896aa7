#pragma once
// The simulated pipe layer: devices are in-process peers (see sim/loader_device.h)
// attached under a sysfs name; Open finds one by the sysfs name of the device's identity.
// The transport above cannot tell it from real USB.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/usb_backend.h"

namespace prov {

// What a simulated device offers the host side. Each call is one bus action; all return 0
// or a positive errno value and are called from any thread.
class SimUsbPeer {
public:
    virtual ~SimUsbPeer() = default;
    // The host opens one of the device's pipes, or the device itself.
    virtual int HostOpen(UsbPipeKind kind) = 0;
    // The host sends one bulk-OUT transfer; `accepted` gets how many bytes the device took.
    virtual int HostWrite(const uint8_t* data, size_t n, size_t& accepted) = 0;
    // The host asks for one bulk-IN transfer of at most `n` bytes; `got` gets how many
    // bytes were stored in `buffer` (never more than n).
    virtual int HostRead(uint8_t* buffer, size_t n, size_t& got) = 0;
    // The host resets both pipes.
    virtual int HostReset(uint8_t code) = 0;
};

class SimUsbBackend final : public UsbBackend {
public:
    SimUsbBackend() = default;

    // Plugs `device` in under `sysfsName` (replacing whatever was there). Thread-safe.
    // Takes any peer; a std::shared_ptr<sim::LoaderDevice> converts.
    void Attach(std::string sysfsName, std::shared_ptr<SimUsbPeer> device);
    // Unplugs the device: new opens fail with ENOENT, and every handle still open on it
    // fails with ENODEV, as with an unplugged device. Thread-safe.
    void Detach(const std::string& sysfsName);

    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override;
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override;
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override;
    int ResetPipes(UsbHandle handle, uint8_t code) override;
    void Close(UsbHandle handle) override;
    void Release(const UsbDevice& device) override;
    uint8_t EndpointAddress(UsbHandle handle) override;

    // Number of handles currently open (tests check that nothing leaks).
    size_t OpenHandleCount() const;
    // Whether the device under `sysfsName` is claimed now (first Open up to Release), and
    // how many times it was claimed so far, as a real device would be.
    bool Claimed(const std::string& sysfsName) const;
    int ClaimCount(const std::string& sysfsName) const;

private:
    struct Slot {
        std::shared_ptr<SimUsbPeer> device;
        uint64_t generation = 0;
    };
    struct Handle {
        std::string sysfsName;
        uint64_t generation = 0;
        UsbPipeKind kind;
    };
    // The device behind a handle when it is of `kind` and still attached, else nullptr.
    std::shared_ptr<SimUsbPeer> Lookup(UsbHandle handle, UsbPipeKind kind, int& error) const;

    mutable std::mutex m_mutex;
    std::map<std::string, Slot> m_devices;
    std::map<UsbHandle, Handle> m_handles;
    std::map<std::string, bool> m_claimed;
    std::map<std::string, int> m_claimCounts;
    UsbHandle m_nextHandle = 1;
    uint64_t m_nextGeneration = 1;
};

}  // namespace prov

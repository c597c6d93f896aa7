#pragma once
// The real pipe layer: libusb-1.0 on the usbfs node of the device that discovery found.
// The device's identity names the sysfs device (bus number and port chain); its busnum
// and devnum give the node /dev/bus/usb/BBB/DDD, which is opened here and handed to libusb
// (libusb_wrap_sys_device on a context without device discovery). So the backend works
// the same with or without a udev daemon and never depends on libusb's own device list.
// A devnum other than the one discovery saw means the device was pulled and something
// else enumerated on its port since: that open fails with ENODEV, never reaching the
// other device.
//
// The first interface of the active configuration with a bulk-OUT and a bulk-IN endpoint
// is claimed on the first Open of a device, with the kernel driver detached automatically,
// and stays claimed across Close until Release: a kernel driver never gets the interface
// back between two phases of a command. A transfer that finds the device gone releases it
// at once, so a pulled device ends its job quickly.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/device_book.h"
#include "platform/usb/usb_backend.h"
#include "support/clock.h"

struct libusb_context;
struct libusb_device_handle;

namespace prov {

struct LibusbOptions {
    // Upper bound of a bulk transfer whose user set none (see SetTransferTimeout). A hung
    // device ends as a short read or write (ETIMEDOUT) instead of keeping a row busy
    // forever. Generous: the loader may take a while to commit vendor storage.
    unsigned transferTimeoutMs = 20000;
    // Right after a device appears its usbfs node may be missing and udev may not have
    // applied its permissions yet: such an open is retried for this long.
    unsigned openRetryMs = 2000;
    // Pause between two open tries.
    unsigned openRetryStepMs = 100;
    // Where sysfs and the usbfs nodes live (tests point them at fixture trees).
    std::string sysfsRoot = "/sys";
    std::string usbfsRoot = "/dev/bus/usb";
};

class LibusbBackend final : public UsbBackend {
public:
    // `clock` (not owned) paces the open retries.
    explicit LibusbBackend(LibusbOptions options = {}, Clock& clock = SystemClock());
    ~LibusbBackend() override;
    LibusbBackend(const LibusbBackend&) = delete;
    LibusbBackend& operator=(const LibusbBackend&) = delete;

    // False when libusb could not be initialised; every Open then fails with EIO.
    bool Ok() const { return m_ctx != nullptr; }

    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override;
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override;
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override;
    int ResetPipes(UsbHandle handle, uint8_t code) override;
    void Close(UsbHandle handle) override;
    void Release(const UsbDevice& device) override;
    void SetTransferTimeout(UsbHandle handle, uint32_t ms) override;
    uint8_t EndpointAddress(UsbHandle handle) override;

    // Devices currently open and claimed (tests check that nothing leaks).
    size_t OpenDeviceCount() const;

private:
    // What one open device holds: its usbfs descriptor, the library's handle on it and the
    // claimed interface with its bulk endpoints.
    struct Link {
        int fd = -1;
        libusb_device_handle* handle = nullptr;
        int interfaceNumber = -1;
        uint8_t endpointOut = 0;
        uint8_t endpointIn = 0;
    };
    using Book = DeviceBook<Link>;

    int TryOpenOnce(const std::string& node, Link& link);
    // The transfer result `rc` of a pipe: a device that went away is shut once the transfer
    // ends.
    static int Outcome(Book::Transfer& transfer, int rc);
    static void Shut(Link& link);
    // The time-out of a transfer on `handle`.
    unsigned TimeoutOf(UsbHandle handle) const;

    LibusbOptions m_options;
    Clock& m_clock;
    libusb_context* m_ctx = nullptr;
    // Every open device and pipe; reset before the context goes.
    std::unique_ptr<Book> m_book;
    mutable std::mutex m_timeoutMutex;
    std::map<UsbHandle, uint32_t> m_timeouts;  // handles with a bound of their own
};

}  // namespace prov

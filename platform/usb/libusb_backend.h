#pragma once
// The real pipe layer: libusb-1.0. A device is found again from the sysfs name inside its
// device path (bus number and port chain); the first interface of its active
// configuration that has a bulk-OUT and a bulk-IN endpoint is claimed, with the kernel
// driver detached automatically. Several handles to one device share one libusb handle
// and one claim; the claim is released when the last handle closes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/usb_backend.h"
#include "support/clock.h"

struct libusb_context;
struct libusb_device_handle;

namespace prov {

struct LibusbOptions {
    // Upper bound of every bulk transfer. A hung device ends as a short read or write
    // (ETIMEDOUT) instead of keeping a row busy forever. Generous: the loader may take a
    // while to commit vendor storage.
    unsigned transferTimeoutMs = 20000;
    // udev applies a new device's permissions just after it appears: an open that fails
    // with an access error is retried for this long.
    unsigned openRetryMs = 2000;
    // Pause between two open tries.
    unsigned openRetryStepMs = 100;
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

    int Open(std::string_view devicePath, UsbPipeKind kind, UsbHandle& handle) override;
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override;
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override;
    int ResetPipes(UsbHandle handle, uint8_t code) override;
    void Close(UsbHandle handle) override;
    uint8_t EndpointAddress(UsbHandle handle) override;

private:
    struct Device {
        libusb_device_handle* handle = nullptr;
        int interfaceNumber = -1;
        uint8_t endpointOut = 0;
        uint8_t endpointIn = 0;
        int refs = 0;
    };
    struct Pipe {
        std::string sysfsName;
        UsbPipeKind kind;
        std::shared_ptr<Device> device;
    };

    int OpenDevice(const std::string& sysfsName, std::shared_ptr<Device>& device);
    int TryOpenOnce(const std::string& sysfsName, Device& device);
    bool FindPipe(UsbHandle handle, Pipe& pipe);

    LibusbOptions m_options;
    Clock& m_clock;
    libusb_context* m_ctx = nullptr;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Device>> m_devices;
    std::map<UsbHandle, Pipe> m_pipes;
    UsbHandle m_nextHandle = 1;
};

}  // namespace prov

#pragma once
// The pipe layer a Windows station uses: each device goes to the backend for the driver it
// is bound to. A loader bound to the system's generic driver ("WinUSB") is driven through
// WinUSB; any other (the loader's own driver) through the driver's pipe files. The choice
// is made on a device's first Open and kept until its user releases it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/usb_backend.h"

namespace prov {

// The service (driver) name `device` is bound to; empty when unknown.
using BoundServiceQuery = std::function<std::string(const UsbDevice& device)>;

// The configuration manager's answer: the CM_DRP_SERVICE of the device node discovery
// named (its instance id); empty when the device has none.
std::string QueryBoundService(const UsbDevice& device);

// The station's pipe layer on Windows: the loader driver's pipes and WinUSB, chosen per
// device by QueryBoundService.
std::unique_ptr<UsbBackend> MakeBoundUsbBackend();

class BoundUsbBackend final : public UsbBackend {
public:
    BoundUsbBackend(std::unique_ptr<UsbBackend> driverPipes, std::unique_ptr<UsbBackend> winUsb,
                    BoundServiceQuery query = QueryBoundService);

    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override;
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override;
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override;
    int ResetPipes(UsbHandle handle, uint8_t code) override;
    void Close(UsbHandle handle) override;
    void Release(const UsbDevice& device) override;
    void SetTransferTimeout(UsbHandle handle, uint32_t ms) override;
    uint8_t EndpointAddress(UsbHandle handle) override;

private:
    struct Route {
        UsbBackend* backend = nullptr;
        UsbHandle inner = kInvalidUsbHandle;
    };
    UsbBackend* BackendFor(const UsbDevice& device);
    Route Find(UsbHandle handle) const;

    std::unique_ptr<UsbBackend> m_driverPipes;
    std::unique_ptr<UsbBackend> m_winUsb;
    BoundServiceQuery m_query;
    mutable std::mutex m_mutex;
    std::map<std::string, UsbBackend*> m_devices;  // the choice per device path
    std::map<UsbHandle, Route> m_handles;
    UsbHandle m_next = 1;
};

}  // namespace prov

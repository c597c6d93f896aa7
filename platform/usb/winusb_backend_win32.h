#pragma once
// The pipe layer for loaders bound to the system's generic USB driver (WinUSB, through the
// INF in packaging/windows/). The device path is the device interface path; the device is
// opened and WinUsb_Initialize'd on its first Open, its first bulk-IN and bulk-OUT pipes
// found with WinUsb_QueryPipe, and it stays open across Close until Release, so nothing
// else takes it between two phases of a command (DeviceBook keeps that bookkeeping). A
// transfer that finds the device gone lets it go at once.
//
// Every call goes through a WinUsbApi, so tests drive the backend with recorded answers;
// RealWinUsbApi() talks to the system.
#include <windows.h>
// After windows.h.
#include <winusb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/device_book.h"
#include "platform/usb/usb_backend.h"

namespace prov {

// The calls the generic driver's pipes need. Each returns ERROR_SUCCESS or the call's
// GetLastError() value.
class WinUsbApi {
public:
    virtual ~WinUsbApi() = default;
    // CreateFileW(path, read and write, both sharings, OPEN_EXISTING, overlapped).
    virtual DWORD Create(const std::wstring& path, HANDLE& file) = 0;
    virtual void CloseFile(HANDLE file) = 0;
    virtual DWORD Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE& usb) = 0;
    virtual void Free(WINUSB_INTERFACE_HANDLE usb) = 0;
    // Alternate setting 0 of the interface.
    virtual DWORD QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb,
                                         USB_INTERFACE_DESCRIPTOR& descriptor) = 0;
    virtual DWORD QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR index,
                            WINUSB_PIPE_INFORMATION& pipe) = 0;
    // WinUsb_SetPipePolicy(PIPE_TRANSFER_TIMEOUT); 0 means no bound.
    virtual DWORD SetPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, ULONG ms) = 0;
    // Synchronous WinUsb_ReadPipe / WinUsb_WritePipe; `done` also on a failure.
    virtual DWORD ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, void* buffer, ULONG n,
                           ULONG& done) = 0;
    virtual DWORD WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, const void* data, ULONG n,
                            ULONG& done) = 0;
    virtual DWORD ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId) = 0;
};

WinUsbApi& RealWinUsbApi();

class WinUsbBackend final : public UsbBackend {
public:
    // `api` (not owned) must outlive the backend; `transferTimeoutMs` bounds a transfer
    // whose user set none.
    explicit WinUsbBackend(WinUsbApi& api = RealWinUsbApi(), uint32_t transferTimeoutMs = 20000);
    ~WinUsbBackend() override;
    WinUsbBackend(const WinUsbBackend&) = delete;
    WinUsbBackend& operator=(const WinUsbBackend&) = delete;

    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override;
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override;
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override;
    int ResetPipes(UsbHandle handle, uint8_t code) override;
    void Close(UsbHandle handle) override;
    void Release(const UsbDevice& device) override;
    void SetTransferTimeout(UsbHandle handle, uint32_t ms) override;
    uint8_t EndpointAddress(UsbHandle handle) override;

    // Devices currently open (tests check that nothing leaks).
    size_t OpenDeviceCount() const;

private:
    struct Link {
        HANDLE file = INVALID_HANDLE_VALUE;
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        UCHAR pipeIn = 0;   // endpoint address of the bulk-IN pipe
        UCHAR pipeOut = 0;  // of the bulk-OUT pipe
    };
    using Book = DeviceBook<Link>;

    int OpenDevice(const std::wstring& path, Link& link);
    void Shut(Link& link);
    // One bulk transfer on a Read or Write handle.
    int Transfer(UsbHandle handle, UsbPipeKind kind, void* buffer, size_t n, size_t& done);
    ULONG TimeoutOf(UsbHandle handle) const;

    WinUsbApi& m_api;
    uint32_t m_defaultTimeoutMs;
    std::unique_ptr<Book> m_book;
    mutable std::mutex m_timeoutMutex;
    std::map<UsbHandle, uint32_t> m_timeouts;
};

}  // namespace prov

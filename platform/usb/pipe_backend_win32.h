#pragma once
// The pipe layer over the loader's own device driver. The driver names the device's bulk
// pipes as files under its interface path: "<path>\PIPE00" is the bulk-IN pipe,
// "<path>\PIPE01" the bulk-OUT pipe, and the path itself takes the driver's pipe reset,
// device-control code 0x8000A008 with the reset code as a one-byte input.
//
// Every Win32 call goes through a PipeApi, so the backend can be driven by recorded answers
// in tests; RealPipeApi() is the one that talks to the system. The driver claims nothing:
// each Open is a file of its own, and Release has nothing to let go of.
#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/usb/usb_backend.h"

namespace prov {

// The driver's pipe reset control code (device type 0x8000, function 0x802, buffered,
// write access).
inline constexpr DWORD kLoaderResetPipeIoctl = 0x8000A008;
inline constexpr const wchar_t* kReadPipeSuffix = L"\\PIPE00";
inline constexpr const wchar_t* kWritePipeSuffix = L"\\PIPE01";

// The Win32 calls the driver's pipes need. Each returns ERROR_SUCCESS or the call's
// GetLastError() value.
class PipeApi {
public:
    virtual ~PipeApi() = default;
    // CreateFileW(name, access, share, no security, OPEN_EXISTING, flags, no template).
    virtual DWORD Create(const std::wstring& name, DWORD access, DWORD share, DWORD flags,
                         HANDLE& file) = 0;
    // ReadFile / WriteFile on a file opened with FILE_FLAG_OVERLAPPED, waiting at most
    // `timeoutMs`; a transfer still running then is cancelled and ends with WAIT_TIMEOUT.
    // `done` holds the bytes moved (also on a failure).
    virtual DWORD Read(HANDLE file, void* buffer, DWORD n, DWORD timeoutMs, DWORD& done) = 0;
    virtual DWORD Write(HANDLE file, const void* data, DWORD n, DWORD timeoutMs, DWORD& done) = 0;
    // DeviceIoControl, synchronous.
    virtual DWORD IoControl(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out,
                            DWORD outSize, DWORD& returned) = 0;
    virtual void Close(HANDLE file) = 0;
};

// The system's own calls.
PipeApi& RealPipeApi();

class DriverPipeBackend final : public UsbBackend {
public:
    // `api` (not owned) must outlive the backend. `transferTimeoutMs` bounds a transfer
    // whose user set none: a hung device ends as ETIMEDOUT instead of keeping a row busy.
    explicit DriverPipeBackend(PipeApi& api = RealPipeApi(), uint32_t transferTimeoutMs = 20000);
    ~DriverPipeBackend() override;
    DriverPipeBackend(const DriverPipeBackend&) = delete;
    DriverPipeBackend& operator=(const DriverPipeBackend&) = delete;

    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override;
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override;
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override;
    int ResetPipes(UsbHandle handle, uint8_t code) override;
    void Close(UsbHandle handle) override;
    void SetTransferTimeout(UsbHandle handle, uint32_t ms) override;

    size_t OpenHandleCount() const;

private:
    struct Pipe {
        HANDLE file = INVALID_HANDLE_VALUE;
        UsbPipeKind kind = UsbPipeKind::Device;
        uint32_t timeoutMs = 0;  // 0: the backend's own bound
    };
    // The file and time-out of an open handle of `kind`; false for an unknown handle or
    // one of another kind.
    bool Lookup(UsbHandle handle, UsbPipeKind kind, HANDLE& file, DWORD& timeoutMs) const;

    PipeApi& m_api;
    uint32_t m_defaultTimeoutMs;
    mutable std::mutex m_mutex;
    std::map<UsbHandle, Pipe> m_pipes;
    UsbHandle m_nextHandle = 1;
};

}  // namespace prov

/*
 * Implements the pipe interface over the generic USB driver. Open turns a device path into a Link
 * (file handle, WinUSB handle and one bulk pipe per direction) through OpenDevice, and hands it to
 * a DeviceBook that maps handles to links. Read and Write both go through Transfer, which gets the
 * link from a Book::Transfer taken for that one call. Every system call passes through the
 * WinUsbApi given to the constructor, and each Win32 result becomes an errno through
 * ErrnoFromWin32. Per-handle timeouts live in a map beside the book under their own mutex, so
 * Close drops both, and Shut is the one place a Link's handles are released.
 */
#include "platform/usb/winusb_backend_win32.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/usb/usb_errors_win32.h"
#include "support/text.h"

namespace prov {
namespace {

// Bit 7 of an endpoint address is its direction: set for IN (device to host), clear for OUT, e.g.
// 0x81 is IN and 0x02 is OUT.
constexpr UCHAR kEndpointDirectionIn = 0x80;

// WinUsb calls report success as a BOOL; on failure their cause is read at once from GetLastError,
// before any other call can overwrite it.
DWORD Result(BOOL ok) {
    return ok ? ERROR_SUCCESS : GetLastError();
}

class SystemWinUsbApi final : public WinUsbApi {
public:
    DWORD Create(const std::wstring& path, HANDLE& file) override {
        file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        // CreateFileW reports failure through INVALID_HANDLE_VALUE rather than a BOOL, so the
        // check differs from Result.
        return file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    void CloseFile(HANDLE file) override { CloseHandle(file); }
    DWORD Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE& usb) override {
        return Result(WinUsb_Initialize(file, &usb));
    }
    void Free(WINUSB_INTERFACE_HANDLE usb) override { WinUsb_Free(usb); }
    DWORD QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb,
                                 USB_INTERFACE_DESCRIPTOR& descriptor) override {
        return Result(WinUsb_QueryInterfaceSettings(usb, 0, &descriptor));
    }
    DWORD QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR index,
                    WINUSB_PIPE_INFORMATION& pipe) override {
        return Result(WinUsb_QueryPipe(usb, 0, index, &pipe));
    }
    DWORD SetPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, ULONG ms) override {
        // The policy value is passed by address with its size, so it must be a ULONG as the driver
        // expects.
        return Result(WinUsb_SetPipePolicy(usb, pipeId, PIPE_TRANSFER_TIMEOUT, sizeof ms, &ms));
    }
    DWORD ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, void* buffer, ULONG n,
                   ULONG& done) override {
        // Cleared first so a caller reading `done` after a failure that set nothing sees 0, not
        // its own old value.
        done = 0;
        return Result(WinUsb_ReadPipe(usb, pipeId, static_cast<PUCHAR>(buffer), n, &done, nullptr));
    }
    DWORD WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId, const void* data, ULONG n,
                    ULONG& done) override {
        done = 0;
        return Result(WinUsb_WritePipe(usb, pipeId, static_cast<PUCHAR>(const_cast<void*>(data)), n,
                                       &done, nullptr));
    }
    DWORD ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipeId) override {
        return Result(WinUsb_ResetPipe(usb, pipeId));
    }
};

// Each UTF-16 unit is copied into one wchar_t, which holds a UTF-16 unit on Windows, so surrogate
// pairs pass through unchanged.
std::wstring Wide(std::string_view utf8) {
    std::u16string units = Utf8ToUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

}  // namespace

WinUsbApi& RealWinUsbApi() {
    // Built on first use and shared by every backend that takes the default.
    static SystemWinUsbApi api;
    return api;
}

WinUsbBackend::WinUsbBackend(WinUsbApi& api, uint32_t transferTimeoutMs)
    : m_api(api),
      m_defaultTimeoutMs(transferTimeoutMs),
      m_book(std::make_unique<Book>([this](Link& link) { Shut(link); })) {}

WinUsbBackend::~WinUsbBackend() {
    // Reset in the body so the book goes while the api reference, the mutex and the timeout map
    // are all still in place, whatever its destruction does through Shut.
    m_book.reset();
}

// Frees the WinUSB handle before closing the file it was initialised on, then resets the link so a
// second Shut finds nothing to release.
void WinUsbBackend::Shut(Link& link) {
    if (link.usb != nullptr) {
        m_api.Free(link.usb);
    }
    if (link.file != INVALID_HANDLE_VALUE) {
        m_api.CloseFile(link.file);
    }
    link = Link{};
}

// Opens the device, initialises the generic driver on it and finds the first bulk pipe of
// each direction. On failure nothing stays open.
int WinUsbBackend::OpenDevice(const std::wstring& path, Link& link) {
    DWORD error = m_api.Create(path, link.file);
    if (error != ERROR_SUCCESS) {
        // Forced back to the empty value so the Shut calls below never close a handle CreateFileW
        // did not give.
        link.file = INVALID_HANDLE_VALUE;
        return ErrnoFromWin32(error);
    }
    error = m_api.Initialize(link.file, link.usb);
    if (error != ERROR_SUCCESS) {
        // Cleared so Shut skips Free for a handle that was never made and only closes the file.
        link.usb = nullptr;
        Shut(link);
        return ErrnoFromWin32(error);
    }
    USB_INTERFACE_DESCRIPTOR descriptor{};
    error = m_api.QueryInterfaceSettings(link.usb, descriptor);
    // The loop ends at the first query that fails; a failing QueryPipe leaves `error` set, so the
    // continue below also ends it at the next check.
    for (UCHAR i = 0; error == ERROR_SUCCESS && i < descriptor.bNumEndpoints; ++i) {
        WINUSB_PIPE_INFORMATION pipe{};
        error = m_api.QueryPipe(link.usb, i, pipe);
        if (error != ERROR_SUCCESS || pipe.PipeType != UsbdPipeTypeBulk) {
            continue;
        }
        // Only the first bulk pipe of each direction is kept: endpoints 0x81, 0x82 and 0x02 give
        // pipeIn 0x81 and pipeOut 0x02.
        UCHAR& slot = (pipe.PipeId & kEndpointDirectionIn) ? link.pipeIn : link.pipeOut;
        if (slot == 0) {
            slot = pipe.PipeId;
        }
    }
    if (error != ERROR_SUCCESS || link.pipeIn == 0 || link.pipeOut == 0) {
        Shut(link);
        // A query failure reports its own cause; a device that answered but lacks a bulk pipe in
        // either direction is ENXIO.
        return error != ERROR_SUCCESS ? ErrnoFromWin32(error) : ENXIO;
    }
    return 0;
}

int WinUsbBackend::Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) {
    handle = kInvalidUsbHandle;
    // Any other kind is refused before the book is consulted, with the handle already set to
    // invalid.
    if (kind != UsbPipeKind::Read && kind != UsbPipeKind::Write && kind != UsbPipeKind::Device) {
        return EINVAL;
    }
    const std::string& name = device.path;
    // The path serves as both names for the book; a handle on a device already open under it is
    // returned without touching the system.
    handle = m_book->OpenOnExisting(name, name, kind);
    if (handle != kInvalidUsbHandle) {
        return 0;
    }
    Link link;
    int rc = OpenDevice(Wide(device.path), link);
    if (rc != 0) {
        return rc;
    }
    handle = m_book->Add(name, name, link, kind);
    return 0;
}

// A handle with no timeout of its own, or one set back to 0, uses the constructor's default.
ULONG WinUsbBackend::TimeoutOf(UsbHandle handle) const {
    std::lock_guard<std::mutex> lock(m_timeoutMutex);
    auto it = m_timeouts.find(handle);
    return it != m_timeouts.end() ? it->second : m_defaultTimeoutMs;
}

int WinUsbBackend::Transfer(UsbHandle handle, UsbPipeKind kind, void* buffer, size_t n,
                            size_t& done) {
    done = 0;
    Book::Transfer transfer = m_book->Begin(handle, kind);
    if (transfer.Error() != 0) {
        return transfer.Error();
    }
    const Link& link = transfer.GetLink();
    bool in = kind == UsbPipeKind::Read;
    UCHAR pipe = in ? link.pipeIn : link.pipeOut;
    // The bound is a policy of the pipe, not of the handle: set it for every transfer.
    DWORD error = m_api.SetPipeTimeout(link.usb, pipe, TimeoutOf(handle));
    ULONG moved = 0;
    if (error == ERROR_SUCCESS) {
        // ULONG is 32 bits on Windows, so a request above 4 GiB moves at most ULONG max bytes in
        // this call and `done` tells the caller how far it got.
        ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, std::numeric_limits<ULONG>::max()));
        error = in ? m_api.ReadPipe(link.usb, pipe, buffer, chunk, moved)
                   : m_api.WritePipe(link.usb, pipe, buffer, chunk, moved);
    }
    // Kept within the caller's size even if the driver reported more.
    done = std::min<size_t>(moved, n);
    int rc = ErrnoFromWin32(error);
    // A vanished device is marked gone through the transfer, so the book can let it go instead of
    // keeping it open until Release.
    if (rc == ENODEV) {
        transfer.MarkGone();
    }
    return rc;
}

int WinUsbBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    return Transfer(handle, UsbPipeKind::Write, const_cast<uint8_t*>(data), n, written);
}

int WinUsbBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    return Transfer(handle, UsbPipeKind::Read, buffer, n, got);
}

// Resets the OUT pipe, then the IN pipe only if that worked; the code argument is not used here.
int WinUsbBackend::ResetPipes(UsbHandle handle, uint8_t /*code*/) {
    Book::Transfer transfer = m_book->Begin(handle, UsbPipeKind::Device);
    if (transfer.Error() != 0) {
        return transfer.Error();
    }
    const Link& link = transfer.GetLink();
    DWORD error = m_api.ResetPipe(link.usb, link.pipeOut);
    if (error == ERROR_SUCCESS) {
        error = m_api.ResetPipe(link.usb, link.pipeIn);
    }
    int rc = ErrnoFromWin32(error);
    if (rc == ENODEV) {
        transfer.MarkGone();
    }
    return rc;
}

void WinUsbBackend::Close(UsbHandle handle) {
    {
        // The timeout entry is dropped under its own lock before the book closes the handle, so a
        // later handle with the same value starts from the default.
        std::lock_guard<std::mutex> lock(m_timeoutMutex);
        m_timeouts.erase(handle);
    }
    m_book->Close(handle);
}

void WinUsbBackend::Release(const UsbDevice& device) {
    m_book->Release(device.path);
}

void WinUsbBackend::SetTransferTimeout(UsbHandle handle, uint32_t ms) {
    UsbPipeKind kind;
    // Unknown handles and Device handles are ignored: only Read and Write handles transfer.
    if (!m_book->KindOf(handle, kind) || kind == UsbPipeKind::Device) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_timeoutMutex);
    if (ms == 0) {
        m_timeouts.erase(handle);
    } else {
        m_timeouts[handle] = ms;
    }
}

// 0 when the book has no such handle or it is a Device handle; otherwise the pipe of the handle's
// direction.
uint8_t WinUsbBackend::EndpointAddress(UsbHandle handle) {
    uint8_t address = 0;
    m_book->Inspect(handle, [&](UsbPipeKind kind, const Link& link) {
        if (kind == UsbPipeKind::Read) {
            address = link.pipeIn;
        } else if (kind == UsbPipeKind::Write) {
            address = link.pipeOut;
        }
    });
    return address;
}

size_t WinUsbBackend::OpenDeviceCount() const {
    return m_book->OpenDeviceCount();
}

}  // namespace prov

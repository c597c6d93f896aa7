/*
 * Implements the Win32 pipe layer over the loader driver. Open builds a file name from the
 * device's interface path plus a pipe suffix, opens it through the injected PipeApi, and files the
 * handle in a mutex-guarded map under an integer UsbHandle. Write, Read and ResetPipes look the
 * handle up by kind, then call PipeApi outside the lock. The system PipeApi sends Read and Write
 * through BoundedTransfer, which cancels a transfer that runs past its bound. Files are closed
 * only by Close and the destructor.
 */
#include "platform/usb/pipe_backend_win32.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/usb/usb_errors_win32.h"
#include "support/text.h"

namespace prov {
namespace {

// One overlapped transfer bounded by `timeoutMs`. A transfer cancelled at the bound is
// waited for to its end (the buffer is the caller's) and reported as WAIT_TIMEOUT.
DWORD BoundedTransfer(HANDLE file, bool write, void* buffer, DWORD n, DWORD timeoutMs,
                      DWORD& done) {
    done = 0;
    OVERLAPPED overlapped{};
    // A fresh manual-reset event for each transfer, created unsignalled; the transfer signals it
    // when it completes, and the bounded wait below watches it.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return GetLastError();
    }
    BOOL ok = write ? ::WriteFile(file, buffer, n, nullptr, &overlapped)
                    : ::ReadFile(file, buffer, n, nullptr, &overlapped);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    bool timedOut = false;
    if (ok || error == ERROR_IO_PENDING) {
        // Only a pending transfer is waited on. A transfer that completed at once skips the wait
        // but still goes through GetOverlappedResult to fill `done`.
        if (!ok && WaitForSingleObject(overlapped.hEvent, timeoutMs) == WAIT_TIMEOUT) {
            CancelIoEx(file, &overlapped);
            timedOut = true;
        }
        // The TRUE waits for the transfer to really end, even after a cancel, because the driver
        // may still be filling the caller's buffer. A transfer that finished just before the
        // cancel keeps its success and its byte count.
        ok = GetOverlappedResult(file, &overlapped, &done, TRUE);
        error = ok ? ERROR_SUCCESS : GetLastError();
        // Only an abort caused by this cancel becomes WAIT_TIMEOUT, which ErrnoFromWin32 maps to
        // ETIMEDOUT; any other error is passed on unchanged.
        if (timedOut && error == ERROR_OPERATION_ABORTED) {
            error = WAIT_TIMEOUT;
        }
    }
    CloseHandle(overlapped.hEvent);
    return error;
}

class SystemPipeApi final : public PipeApi {
public:
    DWORD Create(const std::wstring& name, DWORD access, DWORD share, DWORD flags,
                 HANDLE& file) override {
        file = CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        return file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    DWORD Read(HANDLE file, void* buffer, DWORD n, DWORD timeoutMs, DWORD& done) override {
        return BoundedTransfer(file, false, buffer, n, timeoutMs, done);
    }
    DWORD Write(HANDLE file, const void* data, DWORD n, DWORD timeoutMs, DWORD& done) override {
        return BoundedTransfer(file, true, const_cast<void*>(data), n, timeoutMs, done);
    }
    DWORD IoControl(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD& returned) override {
        returned = 0;
        BOOL ok = DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize,
                                  &returned, nullptr);
        return ok ? ERROR_SUCCESS : GetLastError();
    }
    void Close(HANDLE file) override { CloseHandle(file); }
};

std::wstring Wide(std::string_view utf8) {
    std::u16string units = Utf8ToUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

DWORD Chunk(size_t n) {
    // Clamps to the largest DWORD, so a request above that size becomes one shorter transfer, and
    // the caller sees the short count in `written` or `got`.
    return static_cast<DWORD>(std::min<size_t>(n, std::numeric_limits<DWORD>::max()));
}

}  // namespace

PipeApi& RealPipeApi() {
    static SystemPipeApi api;
    return api;
}

DriverPipeBackend::DriverPipeBackend(PipeApi& api, uint32_t transferTimeoutMs)
    : m_api(api), m_defaultTimeoutMs(transferTimeoutMs) {}

DriverPipeBackend::~DriverPipeBackend() {
    for (auto& [handle, pipe] : m_pipes) {
        m_api.Close(pipe.file);
    }
}

int DriverPipeBackend::Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) {
    handle = kInvalidUsbHandle;
    std::wstring name = Wide(device.path);
    DWORD access = 0;
    DWORD share = 0;
    DWORD flags = 0;
    switch (kind) {
        case UsbPipeKind::Read:
            name += kReadPipeSuffix;
            access = GENERIC_READ;
            share = FILE_SHARE_READ;
            flags = FILE_FLAG_OVERLAPPED;  // so a transfer can be bounded
            break;
        case UsbPipeKind::Write:
            name += kWritePipeSuffix;
            access = GENERIC_WRITE;
            share = FILE_SHARE_WRITE;
            flags = FILE_FLAG_OVERLAPPED;
            break;
        // The device itself is opened without the overlapped flag and without a suffix; only
        // ResetPipes looks up this kind.
        case UsbPipeKind::Device:
            access = GENERIC_READ | GENERIC_WRITE;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE;
            break;
        default:
            return EINVAL;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = m_api.Create(name, access, share, flags, file);
    if (error != ERROR_SUCCESS || file == INVALID_HANDLE_VALUE) {
        // A Create that reports success but hands back no file still counts as a failure and is
        // reported as EIO.
        return error == ERROR_SUCCESS ? EIO : ErrnoFromWin32(error);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handles start at 1 and only count up, so a handle used after its Close is not in the map and
    // gets EBADF instead of reaching another pipe.
    handle = m_nextHandle++;
    m_pipes[handle] = Pipe{file, kind, 0};
    return 0;
}

bool DriverPipeBackend::Lookup(UsbHandle handle, UsbPipeKind kind, HANDLE& file,
                               DWORD& timeoutMs) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pipes.find(handle);
    if (it == m_pipes.end() || it->second.kind != kind) {
        return false;
    }
    file = it->second.file;
    // A per-handle time-out of 0 falls back to the constructor's bound; for example, 0 with the
    // default constructor gives 20000 ms.
    timeoutMs = it->second.timeoutMs != 0 ? it->second.timeoutMs : m_defaultTimeoutMs;
    return true;
}

int DriverPipeBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    written = 0;
    HANDLE file;
    DWORD timeoutMs;
    if (!Lookup(handle, UsbPipeKind::Write, file, timeoutMs)) {
        return EBADF;
    }
    DWORD done = 0;
    DWORD error = m_api.Write(file, data, Chunk(n), timeoutMs, done);
    // Clamped to n, so the caller never sees more bytes than it asked for. The count is kept even
    // when the error is not 0.
    written = std::min<size_t>(done, n);
    return ErrnoFromWin32(error);
}

int DriverPipeBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    got = 0;
    HANDLE file;
    DWORD timeoutMs;
    if (!Lookup(handle, UsbPipeKind::Read, file, timeoutMs)) {
        return EBADF;
    }
    DWORD done = 0;
    DWORD error = m_api.Read(file, buffer, Chunk(n), timeoutMs, done);
    got = std::min<size_t>(done, n);
    return ErrnoFromWin32(error);
}

int DriverPipeBackend::ResetPipes(UsbHandle handle, uint8_t code) {
    HANDLE file;
    DWORD timeoutMs;
    if (!Lookup(handle, UsbPipeKind::Device, file, timeoutMs)) {
        return EBADF;
    }
    DWORD returned = 0;
    return ErrnoFromWin32(
        m_api.IoControl(file, kLoaderResetPipeIoctl, &code, sizeof code, nullptr, 0, returned));
}

void DriverPipeBackend::Close(UsbHandle handle) {
    HANDLE file;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(handle);
        if (it == m_pipes.end()) {
            return;
        }
        file = it->second.file;
        // The entry is erased under the lock but the file is closed after it, so the system call
        // does not hold up other handles' lookups. A second Close of the same handle finds nothing
        // and returns.
        m_pipes.erase(it);
    }
    m_api.Close(file);
}

void DriverPipeBackend::SetTransferTimeout(UsbHandle handle, uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pipes.find(handle);
    // An unknown handle is ignored. The bound takes effect from the next Read or Write, which
    // reads it through Lookup.
    if (it != m_pipes.end()) {
        it->second.timeoutMs = ms;
    }
}

size_t DriverPipeBackend::OpenHandleCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pipes.size();
}

}  // namespace prov

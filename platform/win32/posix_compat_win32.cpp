// The POSIX calls posix/posix_compat.h and posix/sys/mman.h declare, on Win32.
#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "platform/win32/posix/posix_compat.h"
#include "platform/win32/posix/sys/mman.h"
#include "platform/win32/posix/sys/utsname.h"

// A valid fd returns 0 with no change; one the runtime does not know gives EBADF.
extern "C" int fchmod(int fd, unsigned /*mode*/) {
    if (_get_osfhandle(fd) == -1) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

extern "C" int fcntl(int /*fd*/, int /*command*/, ...) {
    errno = ENOSYS;
    return -1;
}

// Reads through an OVERLAPPED offset on the file's handle, split into two 32-bit halves: offset
// 0x100000010 gives Offset 0x10 and OffsetHigh 1. An unknown fd is EBADF, a negative offset
// EINVAL.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, long long offset) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1 || offset < 0) {
        errno = handle == -1 ? EBADF : EINVAL;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    // At most 1 GiB per call, so a larger count comes back as a short read the caller must
    // continue.
    const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), buffer, want, &got, &at)) {
        // A read starting at or past the end fails with this error; it is returned as 0 bytes, the
        // POSIX end of file.
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(got);
}

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      long long offset) {
    // Only an anonymous private mapping placed by the system, with fd -1 and offset 0; zero length
    // is refused as well.
    if (address != nullptr || fd != -1 || offset != 0 || length == 0 ||
        flags != (MAP_PRIVATE | MAP_ANONYMOUS)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Write implies read; without read or write the pages get no access.
    const DWORD pageProtection = (protection & PROT_WRITE) != 0  ? PAGE_READWRITE
                                 : (protection & PROT_READ) != 0 ? PAGE_READONLY
                                                                 : PAGE_NOACCESS;
    // Reserved and committed in one call; fresh committed pages read as zero.
    void* memory = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, pageProtection);
    if (memory == nullptr) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return memory;
}

extern "C" int munmap(void* address, size_t /*length*/) {
    // MEM_RELEASE with size 0 frees the whole region VirtualAlloc made, so the length is ignored
    // and address must be the pointer mmap returned.
    if (address == nullptr || !VirtualFree(address, 0, MEM_RELEASE)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

extern "C" int madvise(void* /*address*/, size_t /*length*/, int /*advice*/) {
    return 0;
}

extern "C" int uname(struct utsname* name) {
    if (name == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *name = utsname{};
    using RtlGetVersionProc = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion is looked up in ntdll at run time; if it is missing or fails, uname is ENOSYS.
    // nodename and version stay empty from the zeroing above, and machine is the fixed text
    // x86_64.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto getVersion =
        ntdll != nullptr ? reinterpret_cast<RtlGetVersionProc>(
                               reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (getVersion == nullptr || getVersion(&info) != 0) {
        errno = ENOSYS;
        return -1;
    }
    std::snprintf(name->sysname, sizeof name->sysname, "Windows");
    std::snprintf(name->release, sizeof name->release, "%lu.%lu.%lu", info.dwMajorVersion,
                  info.dwMinorVersion, info.dwBuildNumber);
    std::snprintf(name->machine, sizeof name->machine, "x86_64");
    return 0;
}

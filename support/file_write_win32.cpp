// Opening the files the station writes, on Windows (see file_write.h for the contract).
//
// What Windows gives in place of the POSIX checks:
// - A link at the path (symbolic link, junction or any other reparse point) is opened as
//   itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused with ELOOP, for the file and for the
//   directory OpenDirectory opens.
// - A second name (hard link) shows in the file's link count: refused with EMLINK.
// - Anything but a disk file (a device such as NUL, a pipe) is refused with EINVAL; a
//   directory cannot be opened for writing at all and fails with EACCES.
// What Windows cannot check here:
// - There is no directory-relative open in the Win32 file calls: a file "in" `dirFd` is
//   opened by the directory's final path read back from its handle, so a directory renamed
//   or replaced between the two calls is not noticed the way openat would.
// - Windows files carry no mode bits (their access is the ACL the directory passes on), so
//   `mode` is not applied, and there are no FIFOs to block the opener.
// Not async-signal-safe in the POSIX sense (the path is widened on the heap); the crash
// handler of the Windows build runs in an exception filter, where that is allowed.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>

#include "support/file_write.h"

namespace prov {
namespace {

constexpr int kOpenModeMask = O_RDONLY | O_WRONLY | O_RDWR;

int ErrnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

// Fails with `error`, closing `handle`.
int Refuse(HANDLE handle, int error) {
    CloseHandle(handle);
    errno = error;
    return -1;
}

std::wstring Widen(const char* text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    wide.resize(static_cast<size_t>(units - 1));
    return wide;
}

// The full path of `path` taken relative to the directory `dirFd` (or as given for
// AT_FDCWD); empty with errno set when it cannot be formed.
std::wstring PathIn(int dirFd, const char* path) {
    std::wstring name = Widen(path);
    if (name.empty()) {
        errno = ENOENT;
        return {};
    }
    if (dirFd == AT_FDCWD) {
        return name;
    }
    const intptr_t dir = _get_osfhandle(dirFd);
    if (dir == -1) {
        errno = EBADF;
        return {};
    }
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(dir), buffer,
                                                   sizeof buffer / sizeof buffer[0], 0);
    if (length == 0 || length >= sizeof buffer / sizeof buffer[0]) {
        errno = ENOENT;
        return {};
    }
    // A path under the \\?\ prefix is taken literally: its separators must be backslashes.
    for (wchar_t& c : name) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return std::wstring(buffer, length) + L'\\' + name;
}

HANDLE Open(const std::wstring& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

}  // namespace

int OpenForWriting(int dirFd, const char* path, int flags, unsigned /*mode*/, bool* created) {
    const std::wstring full = PathIn(dirFd, path);
    if (full.empty()) {
        return -1;
    }
    const DWORD access =
        (flags & kOpenModeMask) == O_RDWR ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    bool made = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if ((flags & O_CREAT) != 0) {
        // Creating exclusively tells, without a race, whether this call made the file.
        handle = Open(full, access, CREATE_NEW);
        made = handle != INVALID_HANDLE_VALUE;
        if (!made) {
            const int error = ErrnoFor(GetLastError());
            if (error != EEXIST || (flags & O_EXCL) != 0) {
                errno = error;
                return -1;
            }
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        handle = Open(full, access, OPEN_EXISTING);
        if (handle == INVALID_HANDLE_VALUE) {
            errno = ErrnoFor(GetLastError());
            return -1;
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return Refuse(handle, ErrnoFor(GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Refuse(handle, ELOOP);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(handle) != FILE_TYPE_DISK) {
        return Refuse(handle, EINVAL);
    }
    if (info.nNumberOfLinks != 1) {
        return Refuse(handle, EMLINK);
    }
    if ((flags & O_TRUNC) != 0 && !made && !SetEndOfFile(handle)) {
        return Refuse(handle, ErrnoFor(GetLastError()));
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                   (flags & (kOpenModeMask | O_APPEND)) | _O_BINARY);
    if (fd < 0) {
        return Refuse(handle, EMFILE);
    }
    if (created != nullptr) {
        *created = made;
    }
    return fd;
}

int OpenDirectory(const char* path) {
    const std::wstring wide = Widen(path);
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Backup semantics is what lets CreateFile open a directory at all; it grants nothing
    // more without the backup privilege, which the station does not enable.
    HANDLE handle = CreateFileW(
        wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = ErrnoFor(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return Refuse(handle, ErrnoFor(GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Refuse(handle, ELOOP);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Refuse(handle, ENOTDIR);
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd < 0) {
        return Refuse(handle, EMFILE);
    }
    return fd;
}

}  // namespace prov

/*
 * Reads a whole file into memory only after making sure it is a regular file and within a caller's
 * byte limit. OpenRegularFile opens without blocking, rejects anything but a regular file and then
 * switches the descriptor back to blocking. ReadRegularFile builds on it: it checks the size from
 * fstat, then reads in 64 KiB chunks while enforcing the limit again on the bytes actually read.
 * FileReadErrorText turns each result into a short phrase for messages.
 */
#include "support/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace prov {

int OpenRegularFile(const std::string& path, int flags, FileReadError& error, int& sysError) {
    error = FileReadError::None;
    sysError = 0;
    // O_NONBLOCK keeps the open itself from waiting, for example for a writer on a FIFO; it is
    // cleared again once the file is known to be regular.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        sysError = errno;
        // Windows refuses to open a directory with EACCES: tell it apart the same way.
        struct stat st {};
        // Probe with stat only when the open failed for some other reason; a directory found there
        // is then reported as NotRegular with EISDIR rather than OpenFailed.
        if (sysError != EISDIR && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            sysError = EISDIR;
        }
        error = sysError == EISDIR ? FileReadError::NotRegular : FileReadError::OpenFailed;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        sysError = errno;
        error = FileReadError::OpenFailed;
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        sysError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        error = FileReadError::NotRegular;
        ::close(fd);
        return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

FileReadError ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& bytes,
                              int* sysError) {
    bytes.clear();
    int ignored = 0;
    // sys aliases either the caller's slot or a local, so no later assignment needs a null check.
    int& sys = sysError != nullptr ? *sysError : ignored;
    FileReadError error = FileReadError::None;
    int fd = OpenRegularFile(path, O_RDONLY, error, sys);
    if (fd < 0) {
        return error;
    }
    struct stat st {};
    // A size above the limit is refused before any byte is read; for example, a 5 MiB file with
    // maxBytes of 4 MiB returns TooLarge at once.
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return FileReadError::TooLarge;
    }
    try {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        sys = ENOMEM;
        return FileReadError::ReadFailed;
    }
    // The file may grow while it is read: the limit holds for what is read, not only for
    // the size it had.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            sys = errno;
            ::close(fd);
            bytes.clear();
            return FileReadError::ReadFailed;
        }
        if (n == 0) {
            break;
        }
        // Checked before appending, so bytes never exceeds maxBytes: with maxBytes 100 and 90
        // bytes already held, a 20-byte chunk fails.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            bytes.clear();
            return FileReadError::TooLarge;
        }
        try {
            bytes.append(buf, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            bytes.clear();
            sys = ENOMEM;
            return FileReadError::ReadFailed;
        }
    }
    ::close(fd);
    return FileReadError::None;
}

const char* FileReadErrorText(FileReadError error) {
    switch (error) {
        case FileReadError::None:
            return "read";
        case FileReadError::OpenFailed:
            return "cannot be opened";
        case FileReadError::NotRegular:
            return "not a regular file";
        case FileReadError::TooLarge:
            return "larger than the limit for its kind";
        case FileReadError::ReadFailed:
            return "read failed";
    }
    return "";
}

}  // namespace prov

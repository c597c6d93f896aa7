/*
 * Opens a file for writing relative to a directory descriptor, refusing links, non-regular files
 * and files with more than one name. An exclusive create attempt decides whether this call made
 * the file. Truncation and the exact mode are applied only after the fstat checks pass, and Refuse
 * closes the descriptor and sets errno on each failure after the open.
 */
#include "support/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace prov {
namespace {

// Closes `fd` and fails with `error`, keeping errno for the caller.
int Refuse(int fd, int error) {
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

int OpenForWriting(int dirFd, const char* path, int flags, unsigned mode, bool* created) {
    const bool truncate = (flags & O_TRUNC) != 0;
    const int base =
        (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool made = false;
    int fd = -1;
    if ((flags & O_CREAT) != 0) {
        // Creating exclusively tells, without a race, whether this call made the file.
        fd = ::openat(dirFd, path, base | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
        made = fd >= 0;
        // EEXIST without O_EXCL falls through to a plain open of the existing file; any other
        // error, or EEXIST with O_EXCL, fails with the open's errno.
        if (fd < 0 && (errno != EEXIST || (flags & O_EXCL) != 0)) {
            return -1;
        }
    }
    if (fd < 0) {
        fd = ::openat(dirFd, path, base);
        if (fd < 0) {
            return -1;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return Refuse(fd, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return Refuse(fd, EINVAL);
    }
    if (st.st_nlink != 1) {
        return Refuse(fd, EMLINK);
    }
    if (made) {
        ::fchmod(fd, static_cast<mode_t>(mode));
    }
    if (truncate && !made && ::ftruncate(fd, 0) != 0) {
        return Refuse(fd, errno);
    }
    if (created != nullptr) {
        *created = made;
    }
    return fd;
}

int OpenDirectory(const char* path) {
    return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace prov

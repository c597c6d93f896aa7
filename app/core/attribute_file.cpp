#include "app/core/attribute_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "support/file_read.h"

namespace prov {

AttrLoadResult LoadAttributeFile(const std::string& path, size_t requiredSize,
                                 AttrContents& contents) {
    contents.reset();
    // Opened before anything is asked of it, without blocking, so that the size checked is
    // the size of the file read, and a FIFO or device cannot hold the window.
    FileReadError openError = FileReadError::None;
    int sysError = 0;
    int fd = OpenRegularFile(path, O_RDONLY, openError, sysError);
    struct stat st {};
    if (fd < 0 && openError == FileReadError::OpenFailed) {
        // A file that exists but cannot be opened is still told by its size first.
        if (stat(path.c_str(), &st) != 0) {
            return AttrLoadResult::StatFailed;
        }
        return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == requiredSize
                   ? AttrLoadResult::OpenFailed
                   : AttrLoadResult::WrongSize;
    }
    // Only a regular file has a size that means its contents.
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != requiredSize) {
        if (fd >= 0) {
            close(fd);
        }
        return AttrLoadResult::WrongSize;
    }
    auto* raw = new (std::nothrow) std::vector<unsigned char>();
    if (raw == nullptr) {
        close(fd);
        return AttrLoadResult::NoMemory;
    }
    std::shared_ptr<std::vector<unsigned char>> buffer(raw);
    try {
        buffer->resize(requiredSize);
    } catch (const std::bad_alloc&) {
        close(fd);
        return AttrLoadResult::NoMemory;
    }
    size_t got = 0;
    while (got < requiredSize) {
        ssize_t n = read(fd, buffer->data() + got, requiredSize - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < requiredSize) {
        return AttrLoadResult::ShortRead;
    }
    contents = std::move(buffer);
    return AttrLoadResult::Loaded;
}

const char* AttrLoadMessage(AttrLoadResult result) {
    switch (result) {
        case AttrLoadResult::WrongSize:
            return "File Size Error!";
        case AttrLoadResult::NoMemory:
            return "Malloc perm_buffer Error!";
        case AttrLoadResult::ShortRead:
            return "read perm_buffer Error!";
        default:
            return "";
    }
}

}  // namespace prov

#include "app/core/attribute_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace prov {

AttrLoadResult LoadAttributeFile(const std::string& path, size_t requiredSize,
                                 AttrContents& contents) {
    contents.reset();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return AttrLoadResult::StatFailed;
    }
    // Only a regular file has a size that means its contents.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != requiredSize) {
        return AttrLoadResult::WrongSize;
    }
    auto* raw = new (std::nothrow) std::vector<unsigned char>();
    if (raw == nullptr) {
        return AttrLoadResult::NoMemory;
    }
    std::shared_ptr<std::vector<unsigned char>> buffer(raw);
    try {
        buffer->resize(requiredSize);
    } catch (const std::bad_alloc&) {
        return AttrLoadResult::NoMemory;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return AttrLoadResult::OpenFailed;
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

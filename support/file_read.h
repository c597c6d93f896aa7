#pragma once
// Reading the files the station is given (configuration, language texts, scenarios,
// attribute files, key databases) so that no file can hang or exhaust it: the file is
// opened without blocking (a FIFO or a device cannot hold the caller), only a regular file
// is accepted, and it is read up to a limit set for its kind.

#include <cstdint>
#include <string>

namespace prov {

enum class FileReadError {
    None,
    OpenFailed,  // the file could not be opened (sysError says why)
    NotRegular,  // a directory, FIFO, device or socket
    TooLarge,    // more bytes than the limit
    ReadFailed,  // a read error (sysError says why)
};

// Opens `path` with `flags` (O_RDONLY or O_RDWR; O_NONBLOCK, O_NOCTTY and O_CLOEXEC are
// added) and returns the descriptor of a regular file, in blocking mode, or -1 with the
// reason in `error` and, where the system gave one, its errno in `sysError`
// (EISDIR / EINVAL for a file that is not regular).
int OpenRegularFile(const std::string& path, int flags, FileReadError& error, int& sysError);

// Reads the whole of the regular file `path`, at most `maxBytes` bytes, into `bytes`.
// `bytes` is left empty unless the result is None.
FileReadError ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& bytes,
                              int* sysError = nullptr);

// A short English reason for messages ("not a regular file", "larger than the limit", ...).
const char* FileReadErrorText(FileReadError error);

}  // namespace prov

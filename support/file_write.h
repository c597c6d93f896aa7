#pragma once
// Opening the files the station writes (day logs, crash dumps, captures) in directories
// other users may write into: whatever was planted at the path is never written through.
// A symbolic link, a hard link to another file (a second name for someone else's file)
// and anything but a regular file are refused; a FIFO cannot block the opener.

namespace prov {

// Opens `path` (relative to the directory `dirFd`, or AT_FDCWD) with `flags` (O_WRONLY or
// O_RDWR with any of O_APPEND, O_CREAT, O_EXCL, O_TRUNC); O_NOFOLLOW, O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC are added and the descriptor is left non-blocking. O_TRUNC is
// applied only once the file has passed the checks, so a refused file keeps its bytes.
// A file this call creates gets exactly `mode`, whatever the umask; `*created` (when not
// null) tells whether it did. Returns the descriptor, or -1 with errno set: ELOOP for a
// symbolic link, EMLINK for a file with another name, EINVAL for a file that is not
// regular, or the open's own error.
// Async-signal-safe: open, fstat, fchmod, ftruncate and close only, no allocation.
int OpenForWriting(int dirFd, const char* path, int flags, unsigned mode, bool* created = nullptr);

// Opens the directory `path` as the `dirFd` of OpenForWriting, without following a link in
// its last component. Returns the descriptor (closed with close()), or -1 with errno set:
// ELOOP for a link, ENOTDIR for anything but a directory, or the open's own error.
int OpenDirectory(const char* path);

}  // namespace prov

#pragma once
// The POSIX file calls the station's shared code makes, on Windows (MinGW-w64). This
// header is included ahead of every source file of the Windows build (cmake/Windows.cmake):
// the C runtime already has open/read/write/close/fstat; what it lacks is given here,
// each with its Windows meaning.
//
// - O_CLOEXEC: the handle is not inherited by child processes (_O_NOINHERIT).
// - O_NOFOLLOW, O_NONBLOCK, O_NOCTTY: no meaning for Windows files; 0.
// - fchmod: Windows files carry no owner/group/other bits (their access is the ACL the
//   directory passes on), so there is nothing to set: it succeeds without change.
// - fcntl: no file status flags to read or change: -1 with ENOSYS.
// - pread: a positioned read through the file's handle, which leaves the descriptor's
//   offset alone as POSIX asks.
// - posix_fadvise: advice only; Windows takes no read-ahead hint for an open descriptor,
//   so it succeeds without effect.
// - pipe: the runtime's _pipe, binary, with a 64 KiB buffer.
// - SIGWINCH: Windows consoles raise no resize signal. The name stands for SIGBREAK, a
//   signal the runtime accepts (an unknown one would end the program through its invalid
//   parameter handler); a handler installed for it sees Ctrl+Break instead.
// - timegm: the runtime's _mkgmtime; mkdir(path, mode): the mode is dropped (see fchmod).
// - stack_t, siginfo_t: the types the shared crash headers name; on Windows the crash
//   handler works from the exception record instead (services/crash_handler_win32.cpp).
#ifdef _WIN32

// localtime_r and gmtime_r from the runtime's time.h.
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// Windows has no directory descriptors: AT_FDCWD names the working directory for
// prov::OpenForWriting (support/file_write_win32.cpp).
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef F_GETFL
#define F_GETFL 3
#endif
#ifndef F_SETFL
#define F_SETFL 4
#endif
#ifndef S_IRWXG
#define S_IRWXG 0070
#define S_IRGRP 0040
#define S_IWGRP 0020
#define S_IXGRP 0010
#define S_IRWXO 0007
#define S_IROTH 0004
#define S_IWOTH 0002
#define S_IXOTH 0001
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif
#ifndef SIGWINCH
#define SIGWINCH SIGBREAK
#endif
#ifndef ENOSYS
#define ENOSYS 40
#endif

#ifdef __cplusplus
extern "C" {
#endif

int fchmod(int fd, unsigned mode);
int fcntl(int fd, int command, ...);
ssize_t pread(int fd, void* buffer, size_t count, long long offset);

typedef struct {
    void* ss_sp;
    int ss_flags;
    size_t ss_size;
} stack_t;

typedef struct {
    int si_signo;
    int si_code;
    void* si_addr;
} siginfo_t;

#ifdef __cplusplus
}

#ifndef POSIX_FADV_SEQUENTIAL
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#endif
inline int posix_fadvise(int /*fd*/, long long /*offset*/, long long /*length*/, int /*advice*/) {
    return 0;
}
inline int pipe(int fds[2]) {
    return _pipe(fds, 65536, _O_BINARY);
}
// The UTC counterpart of mktime.
inline time_t timegm(struct tm* utc) {
    return _mkgmtime(utc);
}
// Windows directories carry no mode bits (see fchmod).
inline int mkdir(const char* path, unsigned /*mode*/) {
    return ::mkdir(path);
}
#endif

#endif  // _WIN32

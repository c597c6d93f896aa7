/*
 * Windows forms of the POSIX calls declared in the header. mkdtemp and link do their work through
 * the C runtime and Win32, while mkfifo and symlink always fail with ENOSYS.
 */
#include "tests/support/win32/test_posix_compat.h"

#include <windows.h>

#include <direct.h>
#include <errno.h>
#include <string.h>

#include <random>

extern "C" char* mkdtemp(char* pattern) {
    const size_t length = pattern != nullptr ? strlen(pattern) : 0;
    // The template must end in six X's. A shorter template, or a null pattern (length 0), sets
    // EINVAL.
    if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    // Up to 100 random names are tried. Only a name that already exists (EEXIST) leads to another
    // try; any other _mkdir failure ends the call at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) {
            pattern[i] = kLetters[pick() % (sizeof kLetters - 1)];
        }
        if (_mkdir(pattern) == 0) {
            return pattern;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

extern "C" int mkfifo(const char* /*path*/, unsigned /*mode*/) {
    errno = ENOSYS;
    return -1;
}

extern "C" int symlink(const char* /*target*/, const char* /*path*/) {
    errno = ENOSYS;
    return -1;
}

extern "C" int link(const char* target, const char* path) {
    if (!CreateHardLinkA(path, target, nullptr)) {
        // CreateHardLinkA takes the new name first, so path and target swap places compared with
        // POSIX link. Every failure other than an existing name maps to EACCES.
        errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
        return -1;
    }
    return 0;
}

#pragma once
// Terminal control on Windows (MinGW-w64 has no sys/ioctl.h). A console's size is not read
// through a descriptor there: the window-size request fails with ENOTTY, so a caller treats
// the console as a terminal of unknown size and keeps to plain lines.
#include <errno.h>

struct winsize {
    unsigned short ws_row;
    unsigned short ws_col;
    unsigned short ws_xpixel;
    unsigned short ws_ypixel;
};

#ifndef TIOCGWINSZ
#define TIOCGWINSZ 0x5413
#endif

inline int ioctl(int /*fd*/, unsigned long /*request*/, ...) {
    errno = ENOTTY;
    return -1;
}

#pragma once
// What a Win32 error code from a pipe means to the transport: the positive errno values of
// the pipe interface (usb_backend.h), so a failed transfer carries the same cause (device
// gone, timed out, stalled) on Windows as on Linux.
#include <windows.h>

namespace prov {

// ENOENT (no such device path), EACCES (in use or not allowed), ENODEV (the device went
// away), ETIMEDOUT, EPIPE (the endpoint stalled), EIO for anything else; 0 for
// ERROR_SUCCESS.
int ErrnoFromWin32(DWORD error);

}  // namespace prov

#include "platform/usb/usb_errors_win32.h"

#include <cerrno>

namespace prov {

int ErrnoFromWin32(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        // An unplugged device: the driver fails what is in flight and every later call.
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_REMOVED:
            return ENODEV;
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
            return ETIMEDOUT;
        // The generic driver's answer for an endpoint that returned STALL.
        case ERROR_GEN_FAILURE:
            return EPIPE;
        default:
            return EIO;
    }
}

}  // namespace prov

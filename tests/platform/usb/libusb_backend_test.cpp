// The real backend, without hardware: what can be checked is that a device that is not
// there fails cleanly and quickly.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/usb/libusb_backend.h"
#include "support/fake_clock.h"

namespace prov {
namespace {

TEST(LibusbBackend, AbsentOrMalformedDevicesFailToOpen) {
    FakeClock clock;
    LibusbBackend backend({}, clock);
    if (!backend.Ok())
        GTEST_SKIP() << "libusb cannot initialise here";
    const char* kPaths[] = {
        "\\\\?\\USB#VID_3A17&PID_5A21#199-9.9.9#{guid}",  // no such bus
        "\\\\?\\USB#VID_3A17&PID_5A21#usb1#{guid}",       // a root hub, never a loader
        "\\\\?\\USB#VID_3A17&PID_5A21",                   // no sysfs name
    };
    for (const char* path : kPaths) {
        UsbHandle h = 7;
        EXPECT_EQ(backend.Open(path, UsbPipeKind::Write, h), ENOENT) << path;
        EXPECT_EQ(h, kInvalidUsbHandle);
    }
    // Not an access error: no retries, no waiting.
    EXPECT_TRUE(clock.Sleeps().empty());
    uint8_t b[4];
    size_t n = 5;
    EXPECT_EQ(backend.Read(123, b, sizeof b, n), EBADF);
    EXPECT_EQ(n, 0u);
    backend.Close(123);
}

}  // namespace
}  // namespace prov

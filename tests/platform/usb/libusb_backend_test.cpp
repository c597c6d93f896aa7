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

#include "platform/usb/open_retry.h"

namespace prov {
namespace {

TEST(RetryWhileAccessDenied, WaitsForPermissionsButNotForOtherErrors) {
    struct Case {
        int deniedTimes;  // EACCES answers before `finally`
        int finally;
        int result;
        size_t sleeps;
    };
    // 2000 ms in 100 ms steps: at most 20 pauses.
    constexpr Case kCases[] = {
        {0, 0, 0, 0},            // opens at once
        {3, 0, 0, 3},            // udev was a little late
        {2, ENOENT, ENOENT, 2},  // the device left meanwhile
        {0, ENODEV, ENODEV, 0},  // never an access problem: no waiting
        {1000, 0, EACCES, 20},   // never allowed: give up after about 2 s
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(kCases)));
        FakeClock clock;
        int calls = 0;
        int r = RetryWhileAccessDenied(
            clock, 2000, 100, [&] { return calls++ < c.deniedTimes ? EACCES : c.finally; });
        EXPECT_EQ(r, c.result) << c.deniedTimes;
        EXPECT_EQ(clock.Sleeps().size(), c.sleeps) << c.deniedTimes;
    }
}

}  // namespace
}  // namespace prov

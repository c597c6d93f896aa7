/*
 * Drives SimUsbBackend against a simulated loader device attached as port "1-3.2". It opens one
 * write pipe and one read pipe, checks their endpoint addresses and that each handle works only
 * for its kind, then unplugs and replugs the device. After the unplug, old handles fail with
 * ENODEV and new opens with ENOENT; only Close releases the handles.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "platform/usb/sim_usb_backend.h"
#include "sim/loader_device.h"
#include "support/fake_clock.h"

namespace prov {
namespace {

// Attach and Detach use the same "1-3.2" that appears in this device's path and location fields.
const UsbDevice kDevice{"\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#{guid}", {1, "3.2", 5, 0x3A17, 0x5A21}};

TEST(SimUsbBackend, UnpluggedDeviceFailsNewOpensAndOpenHandles) {
    FakeClock clock;
    SimUsbBackend backend;
    auto device = std::make_shared<sim::LoaderDevice>(clock);
    backend.Attach("1-3.2", device);

    UsbHandle out = kInvalidUsbHandle, in = kInvalidUsbHandle;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Write, out), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);
    EXPECT_EQ(backend.EndpointAddress(out), 0x01);
    EXPECT_EQ(backend.EndpointAddress(in), 0x81);

    // Handles are bound to their kind.
    uint8_t buf[13];
    // n starts at 99 so the next check shows that a refused Read sets the count to 0.
    size_t n = 99;
    EXPECT_EQ(backend.Read(out, buf, sizeof buf, n), EBADF);
    EXPECT_EQ(n, 0u);

    backend.Detach("1-3.2");
    EXPECT_EQ(backend.Write(out, buf, 1, n), ENODEV);
    EXPECT_EQ(backend.Read(in, buf, sizeof buf, n), ENODEV);
    // Starts as a valid-looking value so the check below shows that a failed Open writes
    // kInvalidUsbHandle back.
    UsbHandle again = 42;
    EXPECT_EQ(backend.Open(kDevice, UsbPipeKind::Write, again), ENOENT);
    EXPECT_EQ(again, kInvalidUsbHandle);

    // Plugging a device in again does not revive handles of the old one.
    backend.Attach("1-3.2", std::make_shared<sim::LoaderDevice>(clock));
    EXPECT_EQ(backend.Read(in, buf, sizeof buf, n), ENODEV);
    backend.Close(out);
    backend.Close(in);
    backend.Close(kInvalidUsbHandle);
    // Closing kInvalidUsbHandle is accepted, and a count of zero shows that both handles of the
    // unplugged device were released.
    EXPECT_EQ(backend.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace prov

// The real backend without hardware: the decisions it makes from descriptors, port numbers,
// sysfs and libusb errors, and the clean failure of devices that are missing, still being
// set up or not USB devices at all. Transfers on a real device are checked by the qemu
// stage (scripts/real/usb_qemu.sh).

#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/usb/libusb_backend.h"
#include "platform/usb/open_retry.h"
#include "platform/usb/usb_device_logic.h"
#include "support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

// --- interface and endpoint choice -------------------------------------------------------

constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
constexpr uint8_t kInterrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;

// Only the address and the transfer type vary between cases. Bit 0x80 of the address marks an IN
// endpoint, as in the USB standard, so the chooser must read the direction from the address, not
// from the order of the endpoints.
libusb_endpoint_descriptor Ep(uint8_t address, uint8_t type) {
    libusb_endpoint_descriptor ep{};
    ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
    ep.bEndpointAddress = address;
    ep.bmAttributes = type;
    ep.wMaxPacketSize = 512;
    return ep;
}

// A configuration of up to three interfaces, each with one alternate setting.
struct Config {
    // These arrays set the capacity: callers keep within three interfaces of four endpoints each.
    // The descriptors below point into these arrays rather than owning memory, as libusb's own
    // descriptors do.
    libusb_endpoint_descriptor eps[3][4]{};
    libusb_interface_descriptor alts[3]{};
    libusb_interface itfs[3]{};
    libusb_config_descriptor config{};

    Config(std::initializer_list<std::initializer_list<libusb_endpoint_descriptor>> interfaces) {
        int i = 0;
        for (auto& endpoints : interfaces) {
            int e = 0;
            for (auto& ep : endpoints) {
                eps[i][e++] = ep;
            }
            // The interface number is the position in the list. Class 0xFF is vendor-specific, so
            // the chooser cannot rely on a standard class and must go by the endpoints.
            alts[i].bInterfaceNumber = static_cast<uint8_t>(i);
            alts[i].bInterfaceClass = 0xFF;
            alts[i].bNumEndpoints = static_cast<uint8_t>(e);
            alts[i].endpoint = eps[i];
            itfs[i].altsetting = &alts[i];
            itfs[i].num_altsetting = 1;
            ++i;
        }
        // An empty list gives a configuration with zero interfaces, which is the "no interfaces"
        // case.
        config.bNumInterfaces = static_cast<uint8_t>(i);
        config.interface = itfs;
    }
};

TEST(ChooseBulkInterface, TakesTheFirstInterfaceWithBothBulkDirections) {
    struct Case {
        const char* name;
        Config config;
        bool found;
        int iface;
        uint8_t out, in;
    };
    // Where nothing is found, the expected values are -1 and zero endpoints, so a failed search
    // must leave the default-constructed BulkInterface untouched. Traced example: "IN listed
    // first" has 0x83 before 0x02, and the result is still out 0x02 and in 0x83.
    Case cases[] = {
        {"loader", Config{{Ep(0x01, kBulk), Ep(0x81, kBulk)}}, true, 0, 0x01, 0x81},
        {"IN listed first, other numbers", Config{{Ep(0x83, kBulk), Ep(0x02, kBulk)}}, true, 0,
         0x02, 0x83},
        {"interrupt endpoints are not pipes",
         Config{{Ep(0x81, kInterrupt), Ep(0x02, kBulk), Ep(0x83, kBulk)}}, true, 0, 0x02, 0x83},
        {"first bulk of each direction",
         Config{{Ep(0x01, kBulk), Ep(0x82, kBulk), Ep(0x03, kBulk), Ep(0x84, kBulk)}}, true, 0,
         0x01, 0x82},
        {"second interface when the first lacks IN",
         Config{{Ep(0x01, kBulk)}, {Ep(0x02, kBulk), Ep(0x82, kBulk)}}, true, 1, 0x02, 0x82},
        {"OUT on one interface and IN on another is no loader",
         Config{{Ep(0x01, kBulk)}, {Ep(0x81, kBulk)}}, false, -1, 0, 0},
        {"interrupt only", Config{{Ep(0x81, kInterrupt), Ep(0x01, kInterrupt)}}, false, -1, 0, 0},
        {"no interfaces", Config{}, false, -1, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        BulkInterface chosen;
        EXPECT_EQ(ChooseBulkInterface(c.config.config, chosen), c.found);
        EXPECT_EQ(chosen.interfaceNumber, c.iface);
        EXPECT_EQ(chosen.endpointOut, c.out);
        EXPECT_EQ(chosen.endpointIn, c.in);
    }
}

TEST(ChooseBulkInterface, SkipsInterfacesWithoutAlternateSettings) {
    Config c{{Ep(0x01, kBulk), Ep(0x81, kBulk)}, {Ep(0x02, kBulk), Ep(0x82, kBulk)}};
    // The altsetting pointer stays valid but the count is zero, so the chooser must go by
    // num_altsetting and move on to interface 1.
    c.itfs[0].num_altsetting = 0;
    BulkInterface chosen;
    ASSERT_TRUE(ChooseBulkInterface(c.config, chosen));
    EXPECT_EQ(chosen.interfaceNumber, 1);
}

// --- names and errors --------------------------------------------------------------------

TEST(SysfsNameFromPorts, BusThenPortChain) {
    const uint8_t chain[] = {3, 2, 14};
    // The length argument selects a prefix of the chain: 1 gives "1-3" and 3 gives "12-3.2.14". A
    // length of zero, a root hub, has no port name at all.
    EXPECT_EQ(SysfsNameFromPorts(1, chain, 1), "1-3");
    EXPECT_EQ(SysfsNameFromPorts(12, chain, 3), "12-3.2.14");
    EXPECT_EQ(SysfsNameFromPorts(1, chain, 0), "");  // a root hub
}

TEST(ErrnoFromLibusb, MapsEveryCodeTheTransportTellsApart) {
    // LIBUSB_ERROR_IO and LIBUSB_ERROR_OTHER both become EIO, so callers cannot tell those two
    // apart. Every other code here gets its own errno.
    constexpr std::pair<int, int> kMap[] = {
        {LIBUSB_SUCCESS, 0},
        {LIBUSB_ERROR_ACCESS, EACCES},
        {LIBUSB_ERROR_NO_DEVICE, ENODEV},
        {LIBUSB_ERROR_NOT_FOUND, ENOENT},
        {LIBUSB_ERROR_BUSY, EBUSY},
        {LIBUSB_ERROR_TIMEOUT, ETIMEDOUT},
        {LIBUSB_ERROR_PIPE, EPIPE},
        {LIBUSB_ERROR_OVERFLOW, EOVERFLOW},
        {LIBUSB_ERROR_INTERRUPTED, EINTR},
        {LIBUSB_ERROR_NO_MEM, ENOMEM},
        {LIBUSB_ERROR_NOT_SUPPORTED, ENOTSUP},
        {LIBUSB_ERROR_INVALID_PARAM, EINVAL},
        {LIBUSB_ERROR_IO, EIO},
        {LIBUSB_ERROR_OTHER, EIO},
    };
    for (auto [code, err] : kMap) {
        SCOPED_TRACE(libusb_error_name(code));
        EXPECT_EQ(ErrnoFromLibusb(code), err);
    }
}

// --- sysfs to usbfs node -----------------------------------------------------------------

class UsbfsFixture : public ::testing::Test {
protected:
    // A device directory as sysfs has it (busnum and devnum files).
    void Device(const std::string& name, const std::string& busnum, const std::string& devnum) {
        std::string dir = "sys/bus/usb/devices/" + name + "/";
        // Leaving busnum or devnum out models a device whose sysfs entry exists before the kernel
        // has finished filling it in.
        if (!busnum.empty()) {
            m_dir.Write(dir + "busnum", busnum + "\n");
        }
        if (!devnum.empty()) {
            m_dir.Write(dir + "devnum", devnum + "\n");
        }
        // This makes the directory exist even when both files are skipped.
        std::filesystem::create_directories(m_dir.File(dir));
    }
    std::string Sys() const { return m_dir.File("sys"); }
    std::string Dev() const { return m_dir.File("dev"); }
    // The directory iterator holds a descriptor of its own while it counts. It does so in both
    // counts, so comparing them still shows leaks.
    int OpenFds() const {
        int n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            ++n;
        }
        return n;
    }
    test::TempDir m_dir;
    FakeClock m_clock;
};

TEST_F(UsbfsFixture, NodeComesFromBusnumAndDevnum) {
    Device("3-1.4", "3", "17");
    Device("2-1", "2", "");   // still being set up
    Device("2-2", "x", "4");  // unreadable
    struct Case {
        const char* name;
        uint32_t deviceNumber;  // as discovery saw it
        int err;
        const char* node;
    };
    // Traced example: "3-1.4" has busnum 3 and devnum 17, giving Dev() plus "/003/017",
    // zero-padded to three digits. A discovered number of 0 accepts whatever devnum says, while 16
    // against 17 is another device, giving ENODEV. A missing or unreadable devnum gives EAGAIN. A
    // missing directory, a "../" name or an empty name gives ENOENT.
    const Case
        cases[] =
            {
                {"3-1.4", 0, 0, "/003/017"},  // number unknown: any will do
                {"3-1.4", 17, 0, "/003/017"},
                {"3-1.4", 16, ENODEV, ""},  // re-enumerated since the scan: another device
                {"2-1", 0, EAGAIN, ""},
                {"2-1", 4, EAGAIN, ""},  // no number to compare yet: wait as for any device
                {"2-2", 0, EAGAIN, ""},
                {"9-9", 0, ENOENT, ""},
                {"../3-1.4", 0, ENOENT, ""},
                {"", 0, ENOENT, ""},
            };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.deviceNumber));
        // Presetting the node shows that every failure clears it to empty rather than leaving old
        // contents.
        std::string node = "stale";
        EXPECT_EQ(UsbfsNodeOf(Sys(), c.name, c.deviceNumber, Dev(), node), c.err);
        EXPECT_EQ(node, c.err == 0 ? Dev() + c.node : "");
    }
}

TEST_F(UsbfsFixture, OpenFailsCleanlyForMissingAndForeignDevices) {
    LibusbOptions options;
    options.sysfsRoot = Sys();
    options.usbfsRoot = Dev();
    LibusbBackend backend(options, m_clock);
    // Cases that need no hardware still need a working libusb context, so they are skipped rather
    // than failed where it cannot start.
    if (!backend.Ok()) {
        GTEST_SKIP() << "libusb cannot initialise here";
    }
    Device("1-2", "1", "5");  // its node never appears
    Device("1-3", "1", "6");  // its node is no usbfs device
    // For 1-3, a plain file of zero bytes stands where the usbfs node would be. Opening it fails
    // with EIO and no waiting.
    m_dir.Write("dev/001/006", std::string(18, '\0'));
    // The count is taken after the fixture's files are written, so only descriptors the Open calls
    // leave behind would change it.
    const int fdsBefore = OpenFds();

    // The path is what Windows would open; this backend goes by the identity alone.
    constexpr const char* kPath = "\\\\?\\USB#VID_3A17&PID_5A21#1-3#{guid}";
    struct Case {
        const char* name;
        UsbDeviceId id;
        int err;
        size_t sleeps;  // 2000 ms in 100 ms steps: at most 20 pauses
    };
    // UsbDeviceId is given as bus, port chain and the device number discovery saw. "node waited
    // for" has a sysfs entry for 1-2 but no node, so Open waits its full 20 pauses and then
    // reports ENOENT. For "stale device number", sysfs says 6 while discovery saw 9.
    const Case cases[] = {
        {"no such device", {199, "9.9.9"}, ENOENT, 0},
        {"no port known", {0, "", 6}, ENOENT, 0},
        {"node waited for", {1, "2", 5}, ENOENT, 20},
        {"not usbfs", {1, "3", 6}, EIO, 0},
        {"not usbfs, number unknown", {1, "3", 0}, EIO, 0},
        // Another device took the port since the scan: refused before its node is touched.
        {"stale device number", {1, "3", 9}, ENODEV, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock and backend, so sleep counts and open-device counts start
        // from zero per case.
        FakeClock clock;
        LibusbBackend b(options, clock);
        // The preset 7 shows that a failed Open writes kInvalidUsbHandle back rather than leaving
        // the handle as it was.
        UsbHandle h = 7;
        EXPECT_EQ(b.Open(UsbDevice{kPath, c.id}, UsbPipeKind::Write, h), c.err);
        EXPECT_EQ(h, kInvalidUsbHandle);
        EXPECT_EQ(clock.Sleeps().size(), c.sleeps);
        EXPECT_EQ(b.OpenDeviceCount(), 0u);
    }
    EXPECT_EQ(OpenFds(), fdsBefore);  // no descriptor left behind

    uint8_t buf[4];
    // A preset 5 checks that a failed read reports zero bytes, not a stale count.
    size_t n = 5;
    EXPECT_EQ(backend.Read(123, buf, sizeof buf, n), EBADF);
    EXPECT_EQ(n, 0u);
    // Closing an unknown handle and releasing a device that was never opened have no result to
    // check; they only need to return.
    backend.Close(123);
    backend.Release(UsbDevice{kPath, {1, "2"}});
}

// --- open retry --------------------------------------------------------------------------

TEST(RetryWhileSettingUp, WaitsForNodeAndPermissionsButNotForOtherErrors) {
    struct Case {
        const char* name;
        int transient;   // answered before `finally`
        int transients;  // how many times
        int finally;
        int result;
        size_t sleeps;
    };
    // 2000 ms in 100 ms steps: at most 20 pauses.
    constexpr Case kCases[] = {
        {"opens at once", EACCES, 0, 0, 0, 0},
        {"udev was a little late", EACCES, 3, 0, 0, 3},
        {"node appeared a little late", EAGAIN, 2, 0, 0, 2},
        {"the device left meanwhile", EACCES, 2, ENOENT, ENOENT, 2},
        {"not a setting-up error: no waiting", EACCES, 0, ENODEV, ENODEV, 0},
        {"never allowed: give up after about 2 s", EACCES, 1000, 0, EACCES, 20},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        int calls = 0;
        // EACCES and EAGAIN are waited out in 100 ms pauses, up to a budget of 2000 ms. Any other
        // result, success included, is returned at once. Traced example: "udev was a little late"
        // answers EACCES three times and then 0, giving three sleeps. "the device left meanwhile"
        // stops at ENOENT after two sleeps. "never allowed" gives up with EACCES after 20 pauses.
        int r = RetryWhileSettingUp(
            clock, 2000, 100, [&] { return calls++ < c.transients ? c.transient : c.finally; });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(clock.Sleeps().size(), c.sleeps);
    }
}

}  // namespace
}  // namespace prov

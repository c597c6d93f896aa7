/*
 * Checks two path helpers. SysfsNameFromDevicePath takes the third '#'-separated field of a device
 * path, passes a bare sysfs name through unchanged, and yields an empty string when that field is
 * absent or empty. ParseSysfsName splits a name into a bus number and a port chain. It rejects
 * interface names, empty parts, doubled or trailing dots, a relative prefix and a four-digit port.
 */
#include <gtest/gtest.h>

#include "platform/usb/device_path.h"

namespace prov {
namespace {

TEST(SysfsNameFromDevicePath, TakesTheThirdField) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Paths as the device search builds them, and the shapes that must not be misread.
    constexpr Case kCases[] = {
        {"\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "1-3.2"},
        {"\\\\?\\USB#VID_3A17&PID_5A21#2-1", "2-1"},
        {"1-4.4.1", "1-4.4.1"},  // a bare sysfs name passes through
        {"\\\\?\\USB#VID_3A17&PID_5A21", ""},
        {"\\\\?\\USB#VID_3A17&PID_5A21##{x}", ""},
        {"", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(SysfsNameFromDevicePath(c.path), c.name) << c.path;
    }
}

TEST(ParseSysfsName, AcceptsOnlyDeviceNames) {
    struct Case {
        const char* name;
        bool ok;
        int bus;
        const char* ports;
    };
    constexpr Case kCases[] = {
        {"1-3.2", true, 1, "3.2"}, {"12-1", true, 12, "1"}, {"usb1", false, 0, ""},
        {"1-3:1.0", false, 0, ""}, {"1-", false, 0, ""},    {"-3", false, 0, ""},
        {"1-3..2", false, 0, ""},  {"1-3.", false, 0, ""},  {"../1-3", false, 0, ""},
        {"1-1234", false, 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Bus and ports start at sentinel values, so a passing case proves the parser wrote both.
        // Rejected names only have their return value checked, so what a failed parse leaves in
        // them is not pinned.
        int bus = -1;
        std::string ports = "unset";
        EXPECT_EQ(ParseSysfsName(c.name, bus, ports), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(bus, c.bus);
            EXPECT_EQ(ports, c.ports);
        }
    }
}

}  // namespace
}  // namespace prov

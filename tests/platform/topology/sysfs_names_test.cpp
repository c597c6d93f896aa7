/*
 * Tests the pure helpers that turn sysfs USB names and attribute texts into values. They parse and
 * format device names, derive location strings and child names, and read hex and decimal
 * attributes. They also extract bcdUSB from a descriptor blob, name root hubs by link speed and
 * map open names back to sysfs names. The last test covers DeviceTree, which builds parent, child
 * and sibling links from a flat listing of names and keeps node ids across rebuilds. Cases are
 * table-driven or direct calls, with no filesystem.
 */
#include "platform/topology/sysfs_names.h"

#include <string_view>

#include <gtest/gtest.h>

namespace prov {
namespace {

// Names as the kernel's USB core forms them (usb<bus>, <bus>-<port>[.<port>]...), plus
// the junk a damaged or hostile tree could hold.
struct NameCase {
    // The name as sysfs would list it.
    std::string_view text;
    bool valid;
    // Bus number expected from parsing; not checked when the name is invalid.
    int bus;
    // Expected location: the name without the usb prefix and with dots turned into dashes, for
    // example 2-3.2 gives 2-3-2. It is empty when the name is rejected.
    std::string_view location;
};
// Valid names must round-trip through FormatSysfsName, so each valid text is canonical. That means
// no leading zeros, ports from 1 to 255, a bus from 1, and at most seven port levels.
constexpr NameCase kNames[] = {
    {"usb1", true, 1, "1"},
    {"usb12", true, 12, "12"},
    {"1-4", true, 1, "1-4"},
    {"2-3.2", true, 2, "2-3-2"},
    {"3-1.2.3.4.5.6.7", true, 3, "3-1-2-3-4-5-6-7"},
    {"3-1.2.3.4.5.6.7.1", false, 0, ""},  // deeper than the USB tier limit
    {"1-3:1.0", false, 0, ""},            // an interface, not a device
    {"usb0", false, 0, ""},
    {"usb01", false, 0, ""},
    {"1-0", false, 0, ""},
    {"1-256", false, 0, ""},
    {"1000-1", false, 0, ""},
    {"1-3.", false, 0, ""},
    {"1-.3", false, 0, ""},
    {"-1", false, 0, ""},
    {"usb", false, 0, ""},
    {"..", false, 0, ""},
    {"1-3/../..", false, 0, ""},
    {"99999999999999999999-1", false, 0, ""},
    {"", false, 0, ""},
};

TEST(SysfsNames, ParseFormatAndLocation) {
    for (const auto& c : kNames) {
        SCOPED_TRACE(std::string(c.text));
        auto parsed = ParseSysfsName(c.text);
        // ASSERT stops the test before parsed is dereferenced when validity is unexpected.
        ASSERT_EQ(parsed.has_value(), c.valid);
        EXPECT_EQ(LocationOfSysfsName(c.text), c.location);
        if (c.valid) {
            EXPECT_EQ(parsed->bus, c.bus);
            // Formatting a parsed name gives back the exact text, so parsing loses nothing.
            EXPECT_EQ(FormatSysfsName(*parsed), c.text);
        }
    }
}

TEST(SysfsNames, ChildNames) {
    EXPECT_EQ(ChildSysfsName("usb1", 3), "1-3");
    EXPECT_EQ(ChildSysfsName("1-3", 2), "1-3.2");
    // Port 0 or 256, a parent that does not parse, and a parent already seven ports deep each give
    // an empty name.
    EXPECT_EQ(ChildSysfsName("1-3", 0), "");
    EXPECT_EQ(ChildSysfsName("1-3", 256), "");
    EXPECT_EQ(ChildSysfsName("bogus", 1), "");
    EXPECT_EQ(ChildSysfsName("3-1.2.3.4.5.6.7", 1), "");
}

// Attribute texts as sysfs writes them ("3a17\n"), and junk.
struct AttrCase {
    std::string_view text;
    // 16 routes to ParseHexAttribute; any other value routes to ParseDecAttribute.
    int base;
    // Inclusive upper bound; larger values are rejected, not truncated.
    uint32_t max;
    int64_t expected;  // -1: rejected
};
// Surrounding whitespace and a trailing newline are accepted. Prefixes, signs, inner spaces, empty
// text and overlong digit strings are rejected. The last case gives an explicit length so the
// bytes after the NUL stay in the view and must cause a rejection.
constexpr AttrCase kAttributes[] = {
    {"3a17\n", 16, 0xFFFF, 0x3A17},
    {"3A17", 16, 0xFFFF, 0x3A17},
    {" 09 \n", 16, 0xFF, 9},
    {"10000\n", 16, 0xFFFF, -1},  // above the field's range
    {"ffffffffffffffffffff", 16, 0xFFFF, -1},
    {"zz\n", 16, 0xFF, -1},
    {"0x12", 16, 0xFF, -1},
    {"-1", 10, 255, -1},
    {"", 10, 255, -1},
    {"\n", 10, 255, -1},
    {"4\n", 10, 255, 4},
    {"255", 10, 255, 255},
    {"256", 10, 255, -1},
    {"1 2", 10, 255, -1},
    {std::string_view("4\0junk", 6), 10, 255, -1},
};

TEST(SysfsNames, AttributeParsing) {
    for (const auto& c : kAttributes) {
        SCOPED_TRACE(std::string(c.text));
        auto value =
            c.base == 16 ? ParseHexAttribute(c.text, c.max) : ParseDecAttribute(c.text, c.max);
        // Maps a rejected parse to -1 so both outcomes compare in one expectation.
        EXPECT_EQ(value ? static_cast<int64_t>(*value) : -1, c.expected);
    }
}

TEST(SysfsNames, BcdUsbFromDescriptors) {
    std::string descriptor(
        "\x12\x01\x01\x02\x00\x00\x00\x40\x17\x3a\x21\x5a\x00\x01\x01\x02\x03\x01", 18);
    EXPECT_EQ(BcdUsbFromDescriptors(descriptor), 0x0201);
    // A configuration descriptor following the device descriptor is ignored.
    EXPECT_EQ(BcdUsbFromDescriptors(descriptor + std::string("\x09\x02\x20\x00", 4)), 0x0201);
    // One byte short of a full 18-byte device descriptor fails.
    EXPECT_FALSE(BcdUsbFromDescriptors(descriptor.substr(0, 17)));
    EXPECT_FALSE(BcdUsbFromDescriptors(""));
    std::string notDevice = descriptor;
    notDevice[1] = 2;
    // Changing the second byte, the descriptor type, means the blob no longer starts with a device
    // descriptor.
    EXPECT_FALSE(BcdUsbFromDescriptors(notDevice));
}

// The speed in Mbit/s selects the name. 12 and 1.5 give the plain root hub name, 480 the 20 form,
// and 5000 and 20000 the 30 form. Unlisted values such as 481 give no name.
TEST(SysfsNames, RootHubNamesFromSpeed) {
    EXPECT_EQ(RootHubNameFromSpeed("12\n", "usb3"), "USB#ROOT_HUB#usb3");
    EXPECT_EQ(RootHubNameFromSpeed("1.5", "usb3"), "USB#ROOT_HUB#usb3");
    EXPECT_EQ(RootHubNameFromSpeed("480\n", "usb1"), "USB#ROOT_HUB20#usb1");
    EXPECT_EQ(RootHubNameFromSpeed("5000\n", "usb2"), "USB#ROOT_HUB30#usb2");
    EXPECT_EQ(RootHubNameFromSpeed("20000", "usb2"), "USB#ROOT_HUB30#usb2");
    EXPECT_FALSE(RootHubNameFromSpeed("fast", "usb2"));
    EXPECT_FALSE(RootHubNameFromSpeed("", "usb2"));
    EXPECT_FALSE(RootHubNameFromSpeed("481", "usb2"));
}

TEST(SysfsNames, OpenNamesNeverLeaveTheDeviceDirectory) {
    // HCD indices count from zero, so HCD0 is usb1 and HCD9 is usb10.
    EXPECT_EQ(DeviceNameFromOpenName("\\\\.\\HCD0"), "usb1");
    EXPECT_EQ(DeviceNameFromOpenName("\\\\.\\HCD9"), "usb10");
    EXPECT_EQ(DeviceNameFromOpenName("\\\\.\\USB#ROOT_HUB20#usb1"), "usb1");
    // Only the text after the last # is kept, and it must be a valid sysfs name.
    EXPECT_EQ(DeviceNameFromOpenName("\\\\.\\USB#VID_05E3&PID_0608#1-3"), "1-3");
    EXPECT_EQ(DeviceNameFromOpenName("usb4"), "usb4");
    EXPECT_FALSE(DeviceNameFromOpenName("\\\\.\\HCD"));
    EXPECT_FALSE(DeviceNameFromOpenName("\\\\.\\HCDx"));
    // Text that is not a valid name, including relative or absolute paths, yields nothing.
    EXPECT_FALSE(DeviceNameFromOpenName("\\\\.\\USB#../../etc"));
    EXPECT_FALSE(DeviceNameFromOpenName("../usb1"));
    EXPECT_FALSE(DeviceNameFromOpenName("/etc/passwd"));
}

TEST(DeviceTree, PreOrderLinksInPortOrderAndStableIds) {
    DeviceTree tree;
    // Listing order as readdir may give it; orphans and junk left out.
    tree.Rebuild({"1-3.2", "usb2", "1-10", "1-3", "usb1", "1-3.1", "2-1", "5-1.1", "1-3:1.0"});
    auto name = [&](DevNode n) { return tree.Name(n).value_or("?"); };
    DevNode n = 0, m = 0;
    ASSERT_TRUE(tree.Child(tree.Root(), n));
    EXPECT_EQ(name(n), "usb1");
    ASSERT_TRUE(tree.Child(n, m));
    EXPECT_EQ(name(m), "1-3");
    DevNode hub = m;
    // Children come in numeric port order whatever the listing order.
    ASSERT_TRUE(tree.Child(hub, m));
    EXPECT_EQ(name(m), "1-3.1");
    ASSERT_TRUE(tree.Sibling(m, m));
    EXPECT_EQ(name(m), "1-3.2");
    EXPECT_FALSE(tree.Sibling(m, m));
    ASSERT_TRUE(tree.Parent(m, m));
    EXPECT_EQ(m, hub);
    ASSERT_TRUE(tree.Sibling(hub, m));
    EXPECT_EQ(name(m), "1-10");  // numeric port order, not text order
    ASSERT_TRUE(tree.Sibling(n, n));
    EXPECT_EQ(name(n), "usb2");
    EXPECT_FALSE(tree.Sibling(n, n));
    // The root is a node with no name and no parent.
    EXPECT_FALSE(tree.Name(tree.Root()));
    EXPECT_FALSE(tree.Parent(tree.Root(), n));

    // A device that goes and comes back keeps its id; a gone device has no links.
    DevNode before = hub;
    // Rebuilding without 1-3 leaves its old id resolving to nothing.
    tree.Rebuild({"usb1"});
    EXPECT_FALSE(tree.Name(before));
    EXPECT_FALSE(tree.Child(before, m));
    tree.Rebuild({"usb1", "1-3"});
    ASSERT_TRUE(tree.Child(tree.Root(), n));
    ASSERT_TRUE(tree.Child(n, m));
    // Ids stay with their names across rebuilds, so an id kept by a caller finds the device again
    // once it is back.
    EXPECT_EQ(m, before);
}

}  // namespace
}  // namespace prov

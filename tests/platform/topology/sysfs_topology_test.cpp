/*
 * Tests SysfsTopology against fake sysfs trees that SysfsFixture writes into a temporary
 * directory. The default tree has controllers usb1 and usb3 and three devices on usb1, one of them
 * a hub with a device behind it. Tests open handles by sysfs or host-style names, then check
 * controller listing, root hub naming, per-port queries, the device node tree, and errno results
 * for damaged attributes or links. Tests that change files build a fresh SysfsTopology afterwards.
 */
#include "platform/topology/sysfs_topology.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/topology/sysfs_fixture.h"

namespace prov {
namespace {

class SysfsTopologyTest : public ::testing::Test {
protected:
    // Opens a name that must succeed, tagging any failure with the name. The handle is returned
    // either way so the test keeps going.
    TopologyHandle OpenOk(const std::string& name) {
        TopologyHandle handle = kInvalidTopologyHandle;
        EXPECT_EQ(m_topology.Open(name, handle), 0) << name;
        return handle;
    }

    // 1-2 gets an empty bConfigurationValue, usb3 a 12 Mbit/s speed so its root hub name differs,
    // and port 1-4 is left empty.
    test::SysfsFixture m_sysfs{R"(
usb1 ports=4
usb3 ports=2 speed=12
1-1 vid=3a17 pid=5a21 bcd=0201
1-2 config=
1-3 hub ports=2
1-3.2 vid=3a17 pid=5a21
)"};
    // Declared after m_sysfs, so the tree is written before this member is constructed on it.
    SysfsTopology m_topology{m_sysfs.Root()};
};

TEST_F(SysfsTopologyTest, ControllersAreIndexedByBusNumber) {
    std::vector<std::string> paths;
    ASSERT_EQ(m_topology.ListControllers(paths), 0);
    auto real = [&](const char* hub) {
        return std::filesystem::canonical(m_sysfs.DevicesDir() + "/" + hub).string();
    };
    // Entries are indexed by bus number minus one, so the missing bus 2 leaves an empty string;
    // present entries are resolved real paths.
    EXPECT_EQ(paths, (std::vector<std::string>{real("usb1"), "", real("usb3")}));

    // Without a devices directory the listing fails with ENOENT and clears the output.
    SysfsTopology missing(m_sysfs.Root() + "/nowhere");
    EXPECT_EQ(missing.ListControllers(paths), ENOENT);
    EXPECT_TRUE(paths.empty());
}

TEST_F(SysfsTopologyTest, RootHubNamesAndPortCounts) {
    TopologyHandle usb1 = OpenOk("usb1");
    EXPECT_EQ(m_topology.GetRootHubName(usb1), "USB#ROOT_HUB20#usb1");
    // HCD2 is the third slot, which is usb3.
    TopologyHandle usb3 = OpenOk("\\\\.\\HCD2");
    EXPECT_EQ(m_topology.GetRootHubName(usb3), "USB#ROOT_HUB#usb3");
    int ports = -1;
    EXPECT_EQ(m_topology.GetHubPortCount(usb3, ports), 0);
    EXPECT_EQ(ports, 2);
    m_topology.Close(usb3);
    // After Close the handle is rejected with EBADF.
    EXPECT_EQ(m_topology.GetHubPortCount(usb3, ports), EBADF);

    TopologyHandle handle = kInvalidTopologyHandle;
    // HCD1 would be usb2, which this tree lacks. The failed open leaves the handle invalid.
    EXPECT_EQ(m_topology.Open("\\\\.\\HCD1", handle), ENOENT);
    EXPECT_EQ(handle, kInvalidTopologyHandle);
    // A name that climbs out of the devices directory is refused as if it did not exist.
    EXPECT_EQ(m_topology.Open("\\\\.\\USB#../../../etc", handle), ENOENT);
}

TEST_F(SysfsTopologyTest, PortInformation) {
    // Port n of a hub maps to its child sysfs name; for example, port 3 of usb1 is 1-3.
    TopologyHandle usb1 = OpenOk("\\\\.\\USB#ROOT_HUB20#usb1");
    PortConnectionInfo info;
    ASSERT_EQ(m_topology.GetPortConnectionInfo(usb1, 1, info), 0);
    EXPECT_EQ(info.connectionStatus, kDeviceConnected);
    EXPECT_EQ(info.currentConfigurationValue, 1);
    EXPECT_FALSE(info.deviceIsHub);
    EXPECT_EQ(info.vendorId, 0x3A17);
    EXPECT_EQ(info.productId, 0x5A21);
    EXPECT_EQ(info.bcdUsb, 0x0201);
    EXPECT_EQ(m_topology.GetPortDriverKey(usb1, 1), "1-1");
    // A non-hub port has no hub name.
    EXPECT_FALSE(m_topology.GetPortHubName(usb1, 1));

    ASSERT_EQ(m_topology.GetPortConnectionInfo(usb1, 2, info), 0);  // empty bConfigurationValue
    EXPECT_EQ(info.connectionStatus, kDeviceConnected);
    // An empty configuration file reads as configuration 0. A missing file fails, as the junk test
    // below shows.
    EXPECT_EQ(info.currentConfigurationValue, 0);

    ASSERT_EQ(m_topology.GetPortConnectionInfo(usb1, 3, info), 0);
    EXPECT_TRUE(info.deviceIsHub);
    // The hub name is built from the hub's ids and sysfs name, in the same form Open accepts.
    EXPECT_EQ(m_topology.GetPortHubName(usb1, 3), "USB#VID_05E3&PID_0608#1-3");

    ASSERT_EQ(m_topology.GetPortConnectionInfo(usb1, 4, info), 0);
    EXPECT_EQ(info.connectionStatus, kNoDeviceConnected);
    // An empty port is not an error: the status says no device, and there is no driver key.
    EXPECT_FALSE(m_topology.GetPortDriverKey(usb1, 4));

    TopologyHandle hub = OpenOk("\\\\.\\USB#VID_05E3&PID_0608#1-3");
    EXPECT_EQ(m_topology.GetPortDriverKey(hub, 2), "1-3.2");
}

// Damaged attributes make the port's query fail; nothing else is affected.
TEST_F(SysfsTopologyTest, JunkAttributesFailThePortQuery) {
    struct Damage {
        const char* attribute;
        std::string bytes;  // empty: attribute removed
    };
    // Each entry damages one attribute of 1-1 with text that fails to parse, a value out of range,
    // a truncated descriptor or a missing file.
    const Damage kDamage[] = {
        {"idVendor", "not hex\n"},
        {"idProduct", "123456789\n"},
        {"bConfigurationValue", "99999999999999999999\n"},
        {"bConfigurationValue", ""},
        {"bDeviceClass", "\xff\xfe\n"},
        {"descriptors", std::string("\x12\x01\x00", 3)},
        {"descriptors", ""},
    };
    for (const auto& d : kDamage) {
        SCOPED_TRACE(std::string(d.attribute) + "=" + d.bytes);
        // A fresh tree per case keeps earlier damage from carrying over.
        test::SysfsFixture sysfs("usb1\n1-1\n");
        if (d.bytes.empty()) {
            sysfs.Remove("1-1", d.attribute);
        } else {
            sysfs.Set("1-1", d.attribute, d.bytes);
        }
        SysfsTopology topology(sysfs.Root());
        TopologyHandle handle = kInvalidTopologyHandle;
        ASSERT_EQ(topology.Open("usb1", handle), 0);
        PortConnectionInfo info;
        // Only a nonzero result is required; the exact errno is not pinned.
        EXPECT_NE(topology.GetPortConnectionInfo(handle, 1, info), 0);
    }
}

TEST_F(SysfsTopologyTest, EnormousAttributeIsReadOnlyInPart) {
    // A mebibyte of digits. The read is bounded, so the value is rejected as invalid rather than
    // parsed in full.
    m_sysfs.Set("usb1", "maxchild", std::string(1 << 20, '7'));
    TopologyHandle usb1 = OpenOk("usb1");
    int ports = -1;
    EXPECT_EQ(m_topology.GetHubPortCount(usb1, ports), EINVAL);
    // The output is left untouched on failure.
    EXPECT_EQ(ports, -1);
}

TEST_F(SysfsTopologyTest, SymlinkLoopFailsThePortNotTheHub) {
    // 1-4 becomes a symlink to itself, so resolving it fails with ELOOP.
    std::filesystem::create_symlink("1-4", m_sysfs.DevicesDir() + "/1-4");
    TopologyHandle usb1 = OpenOk("usb1");
    PortConnectionInfo info;
    EXPECT_EQ(m_topology.GetPortConnectionInfo(usb1, 4, info), ELOOP);
    EXPECT_FALSE(m_topology.GetPortDriverKey(usb1, 4));
    // Other ports and the device tree still work.
    EXPECT_EQ(m_topology.GetPortConnectionInfo(usb1, 1, info), 0);
    DevNode root = 0;
    EXPECT_TRUE(m_topology.LocateRootNode(root));
}

TEST_F(SysfsTopologyTest, DeviceTreeHasDriverKeysAndInstanceIds) {
    DevNode node = 0;
    ASSERT_TRUE(m_topology.LocateRootNode(node));
    // The tree's root node has no driver key.
    EXPECT_FALSE(m_topology.GetNodeDriverKey(node));
    std::vector<std::string> keys;
    std::vector<std::string> ids;
    // Pre-order over the whole tree.
    while (true) {
        DevNode next = 0;
        if (m_topology.GetChild(node, next) || m_topology.GetSibling(node, next)) {
            node = next;
        } else {
            bool found = false;
            while (m_topology.GetParent(node, node)) {
                if (m_topology.GetSibling(node, next)) {
                    node = next;
                    found = true;
                    break;
                }
            }
            if (!found) {
                break;
            }
        }
        keys.push_back(m_topology.GetNodeDriverKey(node).value_or("?"));
        ids.push_back(m_topology.GetNodeInstanceId(node).value_or("?"));
    }
    // Devices appear in pre-order with ports in numeric order, and each controller's subtree comes
    // before the next controller.
    EXPECT_EQ(keys, (std::vector<std::string>{"usb1", "1-1", "1-2", "1-3", "1-3.2", "usb3"}));
    // The instance id joins the device's ids with its sysfs name.
    EXPECT_EQ(ids[1], "USB\\VID_3A17&PID_5A21\\1-1");
    EXPECT_EQ(ids[4], "USB\\VID_3A17&PID_5A21\\1-3.2");
}

TEST_F(SysfsTopologyTest, DeviceNumberIsTheKernelsDevnum) {
    struct Case {
        const char* devnum;  // nullptr: no attribute
        std::optional<uint32_t> number;
    };
    // A devnum of 0, non-numeric or empty text, and a missing file all give no number.
    const Case cases[] = {{"7\n", 7u},           {"127\n", 127u},
                          {"0\n", std::nullopt}, {"x7\n", std::nullopt},
                          {"\n", std::nullopt},  {nullptr, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devnum != nullptr ? c.devnum : "(none)");
        if (c.devnum != nullptr) {
            m_sysfs.Set("1-1", "devnum", c.devnum);
        } else {
            m_sysfs.Remove("1-1", "devnum");
        }
        // A new topology per case, so each reads the tree as just changed.
        SysfsTopology topology(m_sysfs.Root());
        DevNode root = 0;
        DevNode usb1 = 0;
        DevNode device = 0;
        ASSERT_TRUE(topology.LocateRootNode(root));
        ASSERT_TRUE(topology.GetChild(root, usb1));
        ASSERT_TRUE(topology.GetChild(usb1, device));
        ASSERT_EQ(topology.GetNodeDriverKey(device), "1-1");
        EXPECT_EQ(topology.GetNodeDeviceNumber(device), c.number);
    }
}

}  // namespace
}  // namespace prov

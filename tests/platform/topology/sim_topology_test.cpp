/*
 * Tests the simulated USB topology: devices are plugged at sysfs-style port paths under
 * controllers, then read back through the same open, port-query and device-node calls a
 * sysfs-backed topology answers. Each test builds its own SimTopology and adds controllers with
 * AddController before plugging anything. The tests check path validation, cascading unplug,
 * injected faults and per-plug device numbers. The Hub and Loader helpers supply device records
 * with fixed ids.
 */
#include "platform/topology/sim_topology.h"

#include <cerrno>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace prov {
namespace {

// Builds a hub record with the given port count. A non-empty name must be unique among plugged
// hubs, as the HUB-A case below shows.
SimUsbDevice Hub(int ports, std::string name = {}) {
    SimUsbDevice hub;
    hub.vendorId = 0x05E3;
    hub.productId = 0x0608;
    hub.isHub = true;
    hub.portCount = ports;
    hub.hubName = std::move(name);
    return hub;
}

// A plain non-hub device. Its ids reappear in the instance id checked in AnswersLikeSysfs.
SimUsbDevice Loader() {
    SimUsbDevice device;
    device.vendorId = 0x3A17;
    device.productId = 0x5A21;
    return device;
}

TEST(SimTopology, PlugFollowsTheTreeItDescribes) {
    SimTopology sim;
    sim.AddController(1, 4);
    // A plug needs its parent to exist: a controller for a root port, or a hub plugged earlier
    // whose port range covers the number. So hubs go in before what hangs on them.
    EXPECT_TRUE(sim.Plug("1-3", Hub(2)));
    EXPECT_TRUE(sim.Plug("1-3.2", Loader()));
    EXPECT_FALSE(sim.Plug("1-3.2", Loader()));    // port taken
    EXPECT_FALSE(sim.Plug("1-3.3", Loader()));    // beyond the hub's ports
    EXPECT_FALSE(sim.Plug("1-1.1", Loader()));    // no hub on 1-1
    EXPECT_FALSE(sim.Plug("1-3.2.1", Loader()));  // 1-3.2 is no hub
    EXPECT_FALSE(sim.Plug("2-1", Loader()));      // no controller 2
    // A port written with a leading zero is rejected, as is a name not in the bus-port form.
    EXPECT_FALSE(sim.Plug("1-03", Loader()));
    EXPECT_FALSE(sim.Plug("usb2", Loader()));
    EXPECT_TRUE(sim.Plug("1-1", Hub(4, "HUB-A")));
    EXPECT_FALSE(sim.Plug("1-2", Hub(4, "HUB-A")));  // one symbolic name, one hub
    // Lists plugged devices but not controllers. None of the rejected plugs above added anything.
    EXPECT_EQ(sim.DeviceNames(), (std::vector<std::string>{"1-1", "1-3", "1-3.2"}));

    EXPECT_TRUE(sim.Unplug("1-3"));  // takes what hangs below with it
    // 1-3.2 went with its hub, so unplugging it again fails.
    EXPECT_FALSE(sim.Unplug("1-3.2"));
    EXPECT_EQ(sim.DeviceNames(), (std::vector<std::string>{"1-1"}));
}

TEST(SimTopology, AnswersLikeSysfs) {
    SimTopology sim;
    sim.AddController(1, 4);
    sim.AddController(2, 2, 1);
    ASSERT_TRUE(sim.Plug("1-3", Hub(2)));
    SimUsbDevice odd = Loader();
    // A distinct bcdUSB value, so the port query below shows the device's own value is passed
    // through.
    odd.bcdUsb = 0x0201;
    ASSERT_TRUE(sim.Plug("1-3.2", odd));

    std::vector<std::string> paths;
    ASSERT_EQ(sim.ListControllers(paths), 0);
    // Controllers are listed by their usbN names, one per AddController call.
    EXPECT_EQ(paths, (std::vector<std::string>{"usb1", "usb2"}));

    TopologyHandle usb2 = kInvalidTopologyHandle;
    // HCD indices count from zero, so HCD1 opens bus 2.
    ASSERT_EQ(sim.Open("\\\\.\\HCD1", usb2), 0);
    EXPECT_EQ(sim.GetRootHubName(usb2), "USB#ROOT_HUB#usb2");

    TopologyHandle hub = kInvalidTopologyHandle;
    // A hub opens by a name ending in its sysfs path, with the ids set by Hub.
    ASSERT_EQ(sim.Open("\\\\.\\USB#VID_05E3&PID_0608#1-3", hub), 0);
    int ports = 0;
    ASSERT_EQ(sim.GetHubPortCount(hub, ports), 0);
    EXPECT_EQ(ports, 2);
    // The simulation counts port-count requests per hub, so tests can check how often a caller
    // asked.
    EXPECT_EQ(sim.PortCountRequests("1-3"), 1);
    PortConnectionInfo info;
    ASSERT_EQ(sim.GetPortConnectionInfo(hub, 2, info), 0);
    EXPECT_EQ(info.connectionStatus, kDeviceConnected);
    EXPECT_EQ(info.bcdUsb, 0x0201);
    ASSERT_EQ(sim.GetPortConnectionInfo(hub, 1, info), 0);
    EXPECT_EQ(info.connectionStatus, kNoDeviceConnected);
    // The driver key of a connected port is the device's sysfs path.
    EXPECT_EQ(sim.GetPortDriverKey(hub, 2), "1-3.2");

    DevNode root = 0, usb1 = 0, node = 0;
    ASSERT_TRUE(sim.LocateRootNode(root));
    ASSERT_TRUE(sim.GetChild(root, usb1));
    // Walks root, usb1, hub 1-3, then 1-3.2 by first children only; each level here holds a single
    // device.
    ASSERT_TRUE(sim.GetChild(usb1, node));
    // GetChild may write into the same variable it reads from.
    ASSERT_TRUE(sim.GetChild(node, node));
    EXPECT_EQ(sim.GetNodeInstanceId(node), "USB\\VID_3A17&PID_5A21\\1-3.2");

    // The hub goes while open: its ports fail like an unplugged hub's.
    ASSERT_TRUE(sim.Unplug("1-3"));
    // The handle was opened before the unplug; queries through it now report ENODEV.
    EXPECT_EQ(sim.GetPortConnectionInfo(hub, 2, info), ENODEV);
}

// Faults are injected per call. The controller list fails with a chosen errno, and opens of a
// given name fail a set number of times with EIO before succeeding.
TEST(SimTopology, Faults) {
    SimTopology sim;
    sim.AddController(1, 4);
    sim.FailControllerList(EACCES);
    std::vector<std::string> paths{"stale"};
    EXPECT_EQ(sim.ListControllers(paths), EACCES);
    // A failed listing clears the output instead of leaving the old contents.
    EXPECT_TRUE(paths.empty());

    sim.FailOpens("usb1", 2);
    TopologyHandle handle = kInvalidTopologyHandle;
    EXPECT_EQ(sim.Open("usb1", handle), EIO);
    EXPECT_EQ(sim.Open("usb1", handle), EIO);
    // Failed opens leave the handle invalid.
    EXPECT_EQ(handle, kInvalidTopologyHandle);
    // The third open succeeds because only two failures were requested.
    EXPECT_EQ(sim.Open("usb1", handle), 0);
}

TEST(SimTopology, EveryPlugGetsANewDeviceNumber) {
    SimTopology sim;
    sim.AddController(1, 4);
    // Finds a node's device number by driver key, searching the whole tree. Returns nullopt when
    // there is no root or the key is absent.
    auto numberOf = [&](const std::string& name) -> std::optional<uint32_t> {
        DevNode node = 0;
        if (!sim.LocateRootNode(node)) {
            return std::nullopt;
        }
        // Pre-order walk to the node whose driver key is the name.
        std::vector<DevNode> todo{node};
        while (!todo.empty()) {
            DevNode n = todo.back();
            todo.pop_back();
            if (sim.GetNodeDriverKey(n) == name) {
                return sim.GetNodeDeviceNumber(n);
            }
            DevNode child = 0;
            // Siblings are pushed in order, so the stack pops them in reverse; order does not
            // matter for a lookup by key.
            for (bool more = sim.GetChild(n, child); more; more = sim.GetSibling(child, child)) {
                todo.push_back(child);
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(sim.Plug("1-1", Loader()));
    ASSERT_TRUE(sim.Plug("1-2", Loader()));
    auto first = numberOf("1-1");
    ASSERT_TRUE(first.has_value());
    // Two devices plugged at once get distinct numbers.
    EXPECT_NE(first, numberOf("1-2"));
    ASSERT_TRUE(sim.Unplug("1-1"));
    // Replugging the same port must not reuse the old number.
    ASSERT_TRUE(sim.Plug("1-1", Loader()));
    auto again = numberOf("1-1");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again, first) << "the same port, a new enumeration";
}

}  // namespace
}  // namespace prov

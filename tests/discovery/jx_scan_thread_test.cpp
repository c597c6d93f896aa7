// Walks of the simulated tree while another thread plugs and unplugs devices, as the
// station's simulated bench does from its scenario thread.
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/jx_scan.h"
#include "platform/topology/sim_topology.h"
#include "support/fake_clock.h"

namespace {

TEST(JXScanThreads, WalksStayConsistentWhileDevicesComeAndGo) {
    prov::SimTopology sim;
    sim.AddController(1, 4);
    prov::SimUsbDevice hub;
    hub.isHub = true;
    hub.portCount = 4;
    ASSERT_TRUE(sim.Plug("1-1", hub));
    prov::SimUsbDevice loader;
    loader.vendorId = 0x3A17;
    loader.productId = 0x5A21;
    // Never unplugged, so every walk must see it whatever the other thread is doing.
    ASSERT_TRUE(sim.Plug("1-2", loader));  // stays throughout

    std::atomic<bool> done{false};
    std::thread scenario([&] {
        for (int round = 0; round < 300; ++round) {
            // Cycles through the hub's ports 1 to 4, plugging one loader per round and removing it
            // at the end of the round.
            std::string name = "1-1." + std::to_string(round % 4 + 1);
            sim.Plug(name, loader);
            // Every seventh round the hub itself is replaced while a child may be attached.
            if (round % 7 == 0) {
                sim.Unplug("1-1");
                sim.Plug("1-1", hub);
            }
            sim.Unplug(name);
        }
        done = true;
    });

    const std::set<std::string> possible{"1-1-1", "1-1-2", "1-1-3", "1-1-4", "1-2"};
    prov::FakeClock clock;
    JXScan scan(0, nullptr, sim, clock);
    int walks = 0;
    // Keeps walking until the scenario ends, and for at least ten walks even if it ends first.
    while (!done || walks < 10) {
        int count = scan.Search(2);
        ++walks;
        bool sawStayingDevice = false;
        for (int i = 0; i < count; ++i) {
            UsbDeviceRecord record;
            ASSERT_EQ(scan.GetDevice(i, record), 1);
            // Only ports that can hold a loader may appear, so no record may be made from a
            // half-changed tree.
            EXPECT_TRUE(possible.count(record.location)) << record.location;
            sawStayingDevice |= record.location == "1-2";
        }
        EXPECT_TRUE(sawStayingDevice);
    }
    scenario.join();
    // Each round unplugs what it plugged, so only 1-2 is left once the thread has joined.
    EXPECT_EQ(scan.Search(2), 1);
}

}  // namespace

// The Windows topology walk over a recorded machine: a controller whose root hub has two
// hubs of eight ports, a loader on every port. The replay answers every request the way
// the system does (the hub driver's replies in their own layout, a name asked for its size
// first), and the walk must find the same sixteen locations as the Linux walk finds on the
// same tree; a device or hub pulled in the middle of the walk costs only what was pulled.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "discovery/jx_scan.h"
#include "platform/topology/sim_topology.h"
#include "support/fake_clock.h"
#include "support/text.h"
#include "tests/windows/recorded_usb_machine_win32.h"

namespace prov {
namespace {

using test::kRecordedHubPorts;
using test::kRecordedHubs;

// The same tree as the Linux walk sees it.
void BuildSimTree(SimTopology& sim) {
    sim.AddController(1, kRecordedHubs, 2);
    for (int h = 1; h <= kRecordedHubs; ++h) {
        SimUsbDevice hub;
        hub.vendorId = test::kRecordedHubVid;
        hub.productId = test::kRecordedHubPid;
        hub.isHub = true;
        hub.portCount = kRecordedHubPorts;
        ASSERT_TRUE(sim.Plug("1-" + std::to_string(h), hub));
        for (int p = 1; p <= kRecordedHubPorts; ++p) {
            SimUsbDevice loader;
            loader.vendorId = kLoaderVendorId;
            loader.productId = test::kRecordedLoaderPid;
            ASSERT_TRUE(sim.Plug(StrPrintf("1-%d.%d", h, p), loader));
        }
    }
}

std::vector<std::string> SearchLocations(TopologyBackend& topology, bool legacyWalk,
                                         std::vector<UsbDeviceRecord>* records = nullptr) {
    FakeClock clock;
    JXScan scan(0, nullptr, topology, clock);
    if (legacyWalk) {  // the "\\.\HCD<n>" walk
        OSVERSIONINFOW version;
        version.dwOSVersionInfoSize = sizeof version;
        version.dwMajorVersion = 5;
        version.dwMinorVersion = 0;
        scan.SetOsVersion(version);
    }
    scan.Search(2);
    std::vector<std::string> locations;
    for (const UsbDeviceRecord& device : scan.Devices()) {
        locations.push_back(device.location);
    }
    if (records != nullptr) {
        *records = scan.Devices();
    }
    std::sort(locations.begin(), locations.end());
    return locations;
}

TEST(SetupApiTopologyTest, SixteenLoadersBehindHubsGetTheLocationsOfTheLinuxWalk) {
    SimTopology sim;
    BuildSimTree(sim);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "controllers by HCD name" : "controllers from SetupAPI");
        std::vector<std::string> linux = SearchLocations(sim, legacy);
        ASSERT_EQ(linux.size(), 16u);
        auto recorded = test::MakeRecordedTopology();
        std::vector<UsbDeviceRecord> records;
        EXPECT_EQ(SearchLocations(recorded->Backend(), legacy, &records), linux);
        EXPECT_EQ(recorded->OpenFiles(), 0);
        EXPECT_EQ(recorded->OpenHandles(), 0u);
        // The path opens the device's USB interface; the number is the address its hub gave.
        std::set<uint32_t> numbers;
        for (const UsbDeviceRecord& record : records) {
            EXPECT_EQ(record.devicePath.rfind("\\\\?\\USB#VID_3A17&PID_5A21#6&", 0), 0u)
                << record.devicePath;
            numbers.insert(record.id.deviceNumber);
        }
        EXPECT_EQ(numbers.size(), 16u);
        EXPECT_EQ(numbers.count(0), 0u);
    }
}

TEST(SetupApiTopologyTest, DeviceOrHubPulledMidWalkCostsOnlyWhatWasPulled) {
    struct Row {
        const char* name;
        test::RecordedFaults faults;
        std::vector<std::string> lost;  // the Linux tree's devices that go missing
    };
    const Row rows[] = {
        {"loader pulled before its driver key comes", {2, 3, 0, 0, 0}, {"1-2.3"}},
        {"loader whose node already left", {0, 0, 2, 3, 0}, {"1-2.3"}},
        {"hub pulled before its ports are walked",
         {0, 0, 0, 0, 1},
         {"1-1.1", "1-1.2", "1-1.3", "1-1.4", "1-1.5", "1-1.6", "1-1.7", "1-1.8"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimTopology sim;
        BuildSimTree(sim);
        for (const std::string& name : row.lost) {
            ASSERT_TRUE(sim.Unplug(name));
        }
        std::vector<std::string> linux = SearchLocations(sim, false);

        auto recorded = test::MakeRecordedTopology(row.faults);
        std::vector<std::string> windows = SearchLocations(recorded->Backend(), false);
        EXPECT_EQ(windows.size(), 16u - row.lost.size());
        EXPECT_EQ(windows, linux);
        EXPECT_EQ(recorded->OpenFiles(), 0);
    }
}

}  // namespace
}  // namespace prov

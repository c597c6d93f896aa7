/*
 * Tests for JXScan, which walks USB host controllers, root hubs and hubs through a topology
 * backend and keeps the devices that pass its vendor, product and bcd checks. One fixture runs the
 * walk over a sysfs tree that can be edited between searches, with a recording log and a fake
 * clock that counts retry sleeps. The other cases use the in-memory SimTopology. Together they pin
 * the record order, the location and path formats, retries and caching across walks, and what
 * stays in place when controllers come, go or fail.
 */
#include "discovery/jx_scan.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/topology/sim_topology.h"
#include "platform/topology/sysfs_topology.h"
#include "support/fake_clock.h"
#include "support/recording_log.h"
#include "tests/platform/topology/sysfs_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// Id text in the fixture's tree format for a device that the search accepts as a loader.
constexpr const char* kLoader = "vid=3a17 pid=5a21";

// Copies the location of each record, keeping the scan's order, so a whole walk can be compared
// with ElementsAre.
std::vector<std::string> Locations(const std::vector<UsbDeviceRecord>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) {
        out.push_back(d.location);
    }
    return out;
}

// A scan object over a fixture sysfs tree, with a recording log and a fake clock.
class JXScanSysfsTest : public ::testing::Test {
protected:
    // The tree text has to be added before the scan is made, because the topology reads the
    // fixture root. walkAll is passed straight through; with 0, USB 1.x root hubs are skipped, as
    // UsbOneRootHubSkippedUnlessAllControllersWalked shows.
    void Build(const std::string& tree, int walkAll = 0) {
        m_sysfs.Add(tree);
        m_scan = std::make_unique<JXScan>(walkAll, &m_log, m_topology, m_clock);
    }
    // Mask 2 also admits loaders with an odd bcdUsb, as kClassCases shows.
    std::vector<std::string> SearchLocations() {
        m_scan->Search(2);
        return Locations(m_scan->Devices());
    }

    // Declared before m_topology, which is built from m_sysfs.Root(), so the fixture has to exist
    // first.
    prov::test::SysfsFixture m_sysfs;
    prov::SysfsTopology m_topology{m_sysfs.Root()};
    prov::RecordingLog m_log;
    prov::FakeClock m_clock;
    std::unique_ptr<JXScan> m_scan;
};

// The tree lists ports 3, 1, 4, 2, but the records come out in port order. The sysfs name becomes
// the last part of the instance id, and the device path is made from that id.
TEST_F(JXScanSysfsTest, RootHubPortsInOrder) {
    Build(std::string("usb1 ports=4\n") + "1-3 " + kLoader + "\n1-1 " + kLoader + "\n1-4 " +
          kLoader + "\n1-2 " + kLoader + "\n");
    EXPECT_EQ(m_scan->Search(2), 4);
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("1-1", "1-2", "1-3", "1-4"));
    UsbDeviceRecord record;
    // Index 2 is the third record in port order, which is 1-3.
    ASSERT_EQ(m_scan->GetDevice(2, record), 1);
    EXPECT_EQ(record.devicePath,
              "\\\\?\\USB#VID_3A17&PID_5A21#1-3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_EQ(record.instanceId, "USB\\VID_3A17&PID_5A21\\1-3");  // the path's source, kept
    EXPECT_EQ(record.highSpeedRoot, 1u);
    EXPECT_EQ(record.reserved, 0);
    EXPECT_NE(record.devInst, 0u);
    ASSERT_EQ(m_scan->Controllers().size(), 1u);
    EXPECT_EQ(m_scan->Controllers()[0].rootHubName, "USB#ROOT_HUB20#usb1");
    EXPECT_EQ(m_scan->Controllers()[0].portCount, 4);
    // A clean walk writes nothing to the log.
    EXPECT_TRUE(m_log.Lines().empty());
}

// The hub at 2-3 is walked when its port comes up, so its children 2-3.1 and 2-3.2 land between
// 2-1 and 2-4. The dot in a sysfs name becomes a dash in the location.
TEST_F(JXScanSysfsTest, HubIsWalkedDepthFirst) {
    Build(std::string("usb1 ports=1\nusb2 ports=4\n2-3 hub ports=2\n") + "2-4 " + kLoader +
          "\n2-3.2 " + kLoader + "\n2-3.1 " + kLoader + "\n2-1 " + kLoader + "\n");
    EXPECT_EQ(m_scan->Search(2), 4);
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("2-1", "2-3-1", "2-3-2", "2-4"));
    ASSERT_EQ(m_scan->Hubs().size(), 1u);
    EXPECT_EQ(m_scan->Hubs()[0].hubName, "USB#VID_05E3&PID_0608#2-3");
    EXPECT_EQ(m_scan->Hubs()[0].location, "2-3");
    EXPECT_EQ(m_scan->Hubs()[0].portCount, 2);
    EXPECT_EQ(m_scan->Hubs()[0].highSpeedRoot, 1);
    // Index 1 because usb1, which has no devices, still holds the first controller record.
    EXPECT_EQ(m_scan->Controllers()[1].locationPrefix, "2");
}

TEST_F(JXScanSysfsTest, EmptyAndUnconfiguredPortsYieldNothing) {
    // 1-2 is empty; 1-3 is an unconfigured device; 1-4 an unconfigured hub whose child
    // must not be visited.
    Build(std::string("usb1 ports=4\n") + "1-1 " + kLoader + "\n1-3 config= " + kLoader +
          "\n1-4 hub config=0\n1-4.1 " + kLoader + "\n");
    // Runs only the walk, without the filter that Search applies. Even so, nothing appears below
    // an empty port or an unconfigured device or hub, and the unconfigured hub gets no Hubs entry.
    m_scan->EnumerateHostControllers();
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("1-1"));
    EXPECT_TRUE(m_scan->Hubs().empty());
}

// speed=12 marks usb1 as a USB 1.x root hub. With walkAll 0 it still gets a controller record,
// with the plain root hub name, highSpeedRoot 0 and port count -1, but its port is not walked. A
// second scan with walkAll 1 finds both devices.
TEST_F(JXScanSysfsTest, UsbOneRootHubSkippedUnlessAllControllersWalked) {
    const std::string tree = std::string("usb1 ports=2 speed=12\nusb2 ports=2\n") + "1-1 " +
                             kLoader + "\n2-2 " + kLoader + "\n";
    Build(tree, 0);
    EXPECT_EQ(m_scan->Search(2), 1);
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("2-2"));
    ASSERT_EQ(m_scan->Controllers().size(), 2u);
    EXPECT_EQ(m_scan->Controllers()[0].locationPrefix, "1");
    EXPECT_EQ(m_scan->Controllers()[0].rootHubName, "USB#ROOT_HUB#usb1");
    EXPECT_EQ(m_scan->Controllers()[0].highSpeedRoot, 0);
    EXPECT_EQ(m_scan->Controllers()[0].portCount, -1);

    JXScan all(1, &m_log, m_topology, m_clock);
    EXPECT_EQ(all.Search(2), 2);
    EXPECT_THAT(Locations(all.Devices()), ElementsAre("1-1", "2-2"));
    EXPECT_EQ(all.Devices()[0].highSpeedRoot, 0u);
}

// With maxchild removed the hub cannot be opened. Each walk makes three attempts, each followed by
// one 1000 ms sleep and one log line. The hub stays in PrevHubs with port count -1, so the next
// walk tries it again.
TEST_F(JXScanSysfsTest, HubThatCannotBeOpenedIsRetriedThreeTimesPerWalk) {
    Build(std::string("usb1 ports=4\n1-2 hub\n1-2.1 ") + kLoader + "\n1-3 " + kLoader + "\n");
    m_sysfs.Remove("1-2", "maxchild");
    EXPECT_EQ(m_scan->Search(2), 1);
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("1-3"));
    EXPECT_THAT(m_clock.Sleeps(), ElementsAre(1000, 1000, 1000));
    EXPECT_THAT(m_log.Lines(), ElementsAre("Error:EnumerateHub-->CreateFile failed,err=0x2",
                                           "Error:EnumerateHub-->CreateFile failed,err=0x2",
                                           "Error:EnumerateHub-->CreateFile failed,err=0x2"));
    ASSERT_EQ(m_scan->PrevHubs().size(), 1u);
    EXPECT_EQ(m_scan->PrevHubs()[0].portCount, -1);

    // Next walk: tried again, and once it opens its ports are walked.
    m_clock.ClearSleeps();
    m_scan->Search(2);
    EXPECT_EQ(m_clock.Sleeps().size(), 3u);
    // Once maxchild is back the hub opens on the first attempt: no sleeps, and its child 1-2-1 is
    // found.
    m_sysfs.Set("1-2", "maxchild", "4\n");
    m_clock.ClearSleeps();
    EXPECT_EQ(m_scan->Search(2), 2);
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("1-2-1", "1-3"));
    EXPECT_TRUE(m_clock.Sleeps().empty());
}

// After the first search, both maxchild values shrink to 1. The device on 1-1 port 3 is still
// found and the hub still reports 3 ports, so the cached counts were used and not read again.
TEST_F(JXScanSysfsTest, PortCountsAreFetchedOnceForTheSameHubAtTheSameLocation) {
    Build(std::string("usb1 ports=2\n1-1 hub ports=3\n1-1.3 ") + kLoader + "\n1-2 " + kLoader +
          "\n");
    EXPECT_EQ(m_scan->Search(2), 2);
    // Shrinking the counts on disk shows whether they are asked again.
    m_sysfs.Set("usb1", "maxchild", "1\n");
    m_sysfs.Set("1-1", "maxchild", "1\n");
    EXPECT_EQ(m_scan->Search(2), 2);
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("1-1-3", "1-2"));
    EXPECT_EQ(m_scan->Hubs()[0].portCount, 3);
}

// Renaming the devices directory makes the controller listing fail. The search then yields
// nothing, and GetDevice(0) fails, but the hubs from the earlier walk stay in PrevHubs.
TEST_F(JXScanSysfsTest, FailedControllerListKeepsPreviousHubs) {
    Build(std::string("usb1 ports=2\n1-1 hub\n1-1.1 ") + kLoader + "\n");
    EXPECT_EQ(m_scan->Search(2), 1);
    ASSERT_EQ(m_scan->PrevHubs().size(), 1u);
    std::filesystem::rename(m_sysfs.DevicesDir(), m_sysfs.DevicesDir() + ".gone");
    EXPECT_EQ(m_scan->Search(2), 0);
    EXPECT_TRUE(m_scan->Devices().empty());
    ASSERT_EQ(m_scan->PrevHubs().size(), 1u);
    EXPECT_EQ(m_scan->PrevHubs()[0].location, "1-1");
    EXPECT_TRUE(
        m_log.Contains("Error:EnumerateHostControllers-->SetupDiGetClassDevs failed,err=0x2"));
    UsbDeviceRecord record;
    EXPECT_EQ(m_scan->GetDevice(0, record), 0);
}

// Builds eleven buses, each with a loader on port 1; usb4 is USB 1.x.
TEST_F(JXScanSysfsTest, LegacyVariantNumbersHcd0To9AsControllers1To10) {
    std::string tree;
    for (int bus = 1; bus <= 11; ++bus) {
        tree += "usb" + std::to_string(bus) + (bus == 4 ? " speed=12" : "") + "\n" +
                std::to_string(bus) + "-1 " + kLoader + "\n";
    }
    Build(tree, 0);
    // Setting version 5.0 selects the legacy path, which opens HCD0 to HCD9 by name as controllers
    // 1 to 10. usb11 is never reached, and the USB 1.x bus is walked even though walkAll is 0.
    OSVERSIONINFOW legacy;
    legacy.dwOSVersionInfoSize = 276;
    legacy.dwMajorVersion = 5;
    legacy.dwMinorVersion = 0;
    m_scan->SetOsVersion(legacy);
    EXPECT_EQ(m_scan->Search(2), 10);  // usb11 is never tried; usb4 (USB 1.x) is walked
    EXPECT_THAT(Locations(m_scan->Devices()),
                ElementsAre("1-1", "2-1", "3-1", "4-1", "5-1", "6-1", "7-1", "8-1", "9-1", "10-1"));
    ASSERT_EQ(m_scan->Controllers().size(), 10u);
    EXPECT_EQ(m_scan->Controllers()[0].controllerPath, "\\\\.\\HCD0");
    EXPECT_EQ(m_scan->Controllers()[9].controllerPath, "\\\\.\\HCD9");
    EXPECT_EQ(m_scan->Controllers()[9].locationPrefix, "10");

    // Missing HCD names are reported and skipped.
    m_sysfs.Remove("usb3");
    EXPECT_EQ(m_scan->Search(2), 9);
    EXPECT_TRUE(m_log.Contains("Error:EnumerateHostControllers2-->CreateFile failed,err=0x2"));
}

// Controller records are only appended. After usb2 vanishes and usb1 appears, usb2 keeps index 0
// and usb1 takes index 1 with prefix "1".
TEST_F(JXScanSysfsTest, ControllerNumbersStayFixed) {
    Build(std::string("usb2 ports=1\n2-1 ") + kLoader + "\n");
    m_scan->Search(2);
    ASSERT_EQ(m_scan->Controllers().size(), 1u);
    m_sysfs.Remove("usb2");
    m_sysfs.Remove("2-1");
    m_sysfs.Add(std::string("usb1 ports=1\n1-1 ") + kLoader + "\n");
    EXPECT_EQ(m_scan->Search(2), 1);
    ASSERT_EQ(m_scan->Controllers().size(), 2u);  // the gone controller keeps its record
    EXPECT_THAT(m_scan->Controllers()[0].controllerPath, EndsWith("/usb2"));
    EXPECT_EQ(m_scan->Controllers()[0].locationPrefix, "2");
    EXPECT_EQ(m_scan->Controllers()[1].locationPrefix, "1");
}

// Controllers are told apart by their path, not their bus number. After the dock on bus 3 is
// unplugged and a card gets bus 3, a second record is made with the card's path and its own port
// count of 8.
TEST_F(JXScanSysfsTest, AControllerTakingOverABusNumberIsWalkedAfresh) {
    // A dock's controller (2 ports) on bus 3, linked into the PCI tree as sysfs has it.
    const std::string dock = "devices/pci0000:00/0000:00:14.0/usb3";
    Build(std::string("usb3 ports=2\n3-1 ") + kLoader + "\n");
    // Moves the nodes under a PCI path, as sysfs lays them out, so that the two controllers' paths
    // differ.
    m_sysfs.Relocate("usb3", dock);
    m_sysfs.Relocate("3-1", dock + "/3-1");
    m_sysfs.AddInterface("usb3", 0, 0x09);
    m_sysfs.AddInterface("3-1", 0, 0xFF);
    EXPECT_THAT(SearchLocations(), ElementsAre("3-1"));

    // The dock goes; a PCIe card with 8 ports gets bus 3 again, a loader on its port 6.
    const std::string card = "devices/pci0000:00/0000:00:1c.0/0000:03:00.0/usb3";
    // Removes the interfaces first, then the devices, then the controller, so no child is left
    // under a removed node.
    m_sysfs.Unplug("3-1:1.0");
    m_sysfs.Unplug("3-1");
    m_sysfs.Unplug("usb3:1.0");
    m_sysfs.Unplug("usb3");
    m_sysfs.Add(std::string("usb3 ports=8\n3-6 ") + kLoader + "\n");
    m_sysfs.Relocate("usb3", card);
    m_sysfs.Relocate("3-6", card + "/3-6");
    m_sysfs.AddInterface("3-6", 0, 0xFF);
    EXPECT_THAT(SearchLocations(), ElementsAre("3-6"));
    ASSERT_EQ(m_scan->Controllers().size(), 2u);
    EXPECT_THAT(m_scan->Controllers()[0].controllerPath, EndsWith("/0000:00:14.0/usb3"));
    EXPECT_THAT(m_scan->Controllers()[1].controllerPath, EndsWith("/0000:03:00.0/usb3"));
    EXPECT_EQ(m_scan->Controllers()[1].portCount, 8);
    EXPECT_EQ(m_scan->Controllers()[1].locationPrefix, "3");

    // A path of the gone controller no longer opens, though its bus number exists again.
    prov::TopologyHandle handle = prov::kInvalidTopologyHandle;
    // The first record's path is gone, so opening it fails with ENOENT even though a usb3 exists
    // again.
    EXPECT_EQ(m_topology.Open(m_scan->Controllers()[0].controllerPath, handle), ENOENT);
    EXPECT_EQ(m_topology.Open(m_scan->Controllers()[1].controllerPath, handle), 0);
    m_topology.Close(handle);
}

// Each port gets one fault: a vendor id that does not parse, descriptors cut to two bytes, an
// oversized configuration value, and a 1-4 symlink that points to itself. Bus 2 gets a speed that
// does not parse. Each failure drops only its own port or controller, so 1-5 is still found, and
// the failures show up as the log lines checked below.
TEST_F(JXScanSysfsTest, BadInputSkipsOnlyTheBadPort) {
    Build(std::string("usb1 ports=5\nusb2 ports=1\n") + "1-1 " + kLoader + "\n1-2 " + kLoader +
          "\n1-3 " + kLoader + "\n1-5 " + kLoader + "\n2-1 " + kLoader + "\n");
    m_sysfs.Set("1-1", "idVendor", "garbage\n");
    m_sysfs.Set("1-2", "descriptors", std::string("\x12\x01", 2));
    m_sysfs.Set("1-3", "bConfigurationValue", std::string(100000, '9'));
    std::filesystem::create_symlink("1-4", m_sysfs.DevicesDir() + "/1-4");
    m_sysfs.Set("usb2", "speed", "warp\n");
    EXPECT_EQ(m_scan->Search(2), 1);
    EXPECT_THAT(Locations(m_scan->Devices()), ElementsAre("1-5"));
    EXPECT_TRUE(m_log.Contains("Error:EnumerateHubPorts-->DeviceIoControl failed,err=0x16"));
    EXPECT_TRUE(m_log.Contains("Error:EnumerateHubPorts-->DeviceIoControl failed,err=0x28"));
    EXPECT_TRUE(m_log.Contains("Error:EnumerateHostController-->GetRootHubName failed!"));

    // A root hub name that failed is fetched again on the next walk.
    m_sysfs.Set("usb2", "speed", "480\n");
    EXPECT_EQ(m_scan->Search(2), 2);
}

// A new device on the same port must be read again, not served from the first walk's data. Search
// drops it because its product id fails the loader check. EnumerateHostControllers keeps it, with
// the new id and a path that has no interface suffix.
TEST_F(JXScanSysfsTest, ReplugAtTheSamePortIsReadAfresh) {
    Build(std::string("usb1 ports=2\n1-1 ") + kLoader + "\n");
    ASSERT_EQ(m_scan->Search(2), 1);
    // Another device on the same port: a new directory, as sysfs makes on replug (built
    // beside the old one so the file system cannot hand out the old inode).
    prov::test::SysfsFixture other("1-1 vid=3a17 pid=0042\n");
    std::filesystem::rename(other.DevicesDir() + "/1-1", m_sysfs.DevicesDir() + "/1-1.new");
    m_sysfs.Remove("1-1");
    std::filesystem::rename(m_sysfs.DevicesDir() + "/1-1.new", m_sysfs.DevicesDir() + "/1-1");
    EXPECT_EQ(m_scan->Search(2), 0);  // product 0x0042 is no loader
    ASSERT_EQ(m_scan->Devices().size(), 0u);
    m_scan->EnumerateHostControllers();
    ASSERT_EQ(m_scan->Devices().size(), 1u);
    EXPECT_EQ(m_scan->Devices()[0].productId, 0x0042);
    EXPECT_EQ(m_scan->Devices()[0].devicePath, "\\\\?\\USB#VID_3A17&PID_0042#1-1");
}

// The tree holds a loader behind a hub, a loader with an odd bcd, and a device from another vendor
// that is filtered out. Two searches give matching records field by field. first is copied because
// Devices() is refilled by the second search.
TEST_F(JXScanSysfsTest, TwoSearchesGiveTheSameRecords) {
    Build(std::string("usb1 ports=3\n1-1 hub\n1-1.2 ") + kLoader + "\n1-3 " + kLoader +
          " bcd=0201\n1-2 vid=046d pid=c077\n");
    ASSERT_EQ(m_scan->Search(2), 2);
    const std::vector<UsbDeviceRecord> first = m_scan->Devices();
    ASSERT_EQ(m_scan->Search(2), 2);
    const auto& second = m_scan->Devices();
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].location, second[i].location);
        EXPECT_EQ(first[i].devicePath, second[i].devicePath);
        EXPECT_EQ(first[i].devInst, second[i].devInst);
        EXPECT_EQ(first[i].deviceType, second[i].deviceType);
    }
}

// Classification and mask. A fresh simulated tree per case holds one device on 1-1.
struct ClassCase {
    // Ids and bcdUsb of the single device plugged at 1-1.
    uint16_t vendorId, productId, bcdUsb;
    // Mask passed to Search; only its bit of value 2 matters in these cases.
    int mask;
    // Either 0 or 1, because each case plugs one device.
    int count;  // devices Search returns
    uint32_t deviceType;
};
// A loader needs the vendor to match and a product id with a nonzero high byte; 0x0100 passes and
// 0x00FF fails. An even bcdUsb passes with any mask. An odd bcdUsb passes only when the mask has
// bit 2: mask 2 or 3 accepts it, mask 0 or 1 rejects it.
constexpr ClassCase kClassCases[] = {
    {0x3A17, 0x5A21, 0x0201, 2, 1, VendorOdd},  {0x3A17, 0x5A21, 0x0200, 2, 1, VendorEven},
    {0x3A17, 0x0100, 0x0200, 2, 1, VendorEven},  // lowest loader product id
    {0x3A17, 0x00FF, 0x0200, 2, 0, 0},           // high byte zero: not a loader
    {0x3A18, 0x5A21, 0x0200, 2, 0, 0},           // another vendor
    {0x3A17, 0x5A21, 0x0201, 0, 0, 0},           // odd without bit 2
    {0x3A17, 0x5A21, 0x0200, 0, 1, VendorEven},  // even whatever the mask
    {0x3A17, 0x5A21, 0x0201, 1, 0, 0},          {0x3A17, 0x5A21, 0x0201, 3, 1, VendorOdd},
};

// Each case gets a fresh simulated tree, one controller with two ports, and a null log. When the
// device is found, the record's chipCode equals the product id and its path ends in the port name
// plus the interface suffix.
TEST(JXScanSearch, ClassificationAndMask) {
    for (const auto& c : kClassCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendorId << ":" << c.productId << " bcd "
                                        << c.bcdUsb << " mask " << c.mask);
        prov::SimTopology sim;
        sim.AddController(1, 2);
        prov::SimUsbDevice device;
        device.vendorId = c.vendorId;
        device.productId = c.productId;
        device.bcdUsb = c.bcdUsb;
        ASSERT_TRUE(sim.Plug("1-1", device));
        prov::FakeClock clock;
        JXScan scan(0, nullptr, sim, clock);
        ASSERT_EQ(scan.Search(c.mask), c.count);
        UsbDeviceRecord record;
        EXPECT_EQ(scan.GetDevice(0, record), c.count > 0 ? 1 : 0);
        if (c.count > 0) {
            EXPECT_EQ(record.deviceType, c.deviceType);
            EXPECT_EQ(record.chipCode, c.productId);
            EXPECT_THAT(record.devicePath, EndsWith("#1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"));
        }
    }
}

// Indexes outside 0..count-1 return 0 and leave the record untouched. Index 1 is the second record
// in port order, 1-3.
TEST(JXScanSearch, GetDeviceBounds) {
    prov::SimTopology sim;
    sim.AddController(1, 3);
    for (const char* name : {"1-1", "1-3"}) {
        prov::SimUsbDevice device;
        device.vendorId = 0x3A17;
        device.productId = 0x5A21;
        ASSERT_TRUE(sim.Plug(name, device));
    }
    prov::FakeClock clock;
    JXScan scan(0, nullptr, sim, clock);
    ASSERT_EQ(scan.Search(2), 2);
    UsbDeviceRecord record;
    record.location = "untouched";
    EXPECT_EQ(scan.GetDevice(-1, record), 0);
    EXPECT_EQ(scan.GetDevice(2, record), 0);
    EXPECT_EQ(record.location, "untouched");
    EXPECT_EQ(scan.GetDevice(1, record), 1);
    EXPECT_EQ(record.location, "1-3");
}

// The identity a record carries is the walk's: bus and port chain of the node (behind a
// hub too), the device number of this enumeration, the ids. It stays with the path.
TEST(JXScanSearch, RecordsCarryTheIdentityOfTheNodeFound) {
    prov::SimTopology sim;
    sim.AddController(1, 3);
    sim.AddController(2, 4);
    prov::SimUsbDevice hub;
    hub.isHub = true;
    hub.portCount = 4;
    prov::SimUsbDevice loader;
    loader.vendorId = 0x3A17;
    loader.productId = 0x5A21;
    // The comments give device numbers per bus as the simulator hands them out: the first device
    // on a bus gets 2, and a replug gets a new number.
    ASSERT_TRUE(sim.Plug("2-2", hub));       // device number 2 on bus 2
    ASSERT_TRUE(sim.Plug("2-2.4", loader));  // 3
    ASSERT_TRUE(sim.Plug("1-1", loader));    // 2 on bus 1
    ASSERT_TRUE(sim.Unplug("1-1"));
    loader.productId = 0x5A22;
    ASSERT_TRUE(sim.Plug("1-1", loader));  // plugged again: 3
    prov::FakeClock clock;
    // walkAll 1, with both controllers walked.
    JXScan scan(1, nullptr, sim, clock);
    ASSERT_EQ(scan.Search(2), 2);
    struct Want {
        const char* location;
        prov::UsbDeviceId id;
    };
    const Want wants[] = {
        {"1-1", {1, "1", 3, 0x3A17, 0x5A22}},
        {"2-2-4", {2, "2.4", 3, 0x3A17, 0x5A21}},
    };
    for (size_t i = 0; i < std::size(wants); ++i) {
        SCOPED_TRACE(wants[i].location);
        const UsbDeviceRecord& record = scan.Devices().at(i);
        EXPECT_EQ(record.location, wants[i].location);
        EXPECT_EQ(record.id, wants[i].id);
        // Device() bundles the path, the id and the instance id into one UsbDevice.
        EXPECT_EQ(record.Device(),
                  (prov::UsbDevice{record.devicePath, wants[i].id, record.instanceId}));
        EXPECT_NE(record.instanceId, "");
    }
}

// Two searches ask for each port count once, for the hub and for the root hub. When the same named
// hub moves to port 4 it is asked again, so the cache key is the name together with the location.
// Hubs then lists only the hub at its new place.
TEST(JXScanSearch, CachedPortCountOnlyForTheSameHubNameAtTheSameLocation) {
    prov::SimTopology sim;
    sim.AddController(1, 4);
    prov::SimUsbDevice hub;
    hub.isHub = true;
    hub.portCount = 2;
    hub.hubName = "USB#VID_05E3&PID_0608#SERIAL42";  // a hub with a serial keeps its name
    ASSERT_TRUE(sim.Plug("1-1", hub));
    prov::FakeClock clock;
    JXScan scan(0, nullptr, sim, clock);
    scan.Search(2);
    scan.Search(2);
    EXPECT_EQ(sim.PortCountRequests("1-1"), 1);
    EXPECT_EQ(sim.PortCountRequests("usb1"), 1);
    ASSERT_TRUE(sim.Unplug("1-1"));
    ASSERT_TRUE(sim.Plug("1-4", hub));
    scan.Search(2);
    EXPECT_EQ(sim.PortCountRequests("1-4"), 1);  // same name, other port: asked again
    ASSERT_EQ(scan.Hubs().size(), 1u);
    EXPECT_EQ(scan.Hubs()[0].location, "1-4");
}

// A device that is missing from the device tree, or has no driver key, gets no record, and no log
// line either. The healthy loader at 1-3 is still found.
TEST(JXScanSearch, DeviceWithoutNodeOrDriverKeyGetsNoRecord) {
    prov::SimTopology sim;
    sim.AddController(1, 3);
    prov::SimUsbDevice loader;
    loader.vendorId = 0x3A17;
    loader.productId = 0x5A21;
    prov::SimUsbDevice noNode = loader;
    noNode.inDeviceTree = false;
    prov::SimUsbDevice noKey = loader;
    noKey.hasDriverKey = false;
    ASSERT_TRUE(sim.Plug("1-1", noNode));
    ASSERT_TRUE(sim.Plug("1-2", noKey));
    ASSERT_TRUE(sim.Plug("1-3", loader));
    prov::RecordingLog log;
    prov::FakeClock clock;
    JXScan scan(0, &log, sim, clock);
    EXPECT_EQ(scan.Search(2), 1);
    EXPECT_THAT(Locations(scan.Devices()), ElementsAre("1-3"));
    EXPECT_TRUE(log.Lines().empty());  // these failures are not reported
}

// BuildInstancePath puts the prefix in front and turns each backslash into '#'; an empty id gives
// just the prefix. A scan built without a clock defaults to a version of 5.1 or later, so it does
// not take the legacy controller path.
TEST(JXScan, BuildInstancePathAndVersion) {
    EXPECT_EQ(JXScan::BuildInstancePath("USB\\VID_3A17&PID_5A21\\6&2B3A&0&1"),
              "\\\\?\\USB#VID_3A17&PID_5A21#6&2B3A&0&1");
    EXPECT_EQ(JXScan::BuildInstancePath(""), "\\\\?\\");
    prov::SimTopology sim;
    JXScan scan(0, nullptr, sim);
    EXPECT_EQ(scan.OsVersion().dwOSVersionInfoSize, 276u);
    EXPECT_TRUE(scan.OsVersion().dwMajorVersion > 5 ||
                (scan.OsVersion().dwMajorVersion == 5 && scan.OsVersion().dwMinorVersion >= 1));
    EXPECT_EQ(scan.Search(2), 0);  // nothing attached
}

}  // namespace

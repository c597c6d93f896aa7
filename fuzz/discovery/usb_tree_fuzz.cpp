// Arbitrary text as a described USB tree: one device a line, "name vid pid bcd config
// [hub ports]", every field parsed with the sysfs attribute parsers. Checks that the
// name and attribute parsers never crash and round-trip, that open names never resolve
// to anything but a device name, and that a walk over the tree gives each port at most
// one record whose location and path agree with the device's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "discovery/jx_scan.h"
#include "platform/topology/sim_topology.h"
#include "platform/topology/sysfs_names.h"
#include "support/fake_clock.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    prov::SimTopology sim;
    sim.AddController(1, 8);
    sim.AddController(2, 4, 1);
    std::istringstream lines{std::string(bytes)};
    std::string line;
    int count = 0;
    while (std::getline(lines, line) && count++ < 200) {
        // Parsers on the raw line.
        if (auto name = prov::ParseSysfsName(line)) {
            Check(prov::FormatSysfsName(*name) == line);
            Check(!prov::LocationOfSysfsName(line).empty());
        }
        if (auto name = prov::DeviceNameFromOpenName(line)) {
            Check(prov::ParseSysfsName(*name).has_value());
            Check(name->find('/') == std::string::npos);
        }
        prov::ParseHexAttribute(line, 0xFFFF);
        prov::ParseDecAttribute(line, 255);
        prov::BcdUsbFromDescriptors(line);
        prov::RootHubNameFromSpeed(line, "usb1");

        std::istringstream words(line);
        std::string name, vid, pid, bcd, config, hub, ports;
        words >> name >> vid >> pid >> bcd >> config >> hub >> ports;
        prov::SimUsbDevice device;
        device.vendorId = static_cast<uint16_t>(prov::ParseHexAttribute(vid, 0xFFFF).value_or(0));
        device.productId = static_cast<uint16_t>(prov::ParseHexAttribute(pid, 0xFFFF).value_or(0));
        device.bcdUsb = static_cast<uint16_t>(prov::ParseHexAttribute(bcd, 0xFFFF).value_or(0));
        device.configurationValue =
            static_cast<uint8_t>(prov::ParseDecAttribute(config, 255).value_or(1));
        device.isHub = hub == "hub";
        device.portCount = static_cast<int>(prov::ParseDecAttribute(ports, 255).value_or(4));
        sim.Plug(name, device);
    }

    prov::FakeClock clock;
    JXScan scan(1, nullptr, sim, clock);
    scan.EnumerateHostControllers();
    std::set<std::string> seen;
    for (const auto& record : scan.Devices()) {
        Check(seen.insert(record.location).second);
        std::string name = record.devicePath.substr(record.devicePath.rfind('#') + 1);
        Check(prov::LocationOfSysfsName(name) == record.location);
    }
    const int found = scan.Search(2);
    for (int i = 0; i < found; ++i) {
        UsbDeviceRecord record;
        Check(scan.GetDevice(i, record) == 1);
        Check(prov::IsLoaderClass(record.vendorId, record.productId));
    }
    return 0;
}

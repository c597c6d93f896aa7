/*
 * Walks the USB topology through a TopologyBackend to find loader devices and build a record for
 * each one. Search chooses between two walks from the kernel version read at construction: one
 * over the backend's controller list, and one that probes ten fixed controller names. Both descend
 * from each controller's root hub, depth first through external hubs, and record every configured
 * non-hub device with its location, instance path and port chain. Controller records persist
 * across walks, along with their cached root hub names and port counts. At the end of a walk
 * m_hubs is copied to m_prevHubs, so the next walk can reuse a hub's port count. Search then keeps
 * only loader-class devices, and GetDevice reads the result by index.
 */
#include "discovery/jx_scan.h"

#include <cstdarg>
#include <cstring>

#include <sys/utsname.h>

#include "platform/topology/sysfs_names.h"
#include "support/log.h"
#include "support/text.h"

namespace prov {

bool IsLoaderClass(uint16_t vendorId, uint16_t productId) {
    // Accepts only the loader vendor id with a nonzero high byte in the product id. For example,
    // 0x5A21 passes and 0x0021 does not.
    return vendorId == kLoaderVendorId && (productId >> 8) != 0;
}

namespace {

// Bus and port chain of a device's sysfs name; false for root hubs and anything else.
bool PortOfSysfsName(std::string_view sysfsName, UsbDeviceId& id) {
    // On failure the id is left untouched. On success the ports string is cleared and rebuilt, so
    // a parsed port list of 3 and 2 becomes "3.2" rather than being appended to an earlier value.
    auto parsed = ParseSysfsName(sysfsName);
    if (!parsed || parsed->IsRootHub()) {
        return false;
    }
    id.bus = parsed->bus;
    id.ports.clear();
    for (int port : parsed->ports) {
        if (!id.ports.empty()) {
            id.ports += '.';
        }
        id.ports += std::to_string(port);
    }
    return true;
}

}  // namespace

// Builds a device record without walking any hub. Its path has the same form Search gives to found
// devices: the instance id with each backslash turned into '#', a "\\?\" prefix and the interface
// class suffix. That lets commands reach a device that is known only by its sysfs name.
std::optional<UsbDevice> LoaderDeviceAt(std::string_view sysfsName, uint16_t productId,
                                        uint32_t deviceNumber) {
    UsbDevice device;
    if (!PortOfSysfsName(sysfsName, device.id)) {
        return std::nullopt;
    }
    device.id.vendorId = kLoaderVendorId;
    device.id.productId = productId;
    device.id.deviceNumber = deviceNumber;
    device.instanceId = MakeInstanceId(kLoaderVendorId, productId, sysfsName);
    device.path = JXScan::BuildInstancePath(device.instanceId) + kUsbDeviceInterfaceClass;
    return device;
}

}  // namespace prov

namespace {

constexpr uint32_t kVersionInfoSize = 276;
constexpr int kHubOpenAttempts = 3;
constexpr uint32_t kHubOpenRetryMs = 1000;
constexpr int kLegacyControllerNames = 10;  // "\\.\HCD0" .. "\\.\HCD9"

// Pins the structure's size to the 276 bytes that its size field reports.
static_assert(sizeof(OSVERSIONINFOW) == kVersionInfoSize);

// The kernel release as the platform version. The sysfs USB layout the walk reads is the
// same on every kernel the station runs on, so the version is reported as at least 5.1:
// the controller-list walk always runs there; the legacy walk stays for tests and for
// backends without a controller list.
OSVERSIONINFOW ReadOsVersion() {
    OSVERSIONINFOW info;
    utsname name{};
    if (::uname(&name) != 0) {
        // A size of 0 is the value Search reads as an unknown version; it then uses the
        // controller-list walk.
        return OSVERSIONINFOW{};  // size 0: read failed
    }
    info.dwOSVersionInfoSize = kVersionInfoSize;
    unsigned major = 0, minor = 0, patch = 0;
    // Any field sscanf cannot parse stays 0. "6.1.55" gives version 6.1 with build 55. "4.19.0" is
    // raised to 5.1 with build 0, so a successful read never falls below 5.1.
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    if (major < 5 || (major == 5 && minor < 1)) {
        major = 5;
        minor = 1;
    }
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.dwBuildNumber = patch;
    return info;
}

std::string FormatLocation(const std::string& parent, int port) {
    // An empty parent gives just the port number. Otherwise ports chain with '-': under controller
    // prefix "1", port 3 is "1-3", and port 2 of a hub at "1-3" is "1-3-2".
    return parent.empty() ? std::to_string(port) : parent + "-" + std::to_string(port);
}

}  // namespace

JXScan::JXScan(int walkAllControllers, cmLog* pLog, prov::TopologyBackend& topology,
               prov::Clock& clock)
    : m_osVersion(ReadOsVersion()),
      m_walkAllControllers(walkAllControllers),
      m_pScanLog(pLog),
      m_topology(topology),
      m_clock(clock) {}

JXScan::~JXScan() = default;

void JXScan::Report(const char* format, ...) const {
    if (m_pScanLog == nullptr) {
        return;
    }
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    m_pScanLog->WriteLog("%s", buffer);
}

std::string JXScan::BuildInstancePath(std::string_view instanceId) {
    std::string path = "\\\\?\\";
    path.reserve(path.size() + instanceId.size());
    for (char c : instanceId) {
        path += c == '\\' ? '#' : c;
    }
    return path;
}

// Controllers are matched by path. A new controller takes its number as its location prefix, while
// an existing one keeps its prefix and cached data. Records are only ever appended, so a returned
// index stays valid across walks.
size_t JXScan::FindOrAddController(const std::string& path, int number) {
    for (size_t i = 0; i < m_controllers.size(); ++i) {
        if (m_controllers[i].controllerPath == path) {
            return i;
        }
    }
    HostControllerRecord record;
    record.controllerPath = path;
    record.locationPrefix = std::to_string(number);
    m_controllers.push_back(std::move(record));
    return m_controllers.size() - 1;
}

void JXScan::EnumerateHostControllers() {
    m_devices.clear();
    m_hubs.clear();
    std::vector<std::string> paths;
    // On failure m_devices and m_hubs have already been cleared, so Search finds no devices for
    // this walk.
    if (int err = m_topology.ListControllers(paths); err != 0) {
        Report("Error:EnumerateHostControllers-->SetupDiGetClassDevs failed,err=0x%x", err);
        return;  // m_prevHubs keeps the previous walk's hubs
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].empty()) {
            continue;  // no controller with this number
        }
        // The number is the 1-based position in the list, so empty entries still use up a number.
        // With paths "" and "x", "x" gets prefix "2".
        size_t index = FindOrAddController(paths[i], static_cast<int>(i) + 1);
        EnumerateHostController(index);
    }
    m_prevHubs = m_hubs;
}

void JXScan::EnumerateHostControllers2() {
    m_devices.clear();
    m_hubs.clear();
    // Each name is opened only as a probe. FetchRootHubName opens the controller again by the same
    // name, and the probe handle is closed after the controller's walk.
    for (int n = 0; n < kLegacyControllerNames; ++n) {
        std::string name = prov::StrPrintf("\\\\.\\HCD%d", n);
        prov::TopologyHandle handle = prov::kInvalidTopologyHandle;
        if (int err = m_topology.Open(name, handle); err != 0) {
            Report("Error:EnumerateHostControllers2-->CreateFile failed,err=0x%x", err);
            continue;
        }
        size_t index = FindOrAddController(name, n + 1);
        EnumerateHostController2(index);
        m_topology.Close(handle);
    }
    m_prevHubs = m_hubs;
}

bool JXScan::FetchRootHubName(size_t index, const char* function) {
    // The root hub name is fetched once per controller and reused on later walks. After a failure
    // it stays empty, so the next walk tries again.
    if (!m_controllers[index].rootHubName.empty()) {
        return true;
    }
    prov::TopologyHandle handle = prov::kInvalidTopologyHandle;
    if (int err = m_topology.Open(m_controllers[index].controllerPath, handle); err != 0) {
        Report("Error:%s-->CreateFile failed,err=0x%x", function, err);
        return false;
    }
    auto name = m_topology.GetRootHubName(handle);
    m_topology.Close(handle);
    if (!name || name->empty()) {
        Report("Error:%s-->GetRootHubName failed!", function);
        return false;
    }
    HostControllerRecord& record = m_controllers[index];
    record.rootHubName = *name;
    // highSpeedRoot is 1 when the root hub's name lacks "USB#ROOT_HUB#", and 0 otherwise.
    record.highSpeedRoot = name->find("USB#ROOT_HUB#") == std::string::npos ? 1 : 0;
    return true;
}

void JXScan::EnumerateHostController(size_t index) {
    if (!FetchRootHubName(index, "EnumerateHostController")) {
        return;
    }
    // When m_walkAllControllers is 0, controllers whose root hub is not high speed are skipped.
    // The legacy walk below does not apply this filter.
    if (m_walkAllControllers == 0 && m_controllers[index].highSpeedRoot == 0) {
        return;
    }
    EnumerateHub(index, 0);
}

void JXScan::EnumerateHostController2(size_t index) {
    if (!FetchRootHubName(index, "EnumerateHostController2")) {
        return;
    }
    EnumerateHub(index, 0);
}

void JXScan::EnumerateHub(size_t index, int external) {
    const std::string name =
        external != 0 ? m_hubs[index].hubName : m_controllers[index].rootHubName;
    int portCount = external != 0 ? m_hubs[index].portCount : m_controllers[index].portCount;
    // A count of -1 means the hub's port count has not been read yet. The hub is opened up to 3
    // times, sleeping 1000 ms after each failure, so a hub that never opens costs about 3 s per
    // walk.
    if (portCount == -1) {
        prov::TopologyHandle handle = prov::kInvalidTopologyHandle;
        for (int attempt = 0; attempt < kHubOpenAttempts; ++attempt) {
            if (int err = m_topology.Open("\\\\.\\" + name, handle); err == 0) {
                break;
            } else {
                Report("Error:EnumerateHub-->CreateFile failed,err=0x%x", err);
                m_clock.SleepMs(kHubOpenRetryMs);
            }
        }
        if (handle == prov::kInvalidTopologyHandle) {
            return;  // tried again on the next walk
        }
        int count = 0;
        int err = m_topology.GetHubPortCount(handle, count);
        m_topology.Close(handle);
        if (err != 0) {
            Report("Error:EnumerateHub-->DeviceIoControl failed,err=0x%x", err);
            return;
        }
        // Caching the count lets later walks skip the query. An external hub's cached count
        // survives only through the m_prevHubs match below.
        if (external != 0) {
            m_hubs[index].portCount = count;
        } else {
            m_controllers[index].portCount = count;
        }
    }
    EnumerateHubPorts(index, external);
}

void JXScan::EnumerateHubPorts(size_t index, int external) {
    // Copies: the port loop appends to m_hubs, which may move the records.
    std::string name, parentLocation;
    int portCount = 0, highSpeedRoot = 0;
    if (external != 0) {
        name = m_hubs[index].hubName;
        parentLocation = m_hubs[index].location;
        portCount = m_hubs[index].portCount;
        highSpeedRoot = m_hubs[index].highSpeedRoot;
    } else {
        name = m_controllers[index].rootHubName;
        parentLocation = m_controllers[index].locationPrefix;
        portCount = m_controllers[index].portCount;
        highSpeedRoot = m_controllers[index].highSpeedRoot;
    }
    prov::TopologyHandle hub = prov::kInvalidTopologyHandle;
    if (int err = m_topology.Open("\\\\.\\" + name, hub); err != 0) {
        Report("Error:EnumerateHubPorts-->CreateFile failed,err=0x%x", err);
        return;
    }
    for (int port = 1; port <= portCount; ++port) {
        std::string location = FormatLocation(parentLocation, port);
        prov::PortConnectionInfo info;
        if (int err = m_topology.GetPortConnectionInfo(hub, port, info); err != 0) {
            Report("Error:EnumerateHubPorts-->DeviceIoControl failed,err=0x%x", err);
            continue;
        }
        // Ports with nothing connected are skipped, and so are devices whose configuration value
        // is still 0.
        if (info.connectionStatus != prov::kDeviceConnected ||
            info.currentConfigurationValue == 0) {
            continue;
        }
        if (info.deviceIsHub) {
            auto hubName = m_topology.GetPortHubName(hub, port);
            if (!hubName || hubName->empty()) {
                continue;
            }
            HubRecord record;
            record.hubName = *hubName;
            record.location = location;
            record.highSpeedRoot = highSpeedRoot;
            // The count is carried over only when a hub has the same name and the same location.
            // The first name match ends the search either way, so a hub that moved to another port
            // reads its count again.
            for (const HubRecord& prev : m_prevHubs) {
                if (prev.hubName == record.hubName) {
                    if (prev.location == location) {
                        record.portCount = prev.portCount;
                    }
                    break;
                }
            }
            m_hubs.push_back(std::move(record));
            // The hub is walked before the remaining ports of this one. That recursion appends to
            // m_hubs, which is why this function copies the fields it needs before the loop.
            EnumerateHub(m_hubs.size() - 1, 1);  // depth first
            continue;
        }
        auto driverKey = m_topology.GetPortDriverKey(hub, port);
        prov::DevNode node = 0;
        // Devices whose driver key cannot be read, or cannot be found in the device tree, are left
        // out of the walk.
        if (!driverKey || !FindDevNodeByDriverKey(*driverKey, node)) {
            continue;
        }
        auto instanceId = m_topology.GetNodeInstanceId(node);
        UsbDeviceRecord device;
        device.vendorId = info.vendorId;
        device.productId = info.productId;
        device.reserved = 0;
        device.bcdUsb = info.bcdUsb;
        device.devInst = node;
        // When no instance id is found, the id is empty and the path is only the "\\?\" prefix.
        device.instanceId = instanceId.value_or(std::string());
        device.devicePath = BuildInstancePath(device.instanceId);
        device.location = location;
        device.highSpeedRoot = static_cast<uint32_t>(highSpeedRoot);
        device.id.vendorId = info.vendorId;
        device.id.productId = info.productId;
        device.id.deviceNumber = m_topology.GetNodeDeviceNumber(node).value_or(0);
        if (auto name = m_topology.GetNodeSysfsName(node)) {
            prov::PortOfSysfsName(*name, device.id);  // left unknown when not a device name
        }
        m_devices.push_back(std::move(device));
    }
    m_topology.Close(hub);
}

// Walks the device tree in pre-order from the root: it tests each node, goes to a child or else a
// sibling, and otherwise climbs parents until one has a sibling. Driver keys are compared ignoring
// case, and the first match wins. It returns false once the climb passes the root.
bool JXScan::FindDevNodeByDriverKey(const std::string& key, prov::DevNode& node) {
    prov::DevNode current = 0;
    if (!m_topology.LocateRootNode(current)) {
        return false;
    }
    while (true) {
        auto driverKey = m_topology.GetNodeDriverKey(current);
        if (driverKey && prov::EqualsNoCase(*driverKey, key)) {
            node = current;
            return true;
        }
        prov::DevNode next = 0;
        if (m_topology.GetChild(current, next) || m_topology.GetSibling(current, next)) {
            current = next;
            continue;
        }
        // Climb until an ancestor has a next sibling.
        while (true) {
            prov::DevNode parent = 0;
            if (!m_topology.GetParent(current, parent)) {
                return false;
            }
            current = parent;
            if (m_topology.GetSibling(current, next)) {
                current = next;
                break;
            }
        }
    }
}

int JXScan::Search(int mask) {
    // The legacy walk is chosen only when a version was read and it is below 5.1. ReadOsVersion
    // raises any version it reads to at least 5.1, so a version read at construction selects the
    // controller-list walk.
    const bool legacy = m_osVersion.dwOSVersionInfoSize != 0 &&
                        (m_osVersion.dwMajorVersion < 5 ||
                         (m_osVersion.dwMajorVersion == 5 && m_osVersion.dwMinorVersion == 0));
    if (legacy) {
        EnumerateHostControllers2();
    } else {
        EnumerateHostControllers();
    }
    if (m_devices.empty()) {
        return 0;
    }
    std::vector<UsbDeviceRecord> kept;
    kept.reserve(m_devices.size());
    for (UsbDeviceRecord& device : m_devices) {
        if (prov::IsLoaderClass(device.vendorId, device.productId)) {
            // The interface class suffix is added only to devices that pass the loader-class
            // check.
            device.devicePath += prov::kUsbDeviceInterfaceClass;
            device.chipCode = device.productId;
            kept.push_back(std::move(device));
        }
    }
    m_devices = std::move(kept);
    if (m_devices.empty()) {
        return 0;
    }
    // Unless the mask includes VendorOdd, devices with an odd bcdUsb are dropped. Each remaining
    // device is then typed by bcdUsb's low bit: 0x0201 gives VendorOdd and 0x0200 gives
    // VendorEven.
    if ((mask & VendorOdd) == 0) {
        std::erase_if(m_devices, [](const UsbDeviceRecord& d) { return (d.bcdUsb & 1) != 0; });
    }
    if (m_devices.empty()) {
        return 0;
    }
    for (UsbDeviceRecord& device : m_devices) {
        device.deviceType = (device.bcdUsb & 1) != 0 ? VendorOdd : VendorEven;
    }
    return static_cast<int>(m_devices.size());
}

int JXScan::GetDevice(int index, UsbDeviceRecord& record) const {
    // An out-of-range index returns 0 and leaves the record unchanged. Otherwise the record
    // receives a copy of the stored device.
    if (index < 0 || static_cast<size_t>(index) >= m_devices.size()) {
        return 0;
    }
    record = m_devices[static_cast<size_t>(index)];
    return 1;
}

/*
 * Implements the topology backend over an in-memory map from sysfs-style names to simulated
 * devices, so the same walk that reads a real tree can run against test data. Plug, Unplug and the
 * controller calls edit m_entries under m_mutex and bump m_generation. Open turns an open name
 * into an entry name and records it in the handle table; the port queries then derive child names
 * from the handle's device name. LocateRootNode rebuilds the DeviceTree only when the generation
 * has moved, and the node queries map tree nodes back to entries by name. Fault counters let tests
 * make opens or the controller list fail.
 */
#include "platform/topology/sim_topology.h"

#include <cerrno>

namespace prov {

void SimTopology::AddController(int bus, int portCount, int usbMajor) {
    // An out-of-range bus is dropped without notice; its "usbN" name would not parse, so
    // ListControllers and the tree would skip it anyway.
    if (bus < 1 || bus > kMaxUsbBus) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry entry;
    entry.device.isHub = true;
    entry.device.portCount = portCount;
    // The major version goes into the high byte: 2 gives 0x0200 and 3 gives 0x0300, while 1 is
    // spelled out as 0x0110.
    entry.device.bcdUsb = usbMajor == 1 ? 0x0110 : static_cast<uint16_t>(usbMajor << 8);
    entry.usbMajor = usbMajor;
    // Assignment replaces an existing root hub entry, resetting its fault counters and request
    // count, while devices already plugged below it stay in the map.
    m_entries[FormatSysfsName(SysfsName{bus, {}})] = entry;
    // Every change bumps the generation so the next LocateRootNode rebuilds the device tree.
    ++m_generation;
}

void SimTopology::RemoveController(int bus) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The root hub "usbN" and every "N-..." device parse to the same bus, so one pass removes the
    // whole controller subtree.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        auto parsed = ParseSysfsName(it->first);
        it = parsed && parsed->bus == bus ? m_entries.erase(it) : std::next(it);
    }
    ++m_generation;
}

bool SimTopology::Plug(const std::string& sysfsName, const SimUsbDevice& device) {
    auto parsed = ParseSysfsName(sysfsName);
    // Requiring the name to format back to itself keeps the map key identical to the name
    // ChildSysfsName later builds for that port.
    if (!parsed || parsed->IsRootHub() || FormatSysfsName(*parsed) != sysfsName) {
        return false;
    }
    SysfsName parentName = *parsed;
    // "1-3.2" splits into parent "1-3" and port 2; for "1-3" the chain empties and the parent
    // becomes the root hub "usb1".
    int port = parentName.ports.back();
    parentName.ports.pop_back();
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* parent = Find(FormatSysfsName(parentName));
    // The parser already limits ports to 1..kMaxUsbPort, so only the hub's own portCount is
    // checked here; an occupied port fails instead of being overwritten.
    if (parent == nullptr || !parent->device.isHub || port > parent->device.portCount ||
        m_entries.count(sysfsName) != 0) {
        return false;
    }
    // Hubs are opened by their symbolic name: two with one name would make the walk
    // enter the wrong one (or loop).
    if (device.isHub && !device.hubName.empty()) {
        for (const auto& [name, other] : m_entries) {
            if (other.device.hubName == device.hubName) {
                return false;
            }
        }
    }
    Entry entry;
    entry.device = device;
    // The per-bus counter starts at 0 through map default construction, so the first device gets 2
    // (root hubs keep 1), then 3, and after 127 the next is 2 again.
    uint32_t& last = m_lastDeviceNumber[parsed->bus];
    last = last < 2 || last >= 127 ? 2 : last + 1;
    entry.deviceNumber = last;
    m_entries[sysfsName] = entry;
    ++m_generation;
    return true;
}

bool SimTopology::Unplug(const std::string& sysfsName) {
    auto parsed = ParseSysfsName(sysfsName);
    if (!parsed || parsed->IsRootHub()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    bool found = false;
    // Matches the name and its whole subtree: unplugging "1-3" removes "1-3", "1-3.2" and
    // "1-3.2.4", but not "1-30", whose first port is 30.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        auto other = ParseSysfsName(it->first);
        bool below = other && other->bus == parsed->bus &&
                     other->ports.size() >= parsed->ports.size() &&
                     std::equal(parsed->ports.begin(), parsed->ports.end(), other->ports.begin());
        if (below) {
            found = true;
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    // The generation moves only when something was removed, so a failed Unplug keeps the cached
    // tree.
    if (found) {
        ++m_generation;
    }
    return found;
}

std::vector<std::string> SimTopology::DeviceNames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& [name, entry] : m_entries) {
        // Only root hub names start with "usb"; device names start with the bus digits. Map order
        // is by string, so "1-10" comes before "1-2".
        if (name.rfind("usb", 0) != 0) {
            names.push_back(name);
        }
    }
    return names;
}

// An unknown name is ignored; each later failing Open of the device counts this number down to 0.
void SimTopology::FailOpens(const std::string& sysfsName, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(sysfsName);
    if (it != m_entries.end()) {
        it->second.openFailures = count;
    }
}

void SimTopology::FailControllerList(int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listError = error;
}

int SimTopology::PortCountRequests(const std::string& sysfsName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = Find(sysfsName);
    return entry != nullptr ? entry->portCountRequests : 0;
}

// Callers hold m_mutex; the pointer is usable only until the map next changes.
const SimTopology::Entry* SimTopology::Find(const std::string& name) const {
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

// A hub without a custom symbolic name gets the same VID/PID-based name the sysfs backend builds
// with MakeHubName.
std::string SimTopology::HubNameOf(const std::string& name, const Entry& entry) const {
    if (!entry.device.hubName.empty()) {
        return entry.device.hubName;
    }
    return MakeHubName(entry.device.vendorId, entry.device.productId, name);
}

int SimTopology::ListControllers(std::vector<std::string>& paths) {
    paths.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    // An injected error returns with the list already cleared.
    if (m_listError != 0) {
        return m_listError;
    }
    // The list is indexed by bus - 1 with empty strings for gaps: buses 1 and 3 give {"usb1", "",
    // "usb3"}.
    for (const auto& [name, entry] : m_entries) {
        auto parsed = ParseSysfsName(name);
        if (parsed && parsed->IsRootHub()) {
            if (paths.size() < static_cast<size_t>(parsed->bus)) {
                paths.resize(parsed->bus);
            }
            paths[parsed->bus - 1] = name;
        }
    }
    return 0;
}

int SimTopology::Open(const std::string& name, TopologyHandle& handle) {
    handle = kInvalidTopologyHandle;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<std::string> device;
    // A hub given its own symbolic name is found by that name.
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    // Custom hub names are matched first; a name built by MakeHubName falls through to
    // DeviceNameFromOpenName, which takes the text after its last '#'.
    if (name.rfind(kDevicePrefix, 0) == 0) {
        std::string symbolic = name.substr(kDevicePrefix.size());
        for (const auto& [sysfs, entry] : m_entries) {
            if (!entry.device.hubName.empty() && entry.device.hubName == symbolic) {
                device = sysfs;
                break;
            }
        }
    }
    if (!device) {
        device = DeviceNameFromOpenName(name);
    }
    auto it = device ? m_entries.find(*device) : m_entries.end();
    if (it == m_entries.end()) {
        return ENOENT;
    }
    // An injected failure uses up one count and hands out no handle.
    if (it->second.openFailures > 0) {
        --it->second.openFailures;
        return EIO;
    }
    // The handle keeps only the device name, so later calls look the entry up again and see an
    // unplugged device as missing.
    handle = m_handles.Add(*device);
    return 0;
}

void SimTopology::Close(TopologyHandle handle) {
    m_handles.Remove(handle);
}

std::optional<std::string> SimTopology::GetRootHubName(TopologyHandle controller) {
    // The handle table has its own lock, so it is read before m_mutex is taken.
    auto device = m_handles.Get(controller);
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = device ? Find(*device) : nullptr;
    // Only root hub names answer; a handle on an external hub gives none.
    if (entry == nullptr || device->rfind("usb", 0) != 0) {
        return std::nullopt;
    }
    // The speed text matches what the sysfs speed attribute would hold, so RootHubNameFromSpeed
    // yields the same name on both backends; any major other than 1 or 2 maps to "5000".
    const char* speed = entry->usbMajor == 1 ? "12" : entry->usbMajor == 2 ? "480" : "5000";
    return RootHubNameFromSpeed(speed, *device);
}

int SimTopology::GetHubPortCount(TopologyHandle hub, int& portCount) {
    auto device = m_handles.Get(hub);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = device ? m_entries.find(*device) : m_entries.end();
    if (it == m_entries.end()) {
        return ENODEV;
    }
    // Counted before validation, so requests that fail with EINVAL also show up in
    // PortCountRequests.
    ++it->second.portCountRequests;
    // The accepted range 0..255 matches the sysfs backend's ParseDecAttribute(text, 255).
    if (!it->second.device.isHub || it->second.device.portCount < 0 ||
        it->second.device.portCount > 255) {
        return EINVAL;
    }
    portCount = it->second.device.portCount;
    return 0;
}

std::string SimTopology::PortDevice(TopologyHandle hub, int port) const {
    auto device = m_handles.Get(hub);
    return device ? ChildSysfsName(*device, port) : std::string();
}

int SimTopology::GetPortConnectionInfo(TopologyHandle hub, int port, PortConnectionInfo& info) {
    info = PortConnectionInfo{};
    auto device = m_handles.Get(hub);
    std::string child = PortDevice(hub, port);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A closed handle or unplugged hub gives ENODEV, a port the name cannot carry gives EINVAL,
    // and an empty port gives 0 with info left default.
    if (!device || Find(*device) == nullptr) {
        return ENODEV;  // the hub went away
    }
    if (child.empty()) {
        return EINVAL;
    }
    const Entry* entry = Find(child);
    if (entry == nullptr) {
        return 0;
    }
    info.connectionStatus = kDeviceConnected;
    info.currentConfigurationValue = entry->device.configurationValue;
    info.deviceIsHub = entry->device.isHub;
    info.vendorId = entry->device.vendorId;
    info.productId = entry->device.productId;
    info.bcdUsb = entry->device.bcdUsb;
    return 0;
}

std::optional<std::string> SimTopology::GetPortHubName(TopologyHandle hub, int port) {
    std::string child = PortDevice(hub, port);
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = Find(child);
    if (entry == nullptr || !entry->device.isHub) {
        return std::nullopt;
    }
    return HubNameOf(child, *entry);
}

std::optional<std::string> SimTopology::GetPortDriverKey(TopologyHandle hub, int port) {
    std::string child = PortDevice(hub, port);
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = Find(child);
    // The driver key is the child's own name, the same text GetNodeDriverKey returns for its tree
    // node.
    if (entry == nullptr || !entry->device.hasDriverKey) {
        return std::nullopt;
    }
    return child;
}

bool SimTopology::LocateRootNode(DevNode& root) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The tree is rebuilt only when m_generation moved since the last build.
        if (m_treeGeneration == m_generation) {
            root = m_tree.Root();
            return true;
        }
        for (const auto& [name, entry] : m_entries) {
            // Devices with inDeviceTree false are left out, so their driver key matches no node.
            if (entry.device.inDeviceTree) {
                names.push_back(name);
            }
        }
        m_treeGeneration = m_generation;
        m_tree.Rebuild(names);  // under the lock, so no walk sees a half-done tree
    }
    root = m_tree.Root();
    return true;
}

bool SimTopology::GetChild(DevNode node, DevNode& child) {
    // DeviceTree locks itself, so the tree queries do not take m_mutex.
    return m_tree.Child(node, child);
}

bool SimTopology::GetSibling(DevNode node, DevNode& sibling) {
    return m_tree.Sibling(node, sibling);
}

bool SimTopology::GetParent(DevNode node, DevNode& parent) {
    return m_tree.Parent(node, parent);
}

std::optional<std::string> SimTopology::GetNodeDriverKey(DevNode node) {
    return m_tree.Name(node);
}

std::optional<std::string> SimTopology::GetNodeInstanceId(DevNode node) {
    // The node's name is taken from the tree first; an entry unplugged since the rebuild then
    // gives none.
    auto name = m_tree.Name(node);
    if (!name) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = Find(*name);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return MakeInstanceId(entry->device.vendorId, entry->device.productId, *name);
}

std::optional<uint32_t> SimTopology::GetNodeDeviceNumber(DevNode node) {
    auto name = m_tree.Name(node);
    if (!name) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = Find(*name);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->deviceNumber;
}

}  // namespace prov

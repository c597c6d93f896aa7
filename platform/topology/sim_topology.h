#pragma once
// SimTopology: a USB tree described as data, for tests and the simulated bench. Devices
// carry the names sysfs would give them ("1-3", "1-3.2"), so the walk produces the same
// locations, device paths and identities as on real hardware, and the simulated USB
// backend finds a device by the name in its identity. Plug and Unplug may run on one thread while
// walks run on another: every operation takes the object's lock.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/topology/sysfs_names.h"
#include "platform/topology/topology_backend.h"

namespace prov {

// One simulated USB device.
struct SimUsbDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdUsb = 0x0200;
    uint8_t configurationValue = 1;  // 0: attached but not configured
    bool isHub = false;
    int portCount = 4;         // hubs only
    bool hasDriverKey = true;  // false: the port reports no driver key
    bool inDeviceTree = true;  // false: its driver key matches no node of the device tree
    std::string hubName;       // hubs: symbolic name; empty = MakeHubName(...)
};

class SimTopology final : public TopologyBackend {
public:
    SimTopology() = default;

    // Adds (or replaces) the controller of bus `bus` (1..kMaxUsbBus) whose root hub has
    // `portCount` ports; `usbMajor` 1 gives a USB 1.x root hub, 2 a 2.0, 3 a 3.x one.
    void AddController(int bus, int portCount, int usbMajor = 2);
    // Removes a controller and everything below it.
    void RemoveController(int bus);
    // Attaches a device on the port its name spells; it gets the next device number of its
    // bus (2..127, then from 2 again), as the kernel numbers each enumeration afresh. False when
    // the name is not a device name, the parent is missing or not a hub, the port is out of the
    // parent's range, the port is taken, or a hub's own hubName is already in use.
    bool Plug(const std::string& sysfsName, const SimUsbDevice& device);
    // Detaches a device and everything below it. False when nothing is there.
    bool Unplug(const std::string& sysfsName);
    // Names of the attached devices, root hubs excluded, in name order.
    std::vector<std::string> DeviceNames() const;

    // Faults: the next `count` opens of a device fail with EIO; the controller list fails
    // with `error` (0 = works).
    void FailOpens(const std::string& sysfsName, int count);
    void FailControllerList(int error);
    // How often a device (root hub "usbN" or hub) was asked for its port count.
    int PortCountRequests(const std::string& sysfsName) const;

    int ListControllers(std::vector<std::string>& paths) override;
    int Open(const std::string& name, TopologyHandle& handle) override;
    void Close(TopologyHandle handle) override;
    std::optional<std::string> GetRootHubName(TopologyHandle controller) override;
    int GetHubPortCount(TopologyHandle hub, int& portCount) override;
    int GetPortConnectionInfo(TopologyHandle hub, int port, PortConnectionInfo& info) override;
    std::optional<std::string> GetPortHubName(TopologyHandle hub, int port) override;
    std::optional<std::string> GetPortDriverKey(TopologyHandle hub, int port) override;
    bool LocateRootNode(DevNode& root) override;
    bool GetChild(DevNode node, DevNode& child) override;
    bool GetSibling(DevNode node, DevNode& sibling) override;
    bool GetParent(DevNode node, DevNode& parent) override;
    std::optional<std::string> GetNodeDriverKey(DevNode node) override;
    std::optional<std::string> GetNodeInstanceId(DevNode node) override;
    std::optional<uint32_t> GetNodeDeviceNumber(DevNode node) override;
    std::optional<std::string> GetNodeSysfsName(DevNode node) override { return m_tree.Name(node); }

private:
    struct Entry {
        SimUsbDevice device;
        int usbMajor = 2;  // root hubs
        int openFailures = 0;
        int portCountRequests = 0;
        uint32_t deviceNumber = 1;  // root hubs 1; devices numbered per bus as plugged
    };
    // Caller holds m_mutex.
    const Entry* Find(const std::string& name) const;
    std::string PortDevice(TopologyHandle hub, int port) const;
    std::string HubNameOf(const std::string& name, const Entry& entry) const;

    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;  // root hubs "usbN" and devices
    int m_listError = 0;
    std::map<int, uint32_t> m_lastDeviceNumber;  // per bus
    uint64_t m_generation = 1;                   // bumped by every change of the tree
    uint64_t m_treeGeneration = 0;               // the generation m_tree was built from
    HandleTable m_handles;
    DeviceTree m_tree;
};

}  // namespace prov

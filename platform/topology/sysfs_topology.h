#pragma once
// SysfsTopology: the USB tree as Linux sysfs shows it, read below a root directory
// (default "/sys"; tests point it at a fixture tree). It reads <root>/bus/usb/devices/,
// whose entries are the device directories (or symlinks to them):
//   - each root hub usbN plays a host controller; ListControllers indexes them so that
//     controller number = bus number; its path is the root hub's resolved device path
//     (e.g. /sys/devices/pci0000:00/0000:00:14.0/usb3), which stays the same for one
//     controller and differs for a controller that takes over a reused bus number; the
//     path opens only while it still names that bus's root hub;
//   - a root hub's symbolic name comes from its `speed` (sysfs_names.h);
//   - a hub's port count is its `maxchild`; a device opens when its directory exists
//     and its `maxchild` can be read;
//   - a port is connected when the child's directory exists; the configuration value is
//     `bConfigurationValue` (empty = 0), the hub flag `bDeviceClass` 09, the ids
//     `idVendor`/`idProduct`, bcdUSB from `descriptors`;
//   - a device's driver key is its sysfs name; its instance id
//     "USB\VID_xxxx&PID_xxxx\<sysfs name>".
// A device's class, ids and bcdUSB are read once per device directory (known by its inode
// and change time, which a replugged device does not keep); bConfigurationValue and
// maxchild are read at every query. A walk asks for the device tree once per device; the directory
// is listed again at the first LocateRootNode after a controller list or a root hub open (the start
// of a walk and of each controller), not at every call. A port whose attributes are missing, junk
// or out of range fails its query with an errno code; nothing throws.

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/topology/sysfs_names.h"
#include "platform/topology/topology_backend.h"

namespace prov {

class SysfsTopology final : public TopologyBackend {
public:
    explicit SysfsTopology(std::string root = "/sys");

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

    // <root>/bus/usb/devices
    const std::string& DevicesDir() const { return m_devicesDir; }

private:
    // Reads an attribute (at most 4 KiB). Returns 0 or an errno code.
    int ReadAttribute(const std::string& device, const char* attribute, std::string& text) const;
    // 0 when the device's directory exists, else an errno code.
    int DeviceExists(const std::string& device) const;
    int ListDeviceNames(std::vector<std::string>& names) const;
    // The device's directory with every symlink resolved; `device` itself when it has none.
    std::string ResolvedPath(const std::string& device) const;
    // The device on a port of an open hub; empty when the handle is unknown.
    std::string PortDevice(TopologyHandle hub, int port) const;

    // Marks the device tree for listing again and forgets the ids read for instance ids.
    void MarkTreeStale();

    // What the device descriptor says, as its attributes give it.
    struct Identity {
        uint8_t deviceClass = 0;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint16_t bcdUsb = 0;
    };
    // The identity of a present device. Returns 0, or an errno code: ENOENT when the
    // device's directory is missing, EINVAL when an attribute is junk.
    int ReadIdentity(const std::string& device, Identity& identity);
    struct CachedIdentity {
        uint64_t dev = 0, ino = 0;
        int64_t ctimeSec = 0, ctimeNsec = 0;
        Identity identity;
    };

    std::string m_devicesDir;
    HandleTable m_handles;
    DeviceTree m_tree;
    mutable std::mutex m_cacheMutex;
    bool m_treeStale = true;
    // idVendor/idProduct read by the last port queries, by device name.
    std::unordered_map<std::string, std::pair<uint16_t, uint16_t>> m_ids;
    std::unordered_map<std::string, CachedIdentity> m_identities;
};

}  // namespace prov

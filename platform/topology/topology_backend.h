#pragma once
// TopologyBackend: the platform operations that the USB topology walk (discovery/jx_scan)
// needs, and nothing more. One implementation reads Linux sysfs (sysfs_topology.h), one
// serves a tree described as data (sim_topology.h); the walk gets the one to use as a
// constructor argument.
//
// Names. A controller is addressed by the path ListControllers gives for it, or by the
// legacy name "\\.\HCD<n>" (n = 0, 1, ...). A hub is addressed by "\\.\" followed by its
// symbolic name (GetRootHubName, GetPortHubName). Error codes are errno values (0 = ok).
//
// Thread safety: every operation may be called from any thread, also while the tree
// changes (simulated plug and unplug); each call sees the tree as it stands at that call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace prov {

// An open controller or hub; kInvalidTopologyHandle when an open failed.
using TopologyHandle = int;
inline constexpr TopologyHandle kInvalidTopologyHandle = -1;

// A node of the device tree. Node ids stay the same for the same device for the life of
// the backend object (a device that returns to the same port gets its old id back).
using DevNode = uint32_t;

// ConnectionStatus values of PortConnectionInfo.
inline constexpr int kNoDeviceConnected = 0;
inline constexpr int kDeviceConnected = 1;

// What a hub reports about one of its ports.
struct PortConnectionInfo {
    int connectionStatus = kNoDeviceConnected;
    uint8_t currentConfigurationValue = 0;  // 0: attached but not configured
    bool deviceIsHub = false;
    uint16_t vendorId = 0;   // idVendor of the device descriptor
    uint16_t productId = 0;  // idProduct
    uint16_t bcdUsb = 0;     // bcdUSB
};

class TopologyBackend {
public:
    virtual ~TopologyBackend() = default;

    // Lists the present host controllers. On success returns 0 and fills `paths` with one
    // entry per member index (index i is controller number i + 1); an empty entry means
    // no controller at that index and is skipped. On failure returns an error code and
    // leaves `paths` empty.
    virtual int ListControllers(std::vector<std::string>& paths) = 0;

    // Opens a controller (its path or "\\.\HCD<n>") or a hub ("\\.\" + symbolic name).
    // Returns 0 and a handle, or an error code and kInvalidTopologyHandle.
    virtual int Open(const std::string& name, TopologyHandle& handle) = 0;
    // Releases a handle from Open; an invalid or unknown handle is ignored.
    virtual void Close(TopologyHandle handle) = 0;

    // Symbolic name of the root hub of an open controller, or none. A USB 1.x root hub's
    // name contains "USB#ROOT_HUB#"; a USB 2.0 or later one's "USB#ROOT_HUB20#" or
    // "USB#ROOT_HUB30#".
    virtual std::optional<std::string> GetRootHubName(TopologyHandle controller) = 0;

    // Hub information: the number of downstream ports (0..255) of an open hub. Returns 0
    // or an error code (then `portCount` is untouched).
    virtual int GetHubPortCount(TopologyHandle hub, int& portCount) = 0;

    // Connection information of port `port` (1-based) of an open hub. Returns 0 with
    // `info` filled (connectionStatus kNoDeviceConnected for an empty port, the other
    // fields then zero), or an error code when the port cannot be queried or what it
    // reports cannot be read.
    virtual int GetPortConnectionInfo(TopologyHandle hub, int port, PortConnectionInfo& info) = 0;

    // Symbolic name of the hub attached to a port, or none (no device, not a hub).
    virtual std::optional<std::string> GetPortHubName(TopologyHandle hub, int port) = 0;

    // Driver key of the device attached to a port, or none (no device, no driver key).
    virtual std::optional<std::string> GetPortDriverKey(TopologyHandle hub, int port) = 0;

    // The device tree: its root, and the first child / next sibling / parent of a node.
    // Each returns false when there is no such node.
    virtual bool LocateRootNode(DevNode& root) = 0;
    virtual bool GetChild(DevNode node, DevNode& child) = 0;
    virtual bool GetSibling(DevNode node, DevNode& sibling) = 0;
    virtual bool GetParent(DevNode node, DevNode& parent) = 0;

    // Driver key of a node (matches GetPortDriverKey of the same device), or none.
    virtual std::optional<std::string> GetNodeDriverKey(DevNode node) = 0;
    // Instance id of a node, "USB\VID_xxxx&PID_xxxx\<sysfs name>", or none.
    virtual std::optional<std::string> GetNodeInstanceId(DevNode node) = 0;
    // The bus's device number of a node (sysfs devnum, 1..127), or none. The kernel gives
    // a device a new number on every enumeration, so a device that replaces another on the
    // same port, or the same device plugged in again, has a different number.
    virtual std::optional<uint32_t> GetNodeDeviceNumber(DevNode node) {
        (void)node;
        return std::nullopt;
    }
    // The sysfs name of a node ("1-3.2": bus and port chain), or none (no such node, or a
    // platform whose device tree does not name nodes by port). A backend that wraps another
    // must pass it on: the pipe layer finds the device by this name.
    virtual std::optional<std::string> GetNodeSysfsName(DevNode node) = 0;
};

}  // namespace prov

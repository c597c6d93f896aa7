#pragma once
// Helpers shared by the sysfs and the simulated topology: USB device names as sysfs gives
// them ("usb2" for the root hub of bus 2, "2-3" for port 3 of that root hub, "2-3.1" for
// port 1 of a hub on 2-3), attribute parsing, a device tree over such names and a table
// of open handles. All parsers take untrusted text and never throw.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/topology/topology_backend.h"

namespace prov {

inline constexpr int kMaxUsbBus = 999;     // largest bus number accepted in a name
inline constexpr int kMaxUsbPort = 255;    // largest port number accepted in a name
inline constexpr size_t kMaxUsbDepth = 7;  // root hub port + up to six hubs (USB tier limit)

// A parsed device name: bus number and the port chain (empty for the root hub).
struct SysfsName {
    int bus = 0;
    std::vector<int> ports;
    bool IsRootHub() const { return ports.empty(); }
    bool operator==(const SysfsName&) const = default;
};

// Parses "usbN" or "N-p[.p]...". Rejects interfaces ("1-3:1.0"), leading zeros, numbers
// out of range, chains deeper than kMaxUsbDepth and anything else.
std::optional<SysfsName> ParseSysfsName(std::string_view name);
std::string FormatSysfsName(const SysfsName& name);
// Name of the device on port `port` of the hub `parent` ("usb1",3 -> "1-3";
// "1-3",2 -> "1-3.2"); empty when `parent` is not a valid name.
std::string ChildSysfsName(std::string_view parent, int port);
// The station's location text of a device name: "1-3.2" -> "1-3-2", "usb1" -> "1".
std::string LocationOfSysfsName(std::string_view name);

// Attribute text as sysfs gives it: surrounding blanks and one trailing newline are
// ignored. Hex without "0x" (idVendor "3a17"), decimal (maxchild "4"). None for empty
// text, junk, or a value above `max`.
std::optional<uint32_t> ParseHexAttribute(std::string_view text, uint32_t max);
std::optional<uint32_t> ParseDecAttribute(std::string_view text, uint32_t max);
// bcdUSB from the raw `descriptors` file (the device descriptor comes first: bLength 18,
// bDescriptorType 1, bcdUSB little-endian at offset 2). None when it is too short or not
// a device descriptor.
std::optional<uint16_t> BcdUsbFromDescriptors(std::string_view bytes);
// "USB\VID_3A17&PID_5A21\1-3.2".
std::string MakeInstanceId(uint16_t vendorId, uint16_t productId, std::string_view name);
// Root hub symbolic name from the sysfs `speed` attribute (Mbit/s): "1.5"/"12" ->
// "USB#ROOT_HUB#usbN", "480" -> "USB#ROOT_HUB20#usbN", 5000 and above ->
// "USB#ROOT_HUB30#usbN". None for other text.
std::optional<std::string> RootHubNameFromSpeed(std::string_view speed, std::string_view rootHub);
// External hub symbolic name: "USB#VID_xxxx&PID_xxxx#<sysfs name>".
std::string MakeHubName(uint16_t vendorId, uint16_t productId, std::string_view name);
// The device name inside a name given to TopologyBackend::Open: "\\.\HCD<n>" -> "usb<n+1>",
// "\\.\<symbolic name>" -> its last '#'-separated field, anything else as it stands.
// None when the result is not a valid device name.
std::optional<std::string> DeviceNameFromOpenName(std::string_view openName);

// A device tree over device names, rebuilt from a listing: the root (no name) has the
// root hubs as children in bus order; each device's children are the devices on its
// ports in port order. Names without their parent in the listing are left out. Node ids
// are interned per name and never reused. Rebuilding from the same listing as before
// keeps the tree as it is. Thread-safe.
class DeviceTree {
public:
    DeviceTree();
    void Rebuild(const std::vector<std::string>& names);
    DevNode Root() const { return kRoot; }
    bool Child(DevNode node, DevNode& child) const;
    bool Sibling(DevNode node, DevNode& sibling) const;
    bool Parent(DevNode node, DevNode& parent) const;
    // The device name of a node in the current tree; none for the root and for nodes
    // not in the tree.
    std::optional<std::string> Name(DevNode node) const;

private:
    static constexpr DevNode kRoot = 1;
    struct Links {
        DevNode parent = 0, child = 0, sibling = 0;
    };
    DevNode Intern(const std::string& name);
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, DevNode> m_ids;
    std::vector<std::string> m_names;            // by id
    std::unordered_map<DevNode, Links> m_links;  // nodes of the current tree
    std::vector<std::string> m_listing;          // what the current tree was built from
    bool m_hasListing = false;
};

// Open handles, each naming one device. Thread-safe.
class HandleTable {
public:
    TopologyHandle Add(std::string deviceName);
    void Remove(TopologyHandle handle);
    std::optional<std::string> Get(TopologyHandle handle) const;

private:
    mutable std::mutex m_mutex;
    TopologyHandle m_next = 1;
    std::map<TopologyHandle, std::string> m_handles;
};

}  // namespace prov

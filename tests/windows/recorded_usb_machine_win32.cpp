/*
 * Simulates a recorded Windows USB machine behind the TopologyApi calls: one controller and a root
 * hub with kHubs hubs, each carrying kHubPorts loader devices, plus a configuration-manager node
 * tree whose nodes match the ports by driver key. RecordedMachine answers Create, IoControl and
 * the tree walks from maps filled in its constructor. It can also inject faults: a hub whose opens
 * fail, a device that vanishes when its driver key is asked for, or a port whose node is missing.
 * Recorded wires the machine into a SetupApiTopology and exposes its open-file and open-handle
 * counts so tests can check that nothing stays open. MakeRecordedTopology is the only function
 * outside the anonymous namespace.
 */
#include "tests/windows/recorded_usb_machine_win32.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/topology/setupapi_topology_win32.h"
// After windows.h.
#include <usbioctl.h>
#include <winioctl.h>

namespace prov::test {
namespace {

constexpr int kHubs = kRecordedHubs;
constexpr int kHubPorts = kRecordedHubPorts;
constexpr uint16_t kLoaderPid = kRecordedLoaderPid;
constexpr uint16_t kLoaderVendorId = 0x3A17;
const std::wstring kController =
    L"\\\\?\\PCI#VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10#3&11583659&0&A0#"
    L"{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const std::wstring kRootHub = L"USB#ROOT_HUB20#4&2b3a1c&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// Hub names differ only in the hub number placed before the interface GUID.
std::wstring HubName(int hub) {
    return L"USB#VID_05E3&PID_0608#5&1f2e&0&" + std::to_wstring(hub) +
           L"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
}

// One port as its hub reports it.
struct Port {
    bool connected = false;
    bool isHub = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t address = 0;
    // Set only for hub ports; it is what the connection-name request returns.
    std::wstring hubName;
    // Links the port to its node in `nodes`. Unplug and the fault settings find devices by this
    // key.
    std::wstring driverKey;
};

// A node of the configuration manager's tree.
struct Node {
    // 0 marks the root, and Parent refuses to go above it.
    DEVINST parent = 0;
    std::wstring driverKey;
    std::wstring instanceId;
};

// The recorded machine. Files are opened by name: the controller (by its interface path or
// as "\\.\HCD0") or a hub ("\\.\" + its name).
class RecordedMachine final : public TopologyApi {
public:
    // Keys have no "\\.\" prefix; Create strips that prefix before looking a name up.
    std::map<std::wstring, std::vector<Port>> hubs;  // by symbolic name
    std::map<DEVINST, Node> nodes;                   // DEVINST 1 is the root
    std::set<std::wstring> unplugged;                // hub names whose opens now fail
    std::wstring goneOnDriverKeyRequest;             // a device pulled when its key is asked
    int openFiles = 0;

    // Numbers nodes as follows: 1 is the root, 2 the controller, 3 the root hub, then each hub's
    // node followed by its ports' nodes. With two hubs of two ports each, that gives hub 1 = 4,
    // its ports 5 and 6, hub 2 = 7, its ports 8 and 9. USB addresses start at 2 and count up
    // across hubs and devices alike.
    RecordedMachine() {
        hubs[kRootHub].resize(kHubs);
        nodes[1] = Node{0, L"", L"HTREE\\ROOT\\0"};
        nodes[2] = Node{1, L"{36fc9e7d-f795-11d2-af12-00c04fb952ac}\\0000",
                        L"PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0"};
        nodes[3] = Node{2, L"{36fc9e60-c465-11cf-8056-444553540000}\\0000",
                        L"USB\\ROOT_HUB20\\4&2B3A1C&0"};
        DEVINST next = 4;
        uint16_t address = 2;
        for (int h = 1; h <= kHubs; ++h) {
            DEVINST hubNode = next++;
            std::wstring hubKey =
                L"{36fc9e60-c465-11cf-8056-444553540000}\\000" + std::to_wstring(h);
            nodes[hubNode] =
                Node{3, hubKey, L"USB\\VID_05E3&PID_0608\\5&1F2E&0&" + std::to_wstring(h)};
            // Root hub port h-1 records hub h as a connected hub with its name and key, so a walk
            // from the root hub reaches it.
            hubs[kRootHub][h - 1] = Port{true, true, 0x05E3, 0x0608, address++, HubName(h), hubKey};
            std::vector<Port>& ports = hubs[HubName(h)];
            for (int p = 1; p <= kHubPorts; ++p) {
                // Loader keys append the hub and port digits after "00", so hub 1 port 3 gives a
                // key ending in "0013". LoaderKey builds the same string so that faults can aim at
                // a port.
                std::wstring key = L"{88bae032-5a81-49f0-bc3d-a4ff138216d6}\\00" +
                                   std::to_wstring(h) + std::to_wstring(p);
                nodes[next++] = Node{hubNode, key,
                                     L"USB\\VID_3A17&PID_5A21\\6&" + std::to_wstring(h) + L"A7&0&" +
                                         std::to_wstring(p)};
                ports.push_back(
                    Port{true, false, kLoaderVendorId, kLoaderPid, address++, L"", key});
            }
        }
    }

    DWORD ListHostControllers(std::vector<std::wstring>& paths) override {
        paths = {kController};
        return ERROR_SUCCESS;
    }
    // Only the controller (by its path or as HCD0) and known, not-unplugged hubs can be opened. A
    // handle's value is its index in m_files plus one, so no handle is 0 and every open gets a new
    // value.
    DWORD Create(const std::wstring& name, HANDLE& file) override {
        file = INVALID_HANDLE_VALUE;
        std::wstring object = name;
        if (name == kController || name == L"\\\\.\\HCD0") {
            object = kController;
        } else if (name.rfind(L"\\\\.\\", 0) == 0 && hubs.count(name.substr(4)) != 0 &&
                   unplugged.count(name.substr(4)) == 0) {
            object = name.substr(4);
        } else {
            return ERROR_FILE_NOT_FOUND;
        }
        m_files.push_back(object);
        file = reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_files.size()));
        ++openFiles;
        return ERROR_SUCCESS;
    }
    // Only the count goes down; m_files keeps the entry, so handle values are never reused.
    void Close(HANDLE) override { --openFiles; }
    DWORD IoControl(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD& returned) override {
        // at() throws for a handle that Create never returned.
        const std::wstring& object = m_files.at(reinterpret_cast<intptr_t>(file) - 1);
        returned = 0;
        if (object == kController) {
            // The controller answers only the root hub's name.
            return code == IOCTL_USB_GET_ROOT_HUB_NAME
                       ? NameReply(kRootHub, offsetof(USB_ROOT_HUB_NAME, RootHubName), 0, out,
                                   outSize, returned)
                       : ERROR_INVALID_FUNCTION;
        }
        const std::vector<Port>& ports = hubs.at(object);
        if (code == IOCTL_USB_GET_NODE_INFORMATION) {
            if (outSize < sizeof(USB_NODE_INFORMATION)) {
                return ERROR_INSUFFICIENT_BUFFER;
            }
            USB_NODE_INFORMATION node{};
            node.NodeType = UsbHub;
            // The port count comes from the hub's vector, e.g. kHubs for the root hub.
            node.u.HubInformation.HubDescriptor.bNumberOfPorts = static_cast<UCHAR>(ports.size());
            std::memcpy(out, &node, sizeof node);
            returned = sizeof node;
            return ERROR_SUCCESS;
        }
        // The port index is the first ULONG of the input and is 1-based. A short input, 0, or an
        // index beyond the hub's ports gives ERROR_INVALID_PARAMETER.
        ULONG index = 0;
        if (inSize < sizeof index) {
            return ERROR_INVALID_PARAMETER;
        }
        std::memcpy(&index, in, sizeof index);
        if (index < 1 || index > ports.size()) {
            return ERROR_INVALID_PARAMETER;
        }
        const Port& port = ports[index - 1];
        if (code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION) {
            return ConnectionReply(port, index, out, outSize, returned);
        }
        if (code == IOCTL_USB_GET_NODE_CONNECTION_NAME) {
            // A non-hub port passes an empty name, which NameReply answers with
            // ERROR_INVALID_PARAMETER.
            return NameReply(port.isHub ? port.hubName : L"",
                             offsetof(USB_NODE_CONNECTION_NAME, NodeName), index, out, outSize,
                             returned);
        }
        if (code == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME) {
            // Fires once: Unplug clears the port, so later requests find an empty key and get
            // ERROR_INVALID_PARAMETER from NameReply.
            if (!port.driverKey.empty() && port.driverKey == goneOnDriverKeyRequest) {
                Unplug(port.driverKey);
                return ERROR_DEVICE_NOT_CONNECTED;
            }
            return NameReply(port.driverKey,
                             offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName), index,
                             out, outSize, returned);
        }
        return ERROR_INVALID_FUNCTION;
    }
    CONFIGRET LocateRoot(DEVINST& root) override {
        root = 1;
        return CR_SUCCESS;
    }
    // Returns the lowest-numbered child. The id != 1 test stops the root, whose parent is 0, from
    // being reported as a child of node 0.
    CONFIGRET Child(DEVINST node, DEVINST& child) override {
        for (const auto& [id, entry] : nodes) {
            if (entry.parent == node && id != 1) {
                child = id;
                return CR_SUCCESS;
            }
        }
        return CR_NO_SUCH_DEVNODE;
    }
    CONFIGRET Sibling(DEVINST node, DEVINST& sibling) override {
        auto self = nodes.find(node);
        if (self == nodes.end()) {
            return CR_NO_SUCH_DEVNODE;
        }
        // Scans only the entries after this one in key order. Child followed by repeated Sibling
        // calls therefore visits children in increasing DEVINST order.
        for (auto it = std::next(self); it != nodes.end(); ++it) {
            if (it->second.parent == self->second.parent) {
                sibling = it->first;
                return CR_SUCCESS;
            }
        }
        return CR_NO_SUCH_DEVNODE;
    }
    CONFIGRET Parent(DEVINST node, DEVINST& parent) override {
        auto it = nodes.find(node);
        if (it == nodes.end() || it->second.parent == 0) {
            return CR_NO_SUCH_DEVNODE;
        }
        parent = it->second.parent;
        return CR_SUCCESS;
    }
    CONFIGRET DriverKey(DEVINST node, std::wstring& key) override {
        auto it = nodes.find(node);
        if (it == nodes.end()) {
            return CR_NO_SUCH_DEVNODE;
        }
        key = it->second.driverKey;
        // The root has no driver key and answers CR_NO_SUCH_VALUE.
        return key.empty() ? CR_NO_SUCH_VALUE : CR_SUCCESS;
    }
    CONFIGRET DeviceId(DEVINST node, std::wstring& id) override {
        auto it = nodes.find(node);
        if (it == nodes.end()) {
            return CR_NO_SUCH_DEVNODE;
        }
        id = it->second.instanceId;
        return CR_SUCCESS;
    }

    // The device with driver key `key` leaves: its port is empty, its node gone.
    void Unplug(const std::wstring& key) {
        // The cleared port reports NoDeviceConnected, and the matching node leaves the tree, so
        // neither a hub walk nor a tree walk finds the device.
        for (auto& [name, ports] : hubs) {
            for (Port& port : ports) {
                if (port.driverKey == key) {
                    port = Port{};
                }
            }
        }
        std::erase_if(nodes, [&](const auto& entry) { return entry.second.driverKey == key; });
    }

private:
    // A name reply as the hub driver gives it: a buffer too small for the name gets the
    // head with the length the whole reply needs.
    static DWORD NameReply(const std::wstring& name, size_t head, ULONG index, void* out,
                           DWORD outSize, DWORD& returned) {
        if (name.empty()) {
            return ERROR_INVALID_PARAMETER;
        }
        // The full reply length is the head plus the name and its terminating null in wide
        // characters. For a 3-character name with 2-byte wchar_t, that is head + 8.
        ULONG actual = static_cast<ULONG>(head + (name.size() + 1) * sizeof(wchar_t));
        std::vector<unsigned char> reply(std::max<size_t>(actual, head + sizeof(wchar_t)), 0);
        // The root hub name reply starts directly with its length. Connection replies put the port
        // index first and the length after it.
        size_t lengthAt = head == offsetof(USB_ROOT_HUB_NAME, RootHubName) ? 0 : sizeof(ULONG);
        if (lengthAt != 0) {
            std::memcpy(reply.data(), &index, sizeof index);
        }
        std::memcpy(reply.data() + lengthAt, &actual, sizeof actual);
        std::memcpy(reply.data() + head, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
        // A short buffer gets only its first outSize bytes, but the length field still holds the
        // full size, so the caller can ask again with a buffer that large. The call succeeds
        // either way.
        returned = std::min<DWORD>(outSize, actual);
        std::memcpy(out, reply.data(), returned);
        return ERROR_SUCCESS;
    }
    static DWORD ConnectionReply(const Port& port, ULONG index, void* out, DWORD outSize,
                                 DWORD& returned) {
        // Disconnected ports leave the descriptor zeroed and report NoDeviceConnected.
        if (outSize < sizeof(USB_NODE_CONNECTION_INFORMATION)) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        USB_NODE_CONNECTION_INFORMATION info{};
        info.ConnectionIndex = index;
        info.ConnectionStatus = port.connected ? DeviceConnected : NoDeviceConnected;
        if (port.connected) {
            info.DeviceDescriptor.bLength = sizeof info.DeviceDescriptor;
            info.DeviceDescriptor.bcdUSB = 0x0200;
            info.DeviceDescriptor.idVendor = port.vendorId;
            info.DeviceDescriptor.idProduct = port.productId;
            info.CurrentConfigurationValue = 1;
            info.DeviceIsHub = port.isHub ? TRUE : FALSE;
            info.DeviceAddress = port.address;
        }
        std::memcpy(out, &info, sizeof info);
        // The size is that of the fixed struct alone, with no pipe entries after it.
        returned = sizeof info;  // no open pipes listed
        return ERROR_SUCCESS;
    }

    std::vector<std::wstring> m_files;  // HANDLE value - 1 -> object
};

// Must match the key format used in the RecordedMachine constructor, or a fault would name no
// port.
std::wstring LoaderKey(int hub, int port) {
    return L"{88bae032-5a81-49f0-bc3d-a4ff138216d6}\\00" + std::to_wstring(hub) +
           std::to_wstring(port);
}

class Recorded final : public RecordedTopology {
public:
    // A hub number of 0 means no fault of that kind. Faults are applied in the body, after
    // m_topology is built but before any call goes through Backend().
    explicit Recorded(const RecordedFaults& faults) : m_topology(m_machine) {
        if (faults.goneOnDriverKeyHub != 0) {
            m_machine.goneOnDriverKeyRequest =
                LoaderKey(faults.goneOnDriverKeyHub, faults.goneOnDriverKeyPort);
        }
        if (faults.nodeLeftHub != 0) {
            std::wstring key = LoaderKey(faults.nodeLeftHub, faults.nodeLeftPort);
            // Only the node is removed, so the hub still reports a connected device whose driver
            // key has no node in the tree.
            std::erase_if(m_machine.nodes,
                          [&](const auto& entry) { return entry.second.driverKey == key; });
        }
        if (faults.pulledHub != 0) {
            // The pulled hub stays listed on its root hub port, but every open of it fails with
            // ERROR_FILE_NOT_FOUND.
            m_machine.unplugged.insert(HubName(faults.pulledHub));
        }
    }
    TopologyBackend& Backend() override { return m_topology; }
    int OpenFiles() const override { return m_machine.openFiles; }
    size_t OpenHandles() const override { return m_topology.OpenHandleCount(); }

private:
    RecordedMachine m_machine;
    // Declared after m_machine, so the machine exists when m_topology is built from it and is
    // destroyed after it.
    SetupApiTopology m_topology;
};

}  // namespace

// Returns an owning pointer whose faults are fixed at construction.
std::unique_ptr<RecordedTopology> MakeRecordedTopology(const RecordedFaults& faults) {
    return std::make_unique<Recorded>(faults);
}

}  // namespace prov::test

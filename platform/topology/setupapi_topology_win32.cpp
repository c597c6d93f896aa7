/*
 * Implements the Windows USB topology backend. SystemTopologyApi forwards each call to SetupAPI,
 * CreateFile/DeviceIoControl or the configuration manager, while SetupApiTopology turns results
 * into UTF-8 strings, errno codes and small integer handles mapped to HANDLEs under one mutex.
 * Names of varying length are fetched in two requests: a fixed head for ActualLength, then a
 * buffer of that size read by NameInReply. Device numbers depend on call order:
 * GetPortConnectionInfo records a port's USB address, GetPortDriverKey moves it under the port's
 * driver key, and GetNodeDeviceNumber finds it by a node's driver key.
 */
#include "platform/topology/setupapi_topology_win32.h"

#include "platform/topology/make_topology_win32.h"

#include <cerrno>
#include <cstring>

// windows.h comes first through the header; the GUIDs are defined in this file.
#include <initguid.h>
#include <setupapi.h>
#include <usbioctl.h>
#include <usbiodef.h>
#include <winioctl.h>

#include "support/text.h"

namespace prov {
namespace {

// Room for the pipe entries the hub driver appends to a port's connection information.
constexpr size_t kConnectionPipeRoom = 30;
// The driver-key buffer is sized in bytes because CM_Get_DevNode_Registry_PropertyW takes a byte
// count; the device ID buffer is in characters because CM_Get_Device_IDW takes a character count.
constexpr ULONG kDriverKeyBytes = 1024;
constexpr ULONG kDeviceIdChars = 512;

class SystemTopologyApi final : public TopologyApi {
public:
    // The loop ends at the first index where SetupDiEnumDeviceInterfaces fails, and the function
    // still returns success. A failure partway through therefore just shortens the list.
    DWORD ListHostControllers(std::vector<std::wstring>& paths) override {
        paths.clear();
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HOST_CONTROLLER, nullptr,
                                            nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            return GetLastError();
        }
        // cbSize must be set before enumerating, or SetupDiEnumDeviceInterfaces rejects the
        // structure.
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(
                 set, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER, i, &data);
             ++i) {
            // A failed detail read adds an empty path rather than skipping, so entries stay
            // aligned with member indexes.
            paths.push_back(DetailPath(set, data));
        }
        SetupDiDestroyDeviceInfoList(set);
        return ERROR_SUCCESS;
    }
    DWORD Create(const std::wstring& name, HANDLE& file) override {
        file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        return file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    void Close(HANDLE file) override { CloseHandle(file); }
    DWORD IoControl(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD& returned) override {
        returned = 0;
        BOOL ok = DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize,
                                  &returned, nullptr);
        return ok ? ERROR_SUCCESS : GetLastError();
    }
    CONFIGRET LocateRoot(DEVINST& root) override {
        return CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL);
    }
    CONFIGRET Child(DEVINST node, DEVINST& child) override { return CM_Get_Child(&child, node, 0); }
    CONFIGRET Sibling(DEVINST node, DEVINST& sibling) override {
        return CM_Get_Sibling(&sibling, node, 0);
    }
    CONFIGRET Parent(DEVINST node, DEVINST& parent) override {
        return CM_Get_Parent(&parent, node, 0);
    }
    CONFIGRET DriverKey(DEVINST node, std::wstring& key) override {
        // 1024 bytes give 512 wchar_t slots; size passes the byte count.
        wchar_t buffer[kDriverKeyBytes / sizeof(wchar_t)] = {};
        ULONG size = sizeof buffer;
        CONFIGRET rc =
            CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_DRIVER, nullptr, buffer, &size, 0);
        // Forces a terminator in case the property filled the whole buffer without one.
        buffer[std::size(buffer) - 1] = L'\0';
        key = rc == CR_SUCCESS ? buffer : L"";
        return rc;
    }
    CONFIGRET DeviceId(DEVINST node, std::wstring& id) override {
        wchar_t buffer[kDeviceIdChars] = {};
        // Passing one less than the buffer keeps the last slot zero as a terminator.
        CONFIGRET rc = CM_Get_Device_IDW(node, buffer, kDeviceIdChars - 1, 0);
        id = rc == CR_SUCCESS ? buffer : L"";
        return rc;
    }

private:
    // The first call has no buffer and only reports the needed size; its failure is expected.
    // cbSize is the fixed struct size, not the buffer size.
    static std::wstring DetailPath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        // A size smaller than the struct means the query failed, so no buffer is built.
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            return {};
        }
        std::vector<unsigned char> buffer(size, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
            return {};
        }
        return detail->DevicePath;
    }
};

// Goes through UTF-16 and copies each unit into a wstring, which matches because wchar_t is 16-bit
// here.
std::wstring Wide(std::string_view utf8) {
    std::u16string units = Utf8ToUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

std::string Narrow(const wchar_t* text, size_t length) {
    std::u16string units(text, text + length);
    return Utf16ToUtf8(units);
}

// The name in a reply whose head is `headBytes` long and whose `actualLength` counts the
// whole reply; the name stops at its terminator or at the end of what came.
std::optional<std::string> NameInReply(const std::vector<unsigned char>& reply, size_t headBytes,
                                       DWORD returned) {
    // The end is capped by both the bytes returned and the buffer size. For example, a 20-byte
    // reply with a 4-byte head gives (20-4)/2 = 8 units; if a terminator sits at unit 5, the name
    // is 5 units. An odd trailing byte is dropped.
    size_t end = std::min<size_t>(returned, reply.size());
    if (end <= headBytes) {
        return std::nullopt;
    }
    size_t units = (end - headBytes) / sizeof(wchar_t);
    std::wstring name(units, L'\0');
    std::memcpy(name.data(), reply.data() + headBytes, units * sizeof(wchar_t));
    name.resize(std::wcslen(name.c_str()));
    if (name.empty()) {
        return std::nullopt;
    }
    return Narrow(name.data(), name.size());
}

}  // namespace

// One shared instance, built on first use, serves every SetupApiTopology created with the default
// argument.
TopologyApi& RealTopologyApi() {
    static SystemTopologyApi api;
    return api;
}

std::unique_ptr<TopologyBackend> MakeSetupApiTopology() {
    return std::make_unique<SetupApiTopology>();
}

SetupApiTopology::SetupApiTopology(TopologyApi& api) : m_api(api) {}

// Closes every system handle still open, because callers may not close them all.
SetupApiTopology::~SetupApiTopology() {
    for (auto& [handle, file] : m_files) {
        m_api.Close(file);
    }
}

// Any listing error becomes EIO; entries may be empty where a detail read failed.
int SetupApiTopology::ListControllers(std::vector<std::string>& paths) {
    paths.clear();
    std::vector<std::wstring> wide;
    if (m_api.ListHostControllers(wide) != ERROR_SUCCESS) {
        return EIO;
    }
    for (const std::wstring& path : wide) {
        paths.push_back(Narrow(path.data(), path.size()));
    }
    return 0;
}

// System errors map as follows: file or path not found gives ENOENT, access denied gives EACCES,
// and anything else gives EIO. Handles start at 1 and only go up, so a closed handle's number is
// never reused by the same object.
int SetupApiTopology::Open(const std::string& name, TopologyHandle& handle) {
    handle = kInvalidTopologyHandle;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = m_api.Create(Wide(name), file);
    if (error != ERROR_SUCCESS || file == INVALID_HANDLE_VALUE) {
        bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return missing ? ENOENT : (error == ERROR_ACCESS_DENIED ? EACCES : EIO);
    }
    // The lock is taken only after the system open, so a slow open does not hold up other calls.
    std::lock_guard<std::mutex> lock(m_mutex);
    handle = m_next++;
    m_files[handle] = file;
    return 0;
}

void SetupApiTopology::Close(TopologyHandle handle) {
    HANDLE file;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_files.find(handle);
        if (it == m_files.end()) {
            return;
        }
        file = it->second;
        m_files.erase(it);
        // Drops the port addresses recorded under this hub handle; addresses already moved into
        // m_keyAddresses stay.
        for (auto port = m_portAddresses.begin(); port != m_portAddresses.end();) {
            port = port->first.first == handle ? m_portAddresses.erase(port) : std::next(port);
        }
    }
    // The system close runs outside the lock.
    m_api.Close(file);
}

// Unknown handles give INVALID_HANDLE_VALUE, which callers turn into EBADF or nullopt.
HANDLE SetupApiTopology::FileOf(TopologyHandle handle) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(handle);
    return it == m_files.end() ? INVALID_HANDLE_VALUE : it->second;
}

std::optional<std::string> SetupApiTopology::GetRootHubName(TopologyHandle controller) {
    HANDLE file = FileOf(controller);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    USB_ROOT_HUB_NAME head{};
    DWORD returned = 0;
    // An ActualLength no larger than the head means there is no name past it, so the second
    // request is skipped.
    if (m_api.IoControl(file, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, &head, sizeof head,
                        returned) != ERROR_SUCCESS ||
        head.ActualLength <= sizeof head) {
        return std::nullopt;
    }
    std::vector<unsigned char> reply(head.ActualLength, 0);
    if (m_api.IoControl(file, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, reply.data(),
                        static_cast<DWORD>(reply.size()), returned) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return NameInReply(reply, offsetof(USB_ROOT_HUB_NAME, RootHubName), returned);
}

int SetupApiTopology::GetHubPortCount(TopologyHandle hub, int& portCount) {
    HANDLE file = FileOf(hub);
    if (file == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    USB_NODE_INFORMATION node{};
    DWORD returned = 0;
    // The same struct serves as both input and output of the request.
    if (m_api.IoControl(file, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node, &node,
                        sizeof node, returned) != ERROR_SUCCESS) {
        return EIO;
    }
    portCount = node.u.HubInformation.HubDescriptor.bNumberOfPorts;
    return 0;
}

int SetupApiTopology::GetPortConnectionInfo(TopologyHandle hub, int port,
                                            PortConnectionInfo& info) {
    HANDLE file = FileOf(hub);
    if (file == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    // Room for the fixed struct plus kConnectionPipeRoom pipe entries, so the driver can append
    // the pipe list.
    std::vector<unsigned char> buffer(
        sizeof(USB_NODE_CONNECTION_INFORMATION) + kConnectionPipeRoom * sizeof(USB_PIPE_INFO), 0);
    auto* connection = reinterpret_cast<USB_NODE_CONNECTION_INFORMATION*>(buffer.data());
    connection->ConnectionIndex = static_cast<ULONG>(port);
    DWORD returned = 0;
    // The reply must at least reach PipeList, so every fixed field read below was written.
    if (m_api.IoControl(file, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, buffer.data(),
                        static_cast<DWORD>(buffer.size()), buffer.data(),
                        static_cast<DWORD>(buffer.size()), returned) != ERROR_SUCCESS ||
        returned < offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList)) {
        return EIO;
    }
    // info is reset first, so a port that is not connected returns 0 with default fields.
    info = PortConnectionInfo{};
    if (connection->ConnectionStatus != DeviceConnected) {
        return 0;
    }
    info.connectionStatus = kDeviceConnected;
    info.currentConfigurationValue = connection->CurrentConfigurationValue;
    info.deviceIsHub = connection->DeviceIsHub != 0;
    info.vendorId = connection->DeviceDescriptor.idVendor;
    info.productId = connection->DeviceDescriptor.idProduct;
    info.bcdUsb = connection->DeviceDescriptor.bcdUSB;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept for GetPortDriverKey, which must be called after this for the same hub and port.
    m_portAddresses[{hub, port}] = connection->DeviceAddress;
    return 0;
}

std::optional<std::string> SetupApiTopology::PortName(TopologyHandle hub, int port, DWORD code) {
    HANDLE file = FileOf(hub);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    // USB_NODE_CONNECTION_NAME and USB_NODE_CONNECTION_DRIVERKEY_NAME share one layout.
    static_assert(sizeof(USB_NODE_CONNECTION_NAME) == sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME));
    // ConnectionIndex chooses the port; the head reply gives the full ActualLength.
    USB_NODE_CONNECTION_NAME head{};
    head.ConnectionIndex = static_cast<ULONG>(port);
    DWORD returned = 0;
    if (m_api.IoControl(file, code, &head, sizeof head, &head, sizeof head, returned) !=
            ERROR_SUCCESS ||
        head.ActualLength <= sizeof head) {
        return std::nullopt;
    }
    std::vector<unsigned char> reply(head.ActualLength, 0);
    // The new buffer needs the port index again, because the head was a separate struct.
    reinterpret_cast<USB_NODE_CONNECTION_NAME*>(reply.data())->ConnectionIndex =
        static_cast<ULONG>(port);
    if (m_api.IoControl(file, code, reply.data(), static_cast<DWORD>(reply.size()), reply.data(),
                        static_cast<DWORD>(reply.size()), returned) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return NameInReply(reply, offsetof(USB_NODE_CONNECTION_NAME, NodeName), returned);
}

std::optional<std::string> SetupApiTopology::GetPortHubName(TopologyHandle hub, int port) {
    return PortName(hub, port, IOCTL_USB_GET_NODE_CONNECTION_NAME);
}

// The address is copied only if connection information for this port was read earlier. A later key
// for the same port overwrites it.
std::optional<std::string> SetupApiTopology::GetPortDriverKey(TopologyHandle hub, int port) {
    std::optional<std::string> key =
        PortName(hub, port, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME);
    if (key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_portAddresses.find({hub, port});
        if (it != m_portAddresses.end()) {
            m_keyAddresses[*key] = it->second;
        }
    }
    return key;
}

// Configuration manager failures become false, and the output is left untouched.
bool SetupApiTopology::LocateRootNode(DevNode& root) {
    DEVINST node = 0;
    if (m_api.LocateRoot(node) != CR_SUCCESS) {
        return false;
    }
    root = node;
    return true;
}

bool SetupApiTopology::GetChild(DevNode node, DevNode& child) {
    DEVINST found = 0;
    if (m_api.Child(node, found) != CR_SUCCESS) {
        return false;
    }
    child = found;
    return true;
}

bool SetupApiTopology::GetSibling(DevNode node, DevNode& sibling) {
    DEVINST found = 0;
    if (m_api.Sibling(node, found) != CR_SUCCESS) {
        return false;
    }
    sibling = found;
    return true;
}

bool SetupApiTopology::GetParent(DevNode node, DevNode& parent) {
    DEVINST found = 0;
    if (m_api.Parent(node, found) != CR_SUCCESS) {
        return false;
    }
    parent = found;
    return true;
}

// An empty key counts as absent.
std::optional<std::string> SetupApiTopology::GetNodeDriverKey(DevNode node) {
    std::wstring key;
    if (m_api.DriverKey(node, key) != CR_SUCCESS || key.empty()) {
        return std::nullopt;
    }
    return Narrow(key.data(), key.size());
}

std::optional<std::string> SetupApiTopology::GetNodeInstanceId(DevNode node) {
    std::wstring id;
    if (m_api.DeviceId(node, id) != CR_SUCCESS || id.empty()) {
        return std::nullopt;
    }
    return Narrow(id.data(), id.size());
}

// The lookup leaves the entry in place. An address of 0 counts as no device number.
std::optional<uint32_t> SetupApiTopology::GetNodeDeviceNumber(DevNode node) {
    std::optional<std::string> key = GetNodeDriverKey(node);
    if (!key) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keyAddresses.find(*key);
    if (it == m_keyAddresses.end() || it->second == 0) {
        return std::nullopt;
    }
    return it->second;
}

size_t SetupApiTopology::OpenHandleCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.size();
}

}  // namespace prov

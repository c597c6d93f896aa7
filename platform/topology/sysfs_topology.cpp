#include "platform/topology/sysfs_topology.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prov {
namespace {

constexpr size_t kMaxAttributeBytes = 4096;

}  // namespace

SysfsTopology::SysfsTopology(std::string root) : m_devicesDir(std::move(root)) {
    while (m_devicesDir.size() > 1 && m_devicesDir.back() == '/') {
        m_devicesDir.pop_back();
    }
    m_devicesDir += "/bus/usb/devices";
}

int SysfsTopology::ReadAttribute(const std::string& device, const char* attribute,
                                 std::string& text) const {
    std::string path = m_devicesDir + "/" + device + "/" + attribute;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return err;
    }
    text.resize(kMaxAttributeBytes);
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int err = errno;
            ::close(fd);
            text.clear();
            return err;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return 0;
}

int SysfsTopology::DeviceExists(const std::string& device) const {
    struct stat st {};
    if (::stat((m_devicesDir + "/" + device).c_str(), &st) != 0) {
        return errno;
    }
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int SysfsTopology::ListDeviceNames(std::vector<std::string>& names) const {
    DIR* dir = ::opendir(m_devicesDir.c_str());
    if (dir == nullptr) {
        return errno;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.find(':') == std::string_view::npos && name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return 0;
}

int SysfsTopology::ListControllers(std::vector<std::string>& paths) {
    paths.clear();
    std::vector<std::string> names;
    if (int err = ListDeviceNames(names); err != 0) {
        return err;
    }
    for (const auto& name : names) {
        auto parsed = ParseSysfsName(name);
        if (!parsed || !parsed->IsRootHub()) {
            continue;
        }
        if (paths.size() < static_cast<size_t>(parsed->bus)) {
            paths.resize(parsed->bus);
        }
        paths[parsed->bus - 1] = name;
    }
    return 0;
}

int SysfsTopology::Open(const std::string& name, TopologyHandle& handle) {
    handle = kInvalidTopologyHandle;
    auto device = DeviceNameFromOpenName(name);
    if (!device) {
        return ENOENT;
    }
    if (int err = DeviceExists(*device); err != 0) {
        return err;
    }
    std::string text;
    if (int err = ReadAttribute(*device, "maxchild", text); err != 0) {
        return err;
    }
    handle = m_handles.Add(*device);
    return 0;
}

void SysfsTopology::Close(TopologyHandle handle) {
    m_handles.Remove(handle);
}

std::optional<std::string> SysfsTopology::GetRootHubName(TopologyHandle controller) {
    auto device = m_handles.Get(controller);
    std::string speed;
    if (!device || ReadAttribute(*device, "speed", speed) != 0) {
        return std::nullopt;
    }
    return RootHubNameFromSpeed(speed, *device);
}

int SysfsTopology::GetHubPortCount(TopologyHandle hub, int& portCount) {
    auto device = m_handles.Get(hub);
    if (!device) {
        return EBADF;
    }
    std::string text;
    if (int err = ReadAttribute(*device, "maxchild", text); err != 0) {
        return err;
    }
    auto count = ParseDecAttribute(text, 255);
    if (!count) {
        return EINVAL;
    }
    portCount = static_cast<int>(*count);
    return 0;
}

std::string SysfsTopology::PortDevice(TopologyHandle hub, int port) const {
    auto device = m_handles.Get(hub);
    return device ? ChildSysfsName(*device, port) : std::string();
}

int SysfsTopology::GetPortConnectionInfo(TopologyHandle hub, int port, PortConnectionInfo& info) {
    info = PortConnectionInfo{};
    if (!m_handles.Get(hub)) {
        return EBADF;
    }
    std::string child = PortDevice(hub, port);
    if (child.empty()) {
        return EINVAL;
    }
    if (int err = DeviceExists(child); err == ENOENT) {
        return 0;  // empty port
    } else if (err != 0) {
        return err;
    }
    std::string text;
    if (int err = ReadAttribute(child, "bConfigurationValue", text); err != 0) {
        return err;
    }
    // An unconfigured device shows an empty bConfigurationValue.
    bool empty = text.find_first_not_of(" \t\r\n") == std::string::npos;
    auto config = empty ? std::optional<uint32_t>(0) : ParseDecAttribute(text, 255);
    if (int err = ReadAttribute(child, "bDeviceClass", text); err != 0) {
        return err;
    }
    auto deviceClass = ParseHexAttribute(text, 0xFF);
    if (int err = ReadAttribute(child, "idVendor", text); err != 0) {
        return err;
    }
    auto vendor = ParseHexAttribute(text, 0xFFFF);
    if (int err = ReadAttribute(child, "idProduct", text); err != 0) {
        return err;
    }
    auto product = ParseHexAttribute(text, 0xFFFF);
    if (int err = ReadAttribute(child, "descriptors", text); err != 0) {
        return err;
    }
    auto bcdUsb = BcdUsbFromDescriptors(text);
    if (!config || !deviceClass || !vendor || !product || !bcdUsb) {
        return EINVAL;
    }
    info.connectionStatus = kDeviceConnected;
    info.currentConfigurationValue = static_cast<uint8_t>(*config);
    info.deviceIsHub = *deviceClass == 0x09;
    info.vendorId = static_cast<uint16_t>(*vendor);
    info.productId = static_cast<uint16_t>(*product);
    info.bcdUsb = *bcdUsb;
    return 0;
}

std::optional<std::string> SysfsTopology::GetPortHubName(TopologyHandle hub, int port) {
    std::string child = PortDevice(hub, port);
    if (child.empty() || DeviceExists(child) != 0) {
        return std::nullopt;
    }
    std::string text;
    std::optional<uint32_t> deviceClass, vendor, product;
    if (ReadAttribute(child, "bDeviceClass", text) == 0) {
        deviceClass = ParseHexAttribute(text, 0xFF);
    }
    if (ReadAttribute(child, "idVendor", text) == 0) {
        vendor = ParseHexAttribute(text, 0xFFFF);
    }
    if (ReadAttribute(child, "idProduct", text) == 0) {
        product = ParseHexAttribute(text, 0xFFFF);
    }
    if (!deviceClass || *deviceClass != 0x09 || !vendor || !product) {
        return std::nullopt;
    }
    return MakeHubName(static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product), child);
}

std::optional<std::string> SysfsTopology::GetPortDriverKey(TopologyHandle hub, int port) {
    std::string child = PortDevice(hub, port);
    if (child.empty() || DeviceExists(child) != 0) {
        return std::nullopt;
    }
    return child;
}

bool SysfsTopology::LocateRootNode(DevNode& root) {
    std::vector<std::string> names;
    if (ListDeviceNames(names) != 0) {
        return false;
    }
    m_tree.Rebuild(names);
    root = m_tree.Root();
    return true;
}

bool SysfsTopology::GetChild(DevNode node, DevNode& child) {
    return m_tree.Child(node, child);
}

bool SysfsTopology::GetSibling(DevNode node, DevNode& sibling) {
    return m_tree.Sibling(node, sibling);
}

bool SysfsTopology::GetParent(DevNode node, DevNode& parent) {
    return m_tree.Parent(node, parent);
}

std::optional<std::string> SysfsTopology::GetNodeDriverKey(DevNode node) {
    return m_tree.Name(node);
}

std::optional<std::string> SysfsTopology::GetNodeInstanceId(DevNode node) {
    auto name = m_tree.Name(node);
    if (!name) {
        return std::nullopt;
    }
    std::string text;
    std::optional<uint32_t> vendor, product;
    if (ReadAttribute(*name, "idVendor", text) == 0) {
        vendor = ParseHexAttribute(text, 0xFFFF);
    }
    if (ReadAttribute(*name, "idProduct", text) == 0) {
        product = ParseHexAttribute(text, 0xFFFF);
    }
    if (!vendor || !product) {
        return std::nullopt;
    }
    return MakeInstanceId(static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product), *name);
}

}  // namespace prov

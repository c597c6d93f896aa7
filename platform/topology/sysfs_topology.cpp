/*
 * Implements the topology backend over a sysfs tree under a configurable root, where each USB
 * device is a directory named like "1-3.2" holding small attribute files. Open checks the
 * directory and its maxchild attribute and records the name in a HandleTable. The port queries
 * derive child names from the handle and read their attributes, caching identities keyed by the
 * directory's device, inode and change time. ListControllers and opening a root hub mark the
 * DeviceTree stale, and the next LocateRootNode rebuilds it from the directory listing.
 * m_cacheMutex guards the staleness flag and both caches.
 */
#include "platform/topology/sysfs_topology.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prov {
namespace {

// Upper bound on bytes read from one attribute file.
constexpr size_t kMaxAttributeBytes = 4096;

}  // namespace

SysfsTopology::SysfsTopology(std::string root) : m_devicesDir(std::move(root)) {
    // Trailing slashes are trimmed before the suffix is added: "/tmp/sys/" becomes
    // "/tmp/sys/bus/usb/devices".
    while (m_devicesDir.size() > 1 && m_devicesDir.back() == '/') {
        m_devicesDir.pop_back();
    }
    m_devicesDir += "/bus/usb/devices";
}

int SysfsTopology::ReadAttribute(const std::string& device, const char* attribute,
                                 std::string& text) const {
    std::string path = m_devicesDir + "/" + device + "/" + attribute;
    // O_NONBLOCK: a FIFO planted in the tree must not block the walk; a directory fails
    // its read with EISDIR.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    // The buffer is sized up front and shrunk to the bytes read at the end.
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
        got += static_cast<size_t>(n);
        // A short or zero read ends the attribute. A full buffer also ends the loop, so text
        // longer than 4096 bytes is cut at 4096 without error.
        if (n == 0 || got < text.size()) {
            break;  // a short read is the end of an attribute
        }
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
    // A regular file in place of the device directory gives ENOTDIR.
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int SysfsTopology::ListDeviceNames(std::vector<std::string>& names) const {
    DIR* dir = ::opendir(m_devicesDir.c_str());
    if (dir == nullptr) {
        return errno;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // Interface entries such as "1-3:1.0" contain ':' and are skipped; other unparseable names
        // pass through here and are dropped by Rebuild.
        if (name.find(':') == std::string_view::npos && name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return 0;
}

void SysfsTopology::MarkTreeStale() {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    // Clearing m_ids drops vendor and product ids remembered from an earlier walk, so
    // GetNodeInstanceId does not report a replaced device's ids.
    m_treeStale = true;
    m_ids.clear();
}

int SysfsTopology::ListControllers(std::vector<std::string>& paths) {
    paths.clear();
    MarkTreeStale();
    std::vector<std::string> names;
    if (int err = ListDeviceNames(names); err != 0) {
        return err;
    }
    for (const auto& name : names) {
        auto parsed = ParseSysfsName(name);
        // Only root hubs "usbN" become controllers.
        if (!parsed || !parsed->IsRootHub()) {
            continue;
        }
        if (paths.size() < static_cast<size_t>(parsed->bus)) {
            paths.resize(parsed->bus);
        }
        // Bus numbers are reused when a controller goes and another comes: the root
        // hub's resolved device path (its place in the PCI tree) tells them apart.
        paths[parsed->bus - 1] = ResolvedPath(name);
    }
    return 0;
}

std::string SysfsTopology::ResolvedPath(const std::string& device) const {
    char resolved[PATH_MAX];
    // When realpath fails, the plain name stands in, and Open then takes the non-path branch.
    if (::realpath((m_devicesDir + "/" + device).c_str(), resolved) == nullptr) {
        return device;
    }
    return resolved;
}

int SysfsTopology::Open(const std::string& name, TopologyHandle& handle) {
    handle = kInvalidTopologyHandle;
    std::optional<std::string> device;
    // Paths starting with '/' are the resolved paths ListControllers returned.
    if (!name.empty() && name[0] == '/') {
        // A controller path from ListControllers: the root hub it names, while that root
        // hub is still the same controller.
        device = DeviceNameFromOpenName(name.substr(name.rfind('/') + 1));
        // Resolving again and comparing rejects a path whose bus number now belongs to a different
        // controller.
        if (!device || device->rfind("usb", 0) != 0 || ResolvedPath(*device) != name) {
            return ENOENT;
        }
    } else {
        device = DeviceNameFromOpenName(name);
    }
    if (!device) {
        return ENOENT;
    }
    if (int err = DeviceExists(*device); err != 0) {
        return err;
    }
    std::string text;
    // A readable maxchild attribute is required to open a device; its value is parsed only by
    // GetHubPortCount.
    if (int err = ReadAttribute(*device, "maxchild", text); err != 0) {
        return err;
    }
    // Opening a root hub starts a new walk, so the tree and the id cache are marked stale.
    if (device->rfind("usb", 0) == 0) {
        MarkTreeStale();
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
    // More than 255 ports, or text that is not decimal, gives EINVAL.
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

int SysfsTopology::ReadIdentity(const std::string& device, Identity& identity) {
    struct stat st {};
    if (::stat((m_devicesDir + "/" + device).c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    // A directory recreated for a new device normally differs in inode or change time, so its
    // cached identity is not reused.
    CachedIdentity key;
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.ctimeSec = st.st_ctim.tv_sec;
    key.ctimeNsec = st.st_ctim.tv_nsec;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        auto it = m_identities.find(device);
        if (it != m_identities.end() && it->second.dev == key.dev && it->second.ino == key.ino &&
            it->second.ctimeSec == key.ctimeSec && it->second.ctimeNsec == key.ctimeNsec) {
            identity = it->second.identity;
            return 0;
        }
    }
    // All four attributes are read before validation: a read error is returned as is, while a
    // parse failure in any of them gives EINVAL.
    std::string text;
    if (int err = ReadAttribute(device, "bDeviceClass", text); err != 0) {
        return err;
    }
    auto deviceClass = ParseHexAttribute(text, 0xFF);
    if (int err = ReadAttribute(device, "idVendor", text); err != 0) {
        return err;
    }
    auto vendor = ParseHexAttribute(text, 0xFFFF);
    if (int err = ReadAttribute(device, "idProduct", text); err != 0) {
        return err;
    }
    auto product = ParseHexAttribute(text, 0xFFFF);
    if (int err = ReadAttribute(device, "descriptors", text); err != 0) {
        return err;
    }
    auto bcdUsb = BcdUsbFromDescriptors(text);
    if (!deviceClass || !vendor || !product || !bcdUsb) {
        return EINVAL;
    }
    identity.deviceClass = static_cast<uint8_t>(*deviceClass);
    identity.vendorId = static_cast<uint16_t>(*vendor);
    identity.productId = static_cast<uint16_t>(*product);
    identity.bcdUsb = *bcdUsb;
    key.identity = identity;
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    // Stored only after every field parsed, so a failing device is read again next time.
    m_identities[device] = key;
    return 0;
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
    Identity identity;
    // ENOENT can also mean a missing attribute of a present device; the port counts as empty only
    // when the directory itself is gone, and then info stays zeroed.
    if (int err = ReadIdentity(child, identity); err == ENOENT && DeviceExists(child) == ENOENT) {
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
    // An empty value means configuration 0; other text must be a decimal 0..255.
    auto config = empty ? std::optional<uint32_t>(0) : ParseDecAttribute(text, 255);
    if (!config) {
        return EINVAL;
    }
    info.connectionStatus = kDeviceConnected;
    info.currentConfigurationValue = static_cast<uint8_t>(*config);
    // Device class 0x09 is the USB hub class.
    info.deviceIsHub = identity.deviceClass == 0x09;
    info.vendorId = identity.vendorId;
    info.productId = identity.productId;
    info.bcdUsb = identity.bcdUsb;
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    // Remembered so GetNodeInstanceId in the same walk needs no attribute reads; MarkTreeStale
    // clears it.
    m_ids[child] = {info.vendorId, info.productId};
    return 0;
}

std::optional<std::string> SysfsTopology::GetPortHubName(TopologyHandle hub, int port) {
    std::string child = PortDevice(hub, port);
    Identity identity;
    // Only devices of hub class get a hub name.
    if (child.empty() || ReadIdentity(child, identity) != 0 || identity.deviceClass != 0x09) {
        return std::nullopt;
    }
    return MakeHubName(identity.vendorId, identity.productId, child);
}

std::optional<std::string> SysfsTopology::GetPortDriverKey(TopologyHandle hub, int port) {
    std::string child = PortDevice(hub, port);
    // The driver key is the device name itself, matching GetNodeDriverKey for the tree node.
    if (child.empty() || DeviceExists(child) != 0) {
        return std::nullopt;
    }
    return child;
}

bool SysfsTopology::LocateRootNode(DevNode& root) {
    // The lock is held over listing and Rebuild, so concurrent calls rebuild once. A failed
    // listing keeps the tree stale, so the next call retries.
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    if (m_treeStale) {
        std::vector<std::string> names;
        if (ListDeviceNames(names) != 0) {
            return false;
        }
        m_tree.Rebuild(names);
        m_treeStale = false;
    }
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
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        if (auto it = m_ids.find(*name); it != m_ids.end()) {
            return MakeInstanceId(it->second.first, it->second.second, *name);
        }
    }
    std::string text;
    std::optional<uint32_t> vendor, product;
    // Without a cached entry, such as for root hubs that no port query reaches, the ids are read
    // from the attributes.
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

std::optional<uint32_t> SysfsTopology::GetNodeDeviceNumber(DevNode node) {
    auto name = m_tree.Name(node);
    std::string text;
    if (!name || ReadAttribute(*name, "devnum", text) != 0) {
        return std::nullopt;
    }
    // Decimal, 1..127 on a real bus; anything else is no number.
    uint32_t value = 0;
    size_t digits = 0;
    // Digits accumulate; newlines and spaces are skipped anywhere and any other character rejects
    // the text: "5\n" gives 5. Once the value reaches 100000, a further digit also rejects the
    // text, bounding it below overflow.
    for (char c : text) {
        if (c >= '0' && c <= '9' && value < 100000) {
            value = value * 10 + static_cast<uint32_t>(c - '0');
            ++digits;
        } else if (c != '\n' && c != ' ') {
            return std::nullopt;
        }
    }
    // Empty text and 0 are not device numbers.
    if (digits == 0 || value == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace prov

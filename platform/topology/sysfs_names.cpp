/*
 * Converts sysfs USB device names to and from a bus plus port chain, parses attribute text, and
 * builds the instance and symbolic hub names both backends report. It also maps names given to
 * Open back to device names. DeviceTree gives each name a lasting numeric id and, on Rebuild,
 * links the listed names by parent, first child and next sibling under a nameless root.
 * HandleTable maps increasing handles to device names. Each class guards its state with its own
 * mutex, so the backends may call them without holding their own locks.
 */
#include "platform/topology/sysfs_names.h"

#include <algorithm>
#include <charconv>

#include "support/text.h"

namespace prov {
namespace {

// A decimal number without sign or leading zero, 1..max; the whole text must be used.
std::optional<int> ParsePositive(std::string_view text, int max) {
    // Four characters at most keeps from_chars far from int overflow and still admits 999 and 255;
    // a leading '0' rejects both "0" and "03", so each number has one spelling.
    if (text.empty() || text.size() > 4 || text[0] == '0') {
        return std::nullopt;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string_view TrimAttribute(std::string_view text) {
    // Trailing newlines, blanks and CRs are all dropped, leading blanks and tabs too: " 3a17\n"
    // becomes "3a17".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                             text.back() == '\r')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

std::optional<uint32_t> ParseAttribute(std::string_view text, uint32_t max, int base) {
    text = TrimAttribute(text);
    // Over 16 characters is rejected up front; from_chars into uint64_t reports overflow for
    // longer values. "0x3a17" fails because parsing stops at 'x' and the end check fails.
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<SysfsName> ParseSysfsName(std::string_view name) {
    SysfsName result;
    // "usb2" gives bus 2 with no ports; "usb" or "usb02" fails in ParsePositive.
    if (name.substr(0, 3) == "usb") {
        auto bus = ParsePositive(name.substr(3), kMaxUsbBus);
        if (!bus) {
            return std::nullopt;
        }
        result.bus = *bus;
        return result;
    }
    // The first '-' splits bus from ports: "2-3.1" gives bus 2 and rest "3.1".
    size_t dash = name.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    auto bus = ParsePositive(name.substr(0, dash), kMaxUsbBus);
    if (!bus) {
        return std::nullopt;
    }
    result.bus = *bus;
    std::string_view rest = name.substr(dash + 1);
    // Each '.'-separated field must be a port: an empty field ("1-", "1-3.", "1-3..2") or an
    // interface suffix like "3:1.0" fails. An eighth port rejects the name, so at most
    // kMaxUsbDepth ports are kept.
    while (true) {
        size_t dot = rest.find('.');
        auto port = ParsePositive(rest.substr(0, dot), kMaxUsbPort);
        if (!port || result.ports.size() >= kMaxUsbDepth) {
            return std::nullopt;
        }
        result.ports.push_back(*port);
        if (dot == std::string_view::npos) {
            break;
        }
        rest = rest.substr(dot + 1);
    }
    return result;
}

std::string FormatSysfsName(const SysfsName& name) {
    if (name.ports.empty()) {
        return "usb" + std::to_string(name.bus);
    }
    // Bus 2 with ports {3, 1} formats as "2-3.1", the exact inverse of the parse.
    std::string text = std::to_string(name.bus) + "-";
    for (size_t i = 0; i < name.ports.size(); ++i) {
        if (i > 0) {
            text += '.';
        }
        text += std::to_string(name.ports[i]);
    }
    return text;
}

std::string ChildSysfsName(std::string_view parent, int port) {
    auto parsed = ParseSysfsName(parent);
    // A bad port, or a parent already at full depth, gives an empty name, which callers treat as
    // no such port.
    if (!parsed || port < 1 || port > kMaxUsbPort || parsed->ports.size() >= kMaxUsbDepth) {
        return {};
    }
    parsed->ports.push_back(port);
    return FormatSysfsName(*parsed);
}

std::string LocationOfSysfsName(std::string_view name) {
    auto parsed = ParseSysfsName(name);
    if (!parsed) {
        return {};
    }
    // Every separator becomes '-': "1-3.2" gives "1-3-2".
    std::string text = std::to_string(parsed->bus);
    for (int port : parsed->ports) {
        text += '-';
        text += std::to_string(port);
    }
    return text;
}

std::optional<uint32_t> ParseHexAttribute(std::string_view text, uint32_t max) {
    return ParseAttribute(text, max, 16);
}

std::optional<uint32_t> ParseDecAttribute(std::string_view text, uint32_t max) {
    return ParseAttribute(text, max, 10);
}

std::optional<uint16_t> BcdUsbFromDescriptors(std::string_view bytes) {
    // The first descriptor must claim at least 18 bytes and type 1; bcdUSB is little-endian, so
    // bytes 0x00 0x02 give 0x0200.
    if (bytes.size() < 18 || static_cast<uint8_t>(bytes[0]) < 18 || bytes[1] != 1) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[2]) |
                                 (static_cast<uint8_t>(bytes[3]) << 8));
}

std::string MakeInstanceId(uint16_t vendorId, uint16_t productId, std::string_view name) {
    // %04X pads to four uppercase hex digits: 0x3a17, 0x5a21 and "1-3.2" give
    // "USB\VID_3A17&PID_5A21\1-3.2".
    return StrPrintf("USB\\VID_%04X&PID_%04X\\", vendorId, productId) + std::string(name);
}

std::optional<std::string> RootHubNameFromSpeed(std::string_view speed, std::string_view rootHub) {
    speed = TrimAttribute(speed);
    const char* kind = nullptr;
    // "1.5", "12" and "480" must match exactly after trimming; any decimal of 5000 or more, such
    // as "10000", counts as 3.x; "53" or "" give none.
    if (speed == "1.5" || speed == "12") {
        kind = "USB#ROOT_HUB#";
    } else if (speed == "480") {
        kind = "USB#ROOT_HUB20#";
    } else if (auto mbits = ParseDecAttribute(speed, 1000000); mbits && *mbits >= 5000) {
        kind = "USB#ROOT_HUB30#";
    } else {
        return std::nullopt;
    }
    return std::string(kind) + std::string(rootHub);
}

std::string MakeHubName(uint16_t vendorId, uint16_t productId, std::string_view name) {
    return StrPrintf("USB#VID_%04X&PID_%04X#", vendorId, productId) + std::string(name);
}

std::optional<std::string> DeviceNameFromOpenName(std::string_view openName) {
    std::string name;
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (openName.substr(0, kDevicePrefix.size()) == kDevicePrefix) {
        std::string_view rest = openName.substr(kDevicePrefix.size());
        if (rest.substr(0, 3) == "HCD") {
            std::string_view digits = rest.substr(3);
            if (digits.empty() || digits.size() > 3 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return std::nullopt;
            }
            // Controller numbers count from 0 and buses from 1: "HCD0" gives "usb1", "HCD12" gives
            // "usb13"; at most three digits keeps stoi in range.
            name = "usb" + std::to_string(std::stoi(std::string(digits)) + 1);
        } else {
            // Symbolic names end in "#<device name>", so "USB#ROOT_HUB20#usb2" gives "usb2";
            // without '#' the whole rest is used.
            size_t hash = rest.rfind('#');
            name = std::string(hash == std::string_view::npos ? rest : rest.substr(hash + 1));
        }
    } else {
        name = std::string(openName);
    }
    // Whatever form came in, only a name ParseSysfsName accepts is returned.
    if (!ParseSysfsName(name)) {
        return std::nullopt;
    }
    return name;
}

DeviceTree::DeviceTree() {
    // Ids 0 and 1 have empty names, so the first interned device name gets id 2.
    m_names.resize(kRoot + 1);  // ids 0 (none) and 1 (root) have no name
    m_links[kRoot] = Links{};
}

DevNode DeviceTree::Intern(const std::string& name) {
    auto it = m_ids.find(name);
    if (it != m_ids.end()) {
        return it->second;
    }
    // Ids only grow; a name seen in any earlier listing keeps its id after it disappears and comes
    // back.
    auto id = static_cast<DevNode>(m_names.size());
    m_names.push_back(name);
    m_ids.emplace(name, id);
    return id;
}

void DeviceTree::Rebuild(const std::vector<std::string>& names) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The same names in the same order keep links and ids as they are, so nodes a walk already
        // holds still point at the same devices.
        if (m_hasListing && names == m_listing) {
            return;  // nothing changed
        }
    }
    std::vector<std::pair<SysfsName, std::string>> parsed;
    parsed.reserve(names.size());
    for (const auto& name : names) {
        if (auto p = ParseSysfsName(name)) {
            parsed.emplace_back(std::move(*p), name);
        }
    }
    // Parents before children (shorter chains first); siblings in bus / port order.
    std::sort(parsed.begin(), parsed.end(), [](const auto& a, const auto& b) {
        if (a.first.ports.size() != b.first.ports.size()) {
            return a.first.ports.size() < b.first.ports.size();
        }
        if (a.first.bus != b.first.bus) {
            return a.first.bus < b.first.bus;
        }
        // Vectors compare element-wise, so ports {3, 2} come before {3, 10}, unlike string order.
        return a.first.ports < b.first.ports;
    });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listing = names;
    m_hasListing = true;
    // Only links are cleared; m_ids and m_names survive, so a name keeps its id across rebuilds.
    m_links.clear();
    m_links[kRoot] = Links{};
    std::unordered_map<DevNode, DevNode> lastChild;
    for (auto& [sysfs, name] : parsed) {
        DevNode parent = kRoot;
        if (!sysfs.ports.empty()) {
            SysfsName up = sysfs;
            up.ports.pop_back();
            auto it = m_ids.find(FormatSysfsName(up));
            // A parent not listed, or itself dropped, never enters m_links, so the child and
            // everything below it are dropped too.
            if (it == m_ids.end() || m_links.count(it->second) == 0) {
                continue;  // parent not in this listing
            }
            parent = it->second;
        }
        DevNode id = Intern(name);
        // A name listed twice is linked only once.
        if (m_links.count(id) != 0) {
            continue;  // listed twice
        }
        m_links[id] = Links{parent, 0, 0};
        // lastChild holds each parent's newest child: the first hangs from the parent, later ones
        // from the previous sibling, keeping the sorted order.
        auto last = lastChild.find(parent);
        if (last == lastChild.end()) {
            m_links[parent].child = id;
        } else {
            m_links[last->second].sibling = id;
        }
        lastChild[parent] = id;
    }
}

bool DeviceTree::Child(DevNode node, DevNode& child) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(node);
    if (it == m_links.end() || it->second.child == 0) {
        return false;
    }
    child = it->second.child;
    return true;
}

bool DeviceTree::Sibling(DevNode node, DevNode& sibling) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(node);
    if (it == m_links.end() || it->second.sibling == 0) {
        return false;
    }
    sibling = it->second.sibling;
    return true;
}

bool DeviceTree::Parent(DevNode node, DevNode& parent) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(node);
    if (it == m_links.end() || it->second.parent == 0) {
        return false;
    }
    parent = it->second.parent;
    return true;
}

std::optional<std::string> DeviceTree::Name(DevNode node) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Node 0 and ids from an older tree are not in m_links and give none.
    if (node == kRoot || m_links.count(node) == 0 || node >= m_names.size()) {
        return std::nullopt;
    }
    return m_names[node];
}

TopologyHandle HandleTable::Add(std::string deviceName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handles are handed out in increasing order from 1, and a non-positive next value is reset to
    // 1.
    TopologyHandle handle = m_next++;
    if (m_next <= 0) {
        m_next = 1;
    }
    m_handles[handle] = std::move(deviceName);
    return handle;
}

void HandleTable::Remove(TopologyHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles.erase(handle);
}

std::optional<std::string> HandleTable::Get(TopologyHandle handle) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handles.find(handle);
    if (it == m_handles.end()) {
        return std::nullopt;
    }
    // The name is returned by value, so callers hold no reference into the table once its lock is
    // released.
    return it->second;
}

}  // namespace prov

/*
 * Parses the fault and item arguments, picks a device out of a scenario file, and builds the two
 * blobs that FunctionFsGadget writes to ep0. The descriptor blob declares one vendor interface
 * with bulk OUT endpoint 1 and bulk IN endpoint 2, at full speed with 64-byte packets and at high
 * speed with 512-byte packets. The strings blob supplies string 1, which the interface names. On
 * failure the parsers leave their output untouched and set error instead.
 */
#include "gadget/gadget_setup.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace prov::gadget {
namespace {

// Accepts only text that strtol consumes completely, with a value in 0..max; e.g. "ff" in base 16
// with max 255 gives 255, while "100" gives 256 and fails. Empty text and text longer than 10
// characters are refused before parsing. errno is cleared first so a stale value cannot look like
// a range error.
bool ParseNumber(std::string_view text, int base, long max, long& value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, base);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < 0 || v > max) {
        return false;
    }
    value = v;
    return true;
}

// Keeps empty fields and always returns at least one part: "a::b" gives a, an empty part and b,
// and empty text gives one empty part, so callers may index parts[0].
std::vector<std::string_view> Split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Little-endian, as USB descriptors and the FunctionFS headers use.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Appends 23 bytes: a 9-byte interface descriptor, then two 7-byte bulk endpoint descriptors,
// endpoint 1 OUT before endpoint 2 IN, each with maxPacket.
void Interface(std::vector<uint8_t>& out, uint16_t maxPacket) {
    // Interface: 2 endpoints, vendor class, string 1.
    const uint8_t itf[USB_DT_INTERFACE_SIZE] = {
        USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_VENDOR_SPEC, 0, 0, 1};
    out.insert(out.end(), itf, itf + sizeof itf);
    for (uint8_t address : {uint8_t(1 | USB_DIR_OUT), uint8_t(2 | USB_DIR_IN)}) {
        out.push_back(USB_DT_ENDPOINT_SIZE);
        out.push_back(USB_DT_ENDPOINT);
        out.push_back(address);
        out.push_back(USB_ENDPOINT_XFER_BULK);
        Put16(out, maxPacket);
        out.push_back(0);  // bInterval
    }
}

}  // namespace

// The format is name[:opcode[:times[:after]]]. The fault number is the name's index in
// kScenarioFaultNames, and fields left out, or an opcode of "any", keep ScenarioFault's defaults;
// e.g. <name>:0x2A:3:10 gives opcode 42, times 3 and after 10.
bool ParseFaultArgument(std::string_view arg, sim::ScenarioFault& fault, std::string& error) {
    auto parts = Split(arg, ':');
    if (parts.size() > 4) {
        error = "fault " + std::string(arg) + ": name[:opcode[:times[:after]]]";
        return false;
    }
    auto it = std::find_if(std::begin(sim::kScenarioFaultNames), std::end(sim::kScenarioFaultNames),
                           [&](const char* n) { return parts[0] == n; });
    if (it == std::end(sim::kScenarioFaultNames)) {
        error = "fault " + std::string(arg) + ": unknown fault name";
        return false;
    }
    sim::ScenarioFault f;
    f.fault = static_cast<int>(it - std::begin(sim::kScenarioFaultNames));
    long v = 0;
    if (parts.size() > 1 && parts[1] != "any") {
        std::string_view op = parts[1];
        // A bare "0x" leaves an empty opcode, which ParseNumber rejects.
        if (op.substr(0, 2) == "0x" || op.substr(0, 2) == "0X") {
            op.remove_prefix(2);
        }
        if (!ParseNumber(op, 16, 255, v)) {
            error = "fault " + std::string(arg) + ": opcode is 00..ff or any";
            return false;
        }
        f.opcode = static_cast<int>(v);
    }
    if (parts.size() > 2) {
        if (!ParseNumber(parts[2], 10, 1000000, v) || v < 1) {
            error = "fault " + std::string(arg) + ": times is 1..1000000";
            return false;
        }
        f.times = static_cast<int>(v);
    }
    if (parts.size() > 3) {
        if (!ParseNumber(parts[3], 10, 1000000, v)) {
            error = "fault " + std::string(arg) + ": after is 0..1000000";
            return false;
        }
        f.after = static_cast<int>(v);
    }
    fault = f;
    return true;
}

// Needs at least three fields; e.g. "3:17:a:b.bin" gives selector 3, id 17 and file "a:b.bin".
bool ParseItemArgument(std::string_view arg, PresetItem& item, std::string& error) {
    auto parts = Split(arg, ':');
    long selector = 0, id = 0;
    if (parts.size() < 3 || !ParseNumber(parts[0], 10, 0xFFFF, selector) ||
        !ParseNumber(parts[1], 10, 0xFFFF, id) || parts[2].empty()) {
        error = "item " + std::string(arg) + ": selector:id:file";
        return false;
    }
    item.selector = static_cast<uint16_t>(selector);
    item.id = static_cast<uint16_t>(id);
    // The file name may itself hold ':'.
    item.file = std::string(arg.substr(parts[0].size() + parts[1].size() + 2));
    return true;
}

bool LoadScenarioDevice(const std::string& path, const std::string& deviceName, GadgetSetup& setup,
                        std::string& error) {
    sim::Scenario scenario;
    if (!sim::LoadScenarioFile(path, scenario, error)) {
        return false;
    }
    for (const auto& d : scenario.devices) {
        // An empty name takes the first device; otherwise the first device with that name wins.
        if (deviceName.empty() || d.name == deviceName) {
            setup.device = d;
            return true;
        }
    }
    error = path + ": no device " + (deviceName.empty() ? std::string("at all") : deviceName);
    return false;
}

std::vector<uint8_t> FunctionFsDescriptors() {
    std::vector<uint8_t> out;
    // The length word is patched once the blob is built: five header words (20 bytes) plus 23
    // bytes per Interface call make 66 bytes. Each count of 3 is the interface and its two
    // endpoints at that speed.
    Put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    Put32(out, 0);  // length, below
    Put32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    Put32(out, 3);  // full-speed descriptors
    Put32(out, 3);  // high-speed descriptors
    Interface(out, 64);
    Interface(out, 512);
    uint32_t length = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + 4, &length, 4);  // little-endian hosts only (x86, ARM)
    return out;
}

std::vector<uint8_t> FunctionFsStrings() {
    static const char kName[] = "loader";
    std::vector<uint8_t> out;
    Put32(out, FUNCTIONFS_STRINGS_MAGIC);
    Put32(out, 0);  // length, below
    Put32(out, 1);  // strings
    Put32(out, 1);  // languages
    Put16(out, 0x0409);
    // sizeof kName includes the terminating NUL, which separates the strings; the blob is 16 + 2 +
    // 7 = 25 bytes.
    out.insert(out.end(), kName, kName + sizeof kName);
    uint32_t length = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + 4, &length, 4);
    return out;
}

}  // namespace prov::gadget

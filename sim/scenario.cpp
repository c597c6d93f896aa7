/*
 * Turns a JSON scenario of USB controllers, their hub trees and the devices plugged into them into
 * a Scenario, validating every value. The raw text is first checked for nesting depth, then parsed
 * with nlohmann's non-throwing parse, then walked by the Parse helpers, which throw Fail on the
 * first error with a place such as "controllers[0].hubs[1]" or a device's name. Controllers are
 * parsed before devices because each device's sysfs port name must land on a free port of the tree
 * they build; then plug intervals sharing a port are checked for overlap and the end time is set.
 * ParseScenario turns Fail or a json exception into an error text, and LoadScenarioFile reads the
 * file under a size cap and prefixes errors with its path.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "support/file_read.h"

namespace prov::sim {

namespace {

using nlohmann::json;

// Upper bounds for bus numbers and port counts; the lower bound 1 comes from each Integer call, so
// port 0 is never accepted.
constexpr int kMaxBus = 127;
constexpr int kMaxPorts = 31;
constexpr int kMaxDepth = 6;  // port numbers in a sysfs name below the root hub
// One day in milliseconds: the bound of every event time and of end_ms.
constexpr int64_t kMaxTimeMs = 24LL * 3600 * 1000;
constexpr size_t kMaxDevices = 4096;
// Objects and arrays within each other: a scenario needs about a dozen.
constexpr int kMaxJsonDepth = 64;
// A scenario is a text of a few kilobytes to some megabytes.
constexpr std::uint64_t kMaxScenarioBytes = 64u << 20;

// Thrown by every parse helper and caught only in ParseScenario; its text already names the place
// of the error.
struct Fail {
    std::string text;
};

[[noreturn]] void Throw(const std::string& text) {
    throw Fail{text};
}

// Rejects a non-object and any key outside `allowed`, so a misspelt key is reported instead of
// being passed over.
void CheckKeys(const json& object, std::initializer_list<const char*> allowed,
               const std::string& where) {
    if (!object.is_object()) {
        Throw(where + ": expected an object");
    }
    for (const auto& item : object.items()) {
        if (std::none_of(allowed.begin(), allowed.end(),
                         [&](const char* k) { return item.key() == k; })) {
            Throw(where + ": unknown key \"" + item.key() + "\"");
        }
    }
}

// Accepts a JSON integer or text holding a decimal or 0x-prefixed hexadecimal number, and throws
// unless the value lies in lo..hi inclusive.
int64_t Integer(const json& v, int64_t lo, int64_t hi, const std::string& where) {
    int64_t n = 0;
    if (v.is_number_integer()) {
        n = v.get<int64_t>();
    } else if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        n = u > static_cast<uint64_t>(hi) ? hi + 1 : static_cast<int64_t>(u);
    } else if (v.is_string()) {
        // "0x3A17" or "123"
        const std::string& s = v.get_ref<const std::string&>();
        int base = 10;
        size_t start = 0;
        // Only a 0x or 0X prefix with at least one character after it selects base 16; the bare
        // text "0x" stays base 10 and fails below because parsing stops at the x.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            start = 2;
        }
        auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), n, base);
        // The whole text must be consumed: "12ab" parses 12, stops at 'a' and fails; empty text
        // and values too large for int64_t fail through the error code.
        if (ec != std::errc() || ptr != s.data() + s.size() || start == s.size()) {
            Throw(where + ": \"" + s + "\" is not a number");
        }
    } else {
        Throw(where + ": expected a number");
    }
    if (n < lo || n > hi) {
        Throw(where + ": " + std::to_string(n) + " is outside " + std::to_string(lo) + ".." +
              std::to_string(hi));
    }
    return n;
}

// Declared ahead because ParseHub and ParseHubs call each other, one level per nested hub.
std::vector<ScenarioHub> ParseHubs(const json& parent, int parentPorts, const std::string& where,
                                   int depth);

ScenarioHub ParseHub(const json& j, const std::string& where, int depth) {
    CheckKeys(j, {"port", "ports", "hubs"}, where);
    // depth is 1 for a hub on a controller's root hub, so at most kMaxDepth hubs can be chained
    // below a controller.
    if (depth > kMaxDepth) {
        Throw(where + ": hubs nested too deep");
    }
    ScenarioHub hub;
    if (!j.contains("port")) {
        Throw(where + ": missing \"port\"");
    }
    // Only the range is checked here; whether the parent has this port and no sibling uses it is
    // checked by ParseHubs, which knows the parent.
    hub.port = static_cast<int>(Integer(j["port"], 1, kMaxPorts, where + ".port"));
    if (j.contains("ports")) {
        hub.ports = static_cast<int>(Integer(j["ports"], 1, kMaxPorts, where + ".ports"));
    }
    // Children are checked against this hub's own port count, not the parent's.
    hub.hubs = ParseHubs(j, hub.ports, where, depth);
    return hub;
}

// The hubs plugged into `parent` (a hub or a controller's root hub) at `depth`.
std::vector<ScenarioHub> ParseHubs(const json& parent, int parentPorts, const std::string& where,
                                   int depth) {
    std::vector<ScenarioHub> hubs;
    if (!parent.contains("hubs")) {
        return hubs;
    }
    const json& list = parent["hubs"];
    if (!list.is_array()) {
        Throw(where + ".hubs: expected an array");
    }
    std::set<int> used;
    for (size_t i = 0; i < list.size(); ++i) {
        std::string w = where + ".hubs[" + std::to_string(i) + "]";
        ScenarioHub child = ParseHub(list[i], w, depth + 1);
        // A child must sit on a port the parent has that no earlier sibling took; with parentPorts
        // 4, hubs on ports 2 and 2 fail at the second, and a hub on port 5 fails at once.
        if (child.port > parentPorts || !used.insert(child.port).second) {
            Throw(w + ": port " + std::to_string(child.port) + " is not a free port");
        }
        hubs.push_back(std::move(child));
    }
    return hubs;
}

// True when objects and arrays in `text` nest deeper than `limit`. Checked on the text
// before parsing, in one pass, so that nothing deep is ever built, walked or copied.
bool NestedDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside string literals do not count; a backslash skips the next character, so
        // an escaped quote does not end the string.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With limit 64, the 65th open bracket still unclosed returns true without scanning
            // further.
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

ScenarioController ParseController(const json& j, const std::string& where) {
    CheckKeys(j, {"bus", "ports", "usb", "hubs"}, where);
    ScenarioController c;
    if (!j.contains("bus")) {
        Throw(where + ": missing \"bus\"");
    }
    // Only the range is checked here; ParseControllers rejects a bus given twice.
    c.bus = static_cast<int>(Integer(j["bus"], 1, kMaxBus, where + ".bus"));
    if (j.contains("ports")) {
        c.ports = static_cast<int>(Integer(j["ports"], 1, kMaxPorts, where + ".ports"));
    }
    if (j.contains("usb")) {
        // A number such as 2.0 is refused as well: the value must be one of the three version
        // texts exactly.
        if (!j["usb"].is_string()) {
            Throw(where + ".usb: expected \"1.1\", \"2.0\" or \"3.0\"");
        }
        c.usb = j["usb"].get<std::string>();
        if (c.usb != "1.1" && c.usb != "2.0" && c.usb != "3.0") {
            Throw(where + ".usb: expected \"1.1\", \"2.0\" or \"3.0\"");
        }
    }
    // Starting at depth 0 makes hubs on the root hub depth 1.
    c.hubs = ParseHubs(j, c.ports, where, 0);
    return c;
}

bool Boolean(const json& v, const std::string& where) {
    if (!v.is_boolean()) {
        Throw(where + ": expected true or false");
    }
    return v.get<bool>();
}

// The device's name (default "devN", N counting from 1) and the place its errors name.
std::string ParseDeviceName(const json& j, size_t index, std::string& where) {
    where = "devices[" + std::to_string(index) + "]";
    // `where` names the array position first, so unknown keys and a bad name are placed before the
    // name is known.
    CheckKeys(j,
              {"name", "port", "vid", "pid", "bcd_usb", "plug_ms", "unplug_ms", "events", "ready",
               "latency", "faults"},
              where);
    // The default name uses the 1-based position: the device at index 2 is dev3.
    std::string name = "dev" + std::to_string(index + 1);
    if (j.contains("name")) {
        // A name equal to another device's, including a default such as dev2, is rejected later in
        // ParseDevices.
        if (!j["name"].is_string() || j["name"].get_ref<const std::string&>().empty()) {
            Throw(where + ".name: expected a non-empty text");
        }
        name = j["name"].get<std::string>();
    }
    where = "device \"" + name + "\"";
    return name;
}

// Each id is limited to 0..0xFFFF, so the cast to uint16_t keeps the value; absent ids stay as
// ScenarioDevice initialises them.
void ParseDeviceIds(const json& j, const std::string& where, ScenarioDevice& d) {
    if (j.contains("vid")) {
        d.vid = static_cast<uint16_t>(Integer(j["vid"], 0, 0xFFFF, where + ".vid"));
    }
    if (j.contains("pid")) {
        d.pid = static_cast<uint16_t>(Integer(j["pid"], 0, 0xFFFF, where + ".pid"));
    }
    if (j.contains("bcd_usb")) {
        d.bcdUsb = static_cast<uint16_t>(Integer(j["bcd_usb"], 0, 0xFFFF, where + ".bcd_usb"));
    }
}

// An "events" list of {"at_ms", "action": "plug" | "unplug"}.
std::vector<ScenarioEvent> ParseEventList(const json& list, const std::string& where) {
    if (!list.is_array()) {
        Throw(where + ".events: expected an array");
    }
    std::vector<ScenarioEvent> events;
    for (size_t i = 0; i < list.size(); ++i) {
        std::string w = where + ".events[" + std::to_string(i) + "]";
        const json& e = list[i];
        CheckKeys(e, {"at_ms", "action"}, w);
        // Presence and the action's type are checked here; the type and range of at_ms are checked
        // by Integer.
        if (!e.contains("at_ms") || !e.contains("action") || !e["action"].is_string()) {
            Throw(w + ": needs \"at_ms\" and \"action\"");
        }
        const std::string& action = e["action"].get_ref<const std::string&>();
        if (action != "plug" && action != "unplug") {
            Throw(w + ".action: expected \"plug\" or \"unplug\"");
        }
        // Events keep file order; ParseDeviceEvents checks alternation and rising times.
        events.push_back({Integer(e["at_ms"], 0, kMaxTimeMs, w + ".at_ms"), action == "plug"});
    }
    return events;
}

// The device's plugs and unplugs: plug_ms/unplug_ms, an events list, or plugged from the
// start; they alternate, starting with a plug, at rising times.
std::vector<ScenarioEvent> ParseDeviceEvents(const json& j, const std::string& where) {
    // plug_ms and unplug_ms form a single interval; mixing them with an events list is an error.
    bool single = j.contains("plug_ms") || j.contains("unplug_ms");
    if (single && j.contains("events")) {
        Throw(where + ": give either plug_ms/unplug_ms or events");
    }
    std::vector<ScenarioEvent> events;
    if (single) {
        // unplug_ms given alone means plugged at 0 until that time.
        int64_t plug =
            j.contains("plug_ms") ? Integer(j["plug_ms"], 0, kMaxTimeMs, where + ".plug_ms") : 0;
        events.push_back({plug, true});
        if (j.contains("unplug_ms")) {
            events.push_back({Integer(j["unplug_ms"], 0, kMaxTimeMs, where + ".unplug_ms"), false});
        }
    } else if (j.contains("events")) {
        events = ParseEventList(j["events"], where);
    } else {
        events.push_back({0, true});  // plugged from the start
    }
    // Even indexes must be plugs and odd ones unplugs, each strictly later than the one before;
    // unplug_ms 0 with no plug_ms gives plug 0 then unplug 0 and fails as not rising, while an
    // empty events list passes and leaves the device never plugged.
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].plug != (i % 2 == 0)) {
            Throw(where + ": events must alternate plug, unplug, starting with plug");
        }
        if (i > 0 && events[i].atMs <= events[i - 1].atMs) {
            Throw(where + ": event times must rise");
        }
    }
    return events;
}

void ParseLatency(const json& l, const std::string& where, ScenarioLatency& latency) {
    CheckKeys(l, {"command_ms", "write_ms", "reset_ms"}, where + ".latency");
    // Each latency is 0..600000 ms; an absent key leaves the field as ScenarioLatency initialises
    // it.
    auto ms = [&](const char* key, uint32_t& field) {
        if (l.contains(key)) {
            field = static_cast<uint32_t>(Integer(l[key], 0, 600000, where + ".latency." + key));
        }
    };
    ms("command_ms", latency.commandMs);
    ms("write_ms", latency.writeMs);
    ms("reset_ms", latency.resetMs);
}

// One of a device's faults: a known fault name, which opcode ("any" or absent: every
// one), after how many matching commands, and how many times.
ScenarioFault ParseFault(const json& f, const std::string& w) {
    CheckKeys(f, {"fault", "opcode", "after", "times"}, w);
    ScenarioFault fault;
    if (!f.contains("fault") || !f["fault"].is_string()) {
        Throw(w + ": missing \"fault\" name");
    }
    const std::string& name = f["fault"].get_ref<const std::string&>();
    // The fault's number is its index in kScenarioFaultNames, so that table's order defines the
    // numbers.
    auto it = std::find_if(std::begin(kScenarioFaultNames), std::end(kScenarioFaultNames),
                           [&](const char* n) { return name == n; });
    if (it == std::end(kScenarioFaultNames)) {
        Throw(w + ": unknown fault \"" + name + "\"");
    }
    fault.fault = static_cast<int>(it - std::begin(kScenarioFaultNames));
    // Absent or the text "any" leaves fault.opcode as ScenarioFault initialises it; any other
    // value must be a number 0..255, and hexadecimal text such as "0x2A" is accepted.
    if (f.contains("opcode") && !(f["opcode"].is_string() && f["opcode"] == "any")) {
        fault.opcode = static_cast<int>(Integer(f["opcode"], 0, 255, w + ".opcode"));
    }
    if (f.contains("after")) {
        fault.after = static_cast<int>(Integer(f["after"], 0, 1000000, w + ".after"));
        // A nonzero after is refused for fail_open_write and fail_reset; after 0 is still accepted
        // for them.
        if (fault.after > 0 && (name == "fail_open_write" || name == "fail_reset")) {
            Throw(w + ": \"after\" cannot be used with " + name);
        }
    }
    if (f.contains("times")) {
        // times must be at least 1 when given.
        fault.times = static_cast<int>(Integer(f["times"], 1, 1000000, w + ".times"));
    }
    return fault;
}

std::vector<ScenarioFault> ParseFaults(const json& list, const std::string& where) {
    if (!list.is_array()) {
        Throw(where + ".faults: expected an array");
    }
    std::vector<ScenarioFault> faults;
    for (size_t i = 0; i < list.size(); ++i) {
        faults.push_back(ParseFault(list[i], where + ".faults[" + std::to_string(i) + "]"));
    }
    return faults;
}

ScenarioDevice ParseDevice(const json& j, size_t index) {
    std::string where;
    ScenarioDevice d;
    // The name comes first so every later error names the device instead of its position.
    d.name = ParseDeviceName(j, index, where);
    // Only the type is checked here; ParseDevices checks the port against the controller tree.
    if (!j.contains("port") || !j["port"].is_string()) {
        Throw(where + ": missing \"port\" text");
    }
    d.port = j["port"].get<std::string>();
    ParseDeviceIds(j, where, d);
    d.events = ParseDeviceEvents(j, where);
    if (j.contains("latency")) {
        ParseLatency(j["latency"], where, d.latency);
    }
    if (j.contains("ready")) {
        d.ready = Boolean(j["ready"], where + ".ready");
    }
    if (j.contains("faults")) {
        d.faults = ParseFaults(j["faults"], where);
    }
    return d;
}

// True when the chain of ports below `bus` ends on an existing port of the tree, one
// that is not itself taken by a hub.
bool PortExists(const Scenario& s, int bus, const std::vector<int>& chain) {
    auto c = std::find_if(s.controllers.begin(), s.controllers.end(),
                          [&](const ScenarioController& x) { return x.bus == bus; });
    if (c == s.controllers.end()) {
        return false;
    }
    // Walking down, each chain element must be a port of the current level, and every element but
    // the last must hold a hub, whose ports and children become the next level.
    int ports = c->ports;
    const std::vector<ScenarioHub>* hubs = &c->hubs;
    for (size_t i = 0; i < chain.size(); ++i) {
        int p = chain[i];
        if (p < 1 || p > ports) {
            return false;
        }
        auto h = std::find_if(hubs->begin(), hubs->end(),
                              [&](const ScenarioHub& x) { return x.port == p; });
        bool last = i + 1 == chain.size();
        if (last) {
            // The last port must not hold a hub: with a hub on port 2 of bus 1, chain {2} fails,
            // while {2, 3} passes when that hub has 3 or more ports.
            return h == hubs->end();
        }
        if (h == hubs->end()) {
            return false;
        }
        ports = h->ports;
        hubs = &h->hubs;
    }
    // Reached only with an empty chain, which names no port.
    return false;
}

}  // namespace

// Splits a sysfs-style name of bus, dash, then dot-separated ports: "3-1.4.2" gives bus 3 and
// ports {1, 4, 2}.
bool ParseSysfsPort(std::string_view name, int& bus, std::vector<int>& ports) {
    auto number = [](std::string_view text, int& value) {
        // Each number is one to three digits and positive, so "0", "1000", a sign or an empty part
        // as in "1-2..3" or "1-" makes the whole name fail.
        if (text.empty() || text.size() > 3) {
            return false;
        }
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && ptr == text.data() + text.size() && value > 0;
    };
    size_t dash = name.find('-');
    if (dash == std::string_view::npos || !number(name.substr(0, dash), bus)) {
        return false;
    }
    std::vector<int> chain;
    std::string_view rest = name.substr(dash + 1);
    for (;;) {
        size_t dot = rest.find('.');
        int p = 0;
        if (!number(rest.substr(0, dot), p)) {
            return false;
        }
        chain.push_back(p);
        if (dot == std::string_view::npos) {
            break;
        }
        rest = rest.substr(dot + 1);
    }
    // ports is written only on success, but bus may already hold a value when a later part fails.
    ports = std::move(chain);
    return true;
}

// The latest event time over all devices, or 0 when there are none.
int64_t Scenario::LastEventMs() const {
    int64_t last = 0;
    for (const auto& d : devices) {
        for (const auto& e : d.events) {
            last = std::max(last, e.atMs);
        }
    }
    return last;
}

// Counts plug events, so a device plugged twice counts twice.
int Scenario::PlugCount() const {
    int n = 0;
    for (const auto& d : devices) {
        for (const auto& e : d.events) {
            n += e.plug ? 1 : 0;
        }
    }
    return n;
}

namespace {

std::vector<ScenarioController> ParseControllers(const json& root) {
    // The controllers key is required and must be a non-empty array.
    if (!root.contains("controllers") || !root["controllers"].is_array() ||
        root["controllers"].empty()) {
        Throw("scenario: \"controllers\" must be a non-empty array");
    }
    std::vector<ScenarioController> controllers;
    std::set<int> buses;
    for (size_t i = 0; i < root["controllers"].size(); ++i) {
        std::string w = "controllers[" + std::to_string(i) + "]";
        ScenarioController c = ParseController(root["controllers"][i], w);
        // Two controllers on the same bus fail at the second one.
        if (!buses.insert(c.bus).second) {
            Throw(w + ": bus " + std::to_string(c.bus) + " given twice");
        }
        controllers.push_back(std::move(c));
    }
    return controllers;
}

// The devices, each with its own name and on a free port of s's tree.
std::vector<ScenarioDevice> ParseDevices(const json& devices, const Scenario& s) {
    // At most kMaxDevices devices are accepted.
    if (!devices.is_array() || devices.size() > kMaxDevices) {
        Throw("scenario: \"devices\" must be an array of at most " + std::to_string(kMaxDevices));
    }
    std::vector<ScenarioDevice> parsed;
    std::set<std::string> names;
    for (size_t i = 0; i < devices.size(); ++i) {
        ScenarioDevice d = ParseDevice(devices[i], i);
        // Names must be unique, default names included.
        if (!names.insert(d.name).second) {
            Throw("device \"" + d.name + "\": name given twice");
        }
        int bus = 0;
        std::vector<int> chain;
        // The sysfs chain is limited to kMaxDepth ports before the tree walk checks that its last
        // port is free.
        if (!ParseSysfsPort(d.port, bus, chain) || chain.size() > kMaxDepth ||
            !PortExists(s, bus, chain)) {
            Throw("device \"" + d.name + "\": port \"" + d.port +
                  "\" is not a free port of the tree");
        }
        parsed.push_back(std::move(d));
    }
    return parsed;
}

// Two devices on one port: their plugged intervals must not overlap. Sorted by start,
// intervals overlap exactly when one starts before its predecessor ends.
void CheckPortsNotShared(const std::vector<ScenarioDevice>& devices) {
    struct Interval {
        int64_t from;
        int64_t to;
        const ScenarioDevice* device;
    };
    std::map<std::string, std::vector<Interval>> byPort;
    for (const auto& d : devices) {
        for (size_t i = 0; i < d.events.size(); i += 2) {
            // Each plug pairs with the next unplug; a final plug without one stays open up to
            // INT64_MAX.
            int64_t end = i + 1 < d.events.size() ? d.events[i + 1].atMs : INT64_MAX;
            byPort[d.port].push_back({d.events[i].atMs, end, &d});
        }
    }
    for (auto& [port, intervals] : byPort) {
        // stable_sort keeps file order among intervals that start at the same time.
        std::stable_sort(intervals.begin(), intervals.end(),
                         [](const Interval& a, const Interval& b) { return a.from < b.from; });
        for (size_t i = 1; i < intervals.size(); ++i) {
            // Intervals that only touch do not overlap: an unplug at 500 and another device's plug
            // at 500 on the same port pass, since 500 < 500 is false.
            if (intervals[i].from < intervals[i - 1].to) {
                // Name the device given later in the file, as a reader goes through it.
                const ScenarioDevice* later =
                    std::max(intervals[i].device, intervals[i - 1].device);
                Throw("device \"" + later->name + "\": port \"" + port +
                      "\" is taken by another device at that time");
            }
        }
    }
}

// The whole scenario from its parsed JSON; throws Fail on the first error.
Scenario ParseScenarioRoot(const json& root) {
    CheckKeys(root, {"controllers", "devices", "end_ms"}, "scenario");
    Scenario s;
    // Controllers come first so that ParseDevices can check each device's port against the
    // finished tree.
    s.controllers = ParseControllers(root);
    if (root.contains("devices")) {
        s.devices = ParseDevices(root["devices"], s);
    }
    CheckPortsNotShared(s.devices);
    // endMs is at least the last event, and end_ms can only extend it: end_ms 100 with a last
    // event at 900 gives 900.
    s.endMs = s.LastEventMs();
    if (root.contains("end_ms")) {
        s.endMs = std::max(s.endMs, Integer(root["end_ms"], 0, kMaxTimeMs, "end_ms"));
    }
    return s;
}

}  // namespace

bool ParseScenario(std::string_view text, Scenario& out, std::string& error) {
    // The depth check runs on the raw text before nlohmann builds anything.
    if (NestedDeeperThan(text, kMaxJsonDepth)) {
        error = "scenario: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    // The non-throwing parse returns a discarded value for invalid JSON instead of throwing.
    json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded()) {
        error = "scenario: not valid JSON";
        return false;
    }
    try {
        // out is assigned only when the whole scenario validates; on any error it is left
        // untouched.
        out = ParseScenarioRoot(root);
        return true;
    } catch (const Fail& f) {
        error = f.text;
        return false;
    } catch (const json::exception& e) {
        // Any nlohmann exception raised while walking the document is reported with its own
        // message.
        error = std::string("scenario: ") + e.what();
        return false;
    }
}

bool LoadScenarioFile(const std::string& path, Scenario& out, std::string& error) {
    std::string text;
    int sysError = 0;
    // The read is capped at kMaxScenarioBytes, and sysError receives the system error number when
    // the failure has one.
    FileReadError read = ReadRegularFile(path, kMaxScenarioBytes, text, &sysError);
    if (read != FileReadError::None) {
        error = "cannot read scenario file " + path + ": " + FileReadErrorText(read);
        // The system error text is added only when one was recorded and the failure is not
        // NotRegular.
        if (sysError != 0 && read != FileReadError::NotRegular) {
            error += std::string(" (") + std::strerror(sysError) + ")";
        }
        return false;
    }
    if (!ParseScenario(text, out, error)) {
        // Parse errors get the file path in front, for example "path: device \"dev1\": ...".
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace prov::sim

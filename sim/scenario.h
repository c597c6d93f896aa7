#pragma once
// The simulated bench's scenario: the USB tree (controllers, hubs, ports), the loader
// devices on it, when each is plugged and unplugged, and per device its faults and
// latencies. Read from JSON:
//
// {
//   "controllers": [                        // one per root hub; bus = controller number
//     {"bus": 1, "ports": 4, "usb": "2.0",  // usb: "1.1", "2.0" or "3.0" (default "2.0")
//      "hubs": [{"port": 3, "ports": 4, "hubs": [...]}]}   // a hub on port 3 of bus 1
//   ],
//   "devices": [
//     {"name": "dev1",                      // unique; default "dev<index+1>"
//      "port": "1-3.2",                     // sysfs name: bus-port.port... (must exist)
//      "vid": "0x3A17", "pid": "0x5A21",    // numbers or "0x" texts; these are the defaults
//      "bcd_usb": "0x0200",
//      "plug_ms": 0, "unplug_ms": 1500,     // one plug / unplug, or the list below
//      "events": [{"at_ms": 0, "action": "plug"}, {"at_ms": 1500, "action": "unplug"}],
//      "ready": true,                       // false: the readiness test reports failure
//      "latency": {"command_ms": 1,         // every command exchange
//                  "write_ms": 30,          // and more for each vendor storage write
//                  "reset_ms": 200},        // and more for the restart
//      "faults": [{"fault": "status1",      // a fault of the simulated loader (names below)
//                  "opcode": "0x26",        // commands it applies to; "any" (default)
//                  "after": 1,              // skip this many matching commands first
//                  "times": 1}]}            // then apply it to this many (default 1)
//   ],
//   "end_ms": 10000                         // optional: the scenario's length
// }
//
// A device's events alternate plug, unplug, plug ... at rising times; two devices never
// occupy one port at the same time. Unknown keys are errors, so a typo cannot silently
// make a bench run something else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prov::sim {

struct ScenarioHub {
    int port = 0;   // port of the parent the hub is plugged into, 1-based
    int ports = 4;  // its own downstream ports
    std::vector<ScenarioHub> hubs;
};

struct ScenarioController {
    int bus = 0;  // 1..127: the controller number and the sysfs bus number
    int ports = 4;
    std::string usb = "2.0";  // root hub kind: "1.1", "2.0", "3.0"
    std::vector<ScenarioHub> hubs;
};

struct ScenarioEvent {
    int64_t atMs = 0;
    bool plug = true;  // false: unplug
};

struct ScenarioLatency {
    uint32_t commandMs = 0;  // every command exchange
    uint32_t writeMs = 0;    // additionally, every vendor storage write (opcode 0x26)
    uint32_t resetMs = 0;    // additionally, the restart (opcode 0xFF)
};

// Fault names, as in scenario files, in the order of sim::Fault: "no_status",
// "short_status", "bad_signature", "bad_tag", "status1", "status2", "short_data",
// "status_instead_of_data", "short_command_write", "short_data_write", "fail_open_write",
// "fail_open_read", "fail_reset", "vanish", "crash_host", "overflow_host", "stall_status".
inline constexpr const char* kScenarioFaultNames[] = {"no_status",
                                                      "short_status",
                                                      "bad_signature",
                                                      "bad_tag",
                                                      "status1",
                                                      "status2",
                                                      "short_data",
                                                      "status_instead_of_data",
                                                      "short_command_write",
                                                      "short_data_write",
                                                      "fail_open_write",
                                                      "fail_open_read",
                                                      "fail_reset",
                                                      "vanish",
                                                      "crash_host",
                                                      "overflow_host",
                                                      "stall_status"};
inline constexpr int kAnyScenarioOpcode = -1;

struct ScenarioFault {
    int fault = 0;                    // index into kScenarioFaultNames
    int opcode = kAnyScenarioOpcode;  // 0..255 or any
    int after = 0;                    // matching commands passed untouched first
    int times = 1;                    // matching commands the fault then applies to
};

struct ScenarioDevice {
    std::string name;
    std::string port;  // sysfs name "B-P.P..."
    uint16_t vid = 0x3A17;
    uint16_t pid = 0x5A21;
    uint16_t bcdUsb = 0x0200;
    std::vector<ScenarioEvent> events;
    bool ready = true;
    ScenarioLatency latency;
    std::vector<ScenarioFault> faults;
};

struct Scenario {
    std::vector<ScenarioController> controllers;
    std::vector<ScenarioDevice> devices;
    int64_t endMs = 0;  // at least the last event's time

    // Time of the last plug or unplug, 0 when there is none.
    int64_t LastEventMs() const;
    // Number of plug events over all devices.
    int PlugCount() const;
};

// Parses and checks a scenario. False with a one-line reason (naming the offending
// element) in `error`; `out` is only written on success.
bool ParseScenario(std::string_view json, Scenario& out, std::string& error);
// Reads the file and parses it; the reason names the file when it cannot be read.
bool LoadScenarioFile(const std::string& path, Scenario& out, std::string& error);

// Splits a sysfs device name "B-P.P.P" into bus and port chain; false when malformed.
bool ParseSysfsPort(std::string_view name, int& bus, std::vector<int>& ports);

}  // namespace prov::sim

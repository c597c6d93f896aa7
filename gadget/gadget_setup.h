#pragma once
// The loader gadget's set-up: what it plays (from its command line and an optional
// scenario file) and the FunctionFS descriptors it announces. No system calls here, so
// every decision can be checked without a USB device controller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

namespace prov::gadget {

struct PresetItem {
    uint16_t selector = 0;
    uint16_t id = 0;
    std::string file;  // payload bytes
};

struct GadgetSetup {
    std::string udc;                              // device controller, e.g. "dummy_udc.0"
    std::string name = "provisor";                // configfs gadget and FunctionFS instance
    std::string configfs = "/sys/kernel/config";  // where configfs is mounted
    std::string ffsDir;                           // FunctionFS mount point ("/dev/ffs-<name>")
    std::string serial = "0001";
    std::string dumpDir;         // where the device's state is written after every command
    sim::ScenarioDevice device;  // ids, readiness, latencies and faults
    std::vector<PresetItem> items;
};

// "name[:opcode[:times[:after]]]" with a scenario fault name, opcode in hex ("26", "0x26")
// or "any". False with a reason when malformed.
bool ParseFaultArgument(std::string_view arg, sim::ScenarioFault& fault, std::string& error);
// "selector:id:file". False with a reason when malformed.
bool ParseItemArgument(std::string_view arg, PresetItem& item, std::string& error);

// Takes the device `deviceName` (the first when empty) of a scenario file into `setup`:
// its ids, readiness, latencies and faults; the ports and events are the bench's business
// and are ignored. False with a reason.
bool LoadScenarioDevice(const std::string& path, const std::string& deviceName, GadgetSetup& setup,
                        std::string& error);

// The FunctionFS descriptor block (v2, full and high speed) of one vendor-class interface
// with a bulk-OUT endpoint (FunctionFS file ep1) and a bulk-IN endpoint (ep2), and the
// string block naming the interface.
std::vector<uint8_t> FunctionFsDescriptors();
std::vector<uint8_t> FunctionFsStrings();

}  // namespace prov::gadget

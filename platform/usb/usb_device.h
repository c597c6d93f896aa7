#pragma once
// Which USB device a job works on. Discovery makes the identity once from the topology it
// walked; it travels beside the device's interface path from the scan through the window
// row and the job down to the pipe layer and into the journal, so nothing below discovery
// reads the path text again. Depends on nothing.

#include <cstdint>
#include <string>

namespace prov {

struct UsbDeviceId {
    int bus = 0;        // bus number; 0 unknown
    std::string ports;  // port chain from the root hub down, "3.2"; empty unknown
    // The bus's device number when discovery saw the device (new on every enumeration);
    // 0 unknown. A device on the same port with another number is another arrival.
    uint32_t deviceNumber = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;

    // Whether bus and port chain are known (Linux topologies know them; a platform that
    // opens devices by path may leave them unknown).
    bool HasPort() const { return bus > 0 && !ports.empty(); }
    // "bus-ports", e.g. "1-3.2"; "" when the port is unknown.
    std::string SysfsName() const {
        return HasPort() ? std::to_string(bus) + "-" + ports : std::string();
    }
    bool operator==(const UsbDeviceId&) const = default;
};

struct UsbDevice {
    // The interface path, "\\?\USB#VID_xxxx&PID_xxxx#<instance>#{class}": the name the
    // transport API and the port map use, and what Windows opens.
    std::string path;
    UsbDeviceId id;
    // The device node's id the path was made from ("USB\VID_3A17&PID_5A21\1-3.2"), for a
    // platform that asks its device tree about the device; empty when not known.
    std::string instanceId;
    bool operator==(const UsbDevice&) const = default;
};

}  // namespace prov

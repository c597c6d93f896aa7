#pragma once
// The decisions of the real pipe layer that need no device: which interface and endpoints
// a loader offers, the sysfs name of a device from its port numbers, which usbfs node a
// sysfs device has, and how libusb errors map onto the errno values of UsbBackend. Kept
// apart from the libusb calls so they can be checked against hand-built descriptors and
// fixture trees.

#include <cstdint>
#include <string>
#include <string_view>

struct libusb_config_descriptor;

namespace prov {

// The first interface (alternate setting 0) of a configuration that has a bulk-OUT and a
// bulk-IN endpoint, and the first endpoint of each direction on it.
struct BulkInterface {
    int interfaceNumber = -1;
    uint8_t endpointOut = 0;  // 0x01-style
    uint8_t endpointIn = 0;   // 0x81-style
};
// False when no interface has both (not a loader).
bool ChooseBulkInterface(const libusb_config_descriptor& config, BulkInterface& chosen);

// "bus-port.port..." from a bus number and the port numbers from the root down; "" when
// there are no port numbers (a root hub).
std::string SysfsNameFromPorts(int bus, const uint8_t* ports, int count);

// The positive errno value of a libusb error code (0 for success, EIO for anything
// without a closer match).
int ErrnoFromLibusb(int libusbError);

// The usbfs node of the device `sysfsName` under `sysfsRoot` ("/sys"):
// "<devRoot>/BBB/DDD" from its busnum and devnum files. `deviceNumber` is the device
// number discovery saw (0: unknown, any number is taken). Returns 0, ENOENT when the
// sysfs device does not exist (nothing there to wait for), EAGAIN when the device exists
// but its numbers cannot be read yet (it is still being set up), or ENODEV when its
// device number is not `deviceNumber` (the device left and something was enumerated on
// its port since: opening that would give the job another device).
int UsbfsNodeOf(std::string_view sysfsRoot, std::string_view sysfsName, uint32_t deviceNumber,
                std::string_view devRoot, std::string& node);

}  // namespace prov

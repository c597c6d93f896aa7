#pragma once
// Device interface paths as the device search builds them:
// "\\?\USB#VID_3A17&PID_5A21#1-3.2#{class guid}". The USB layer finds the device again
// from the sysfs name, the third '#'-separated field ("1-3.2").

#include <string>
#include <string_view>

namespace prov {

// The sysfs name inside a device path, or "" when the path has fewer than three
// '#'-separated fields or the third is empty. A bare sysfs name ("1-3.2", no '#') is
// returned as it is, so tools can name a device directly.
std::string SysfsNameFromDevicePath(std::string_view devicePath);

// Splits a sysfs device name "bus-port.port..." into its bus number and port chain.
// Returns false for anything else (root hubs "usbN", interface names "1-3:1.0", junk).
bool ParseSysfsName(std::string_view sysfsName, int& bus, std::string& ports);

}  // namespace prov

/*
 * Pulls the sysfs name out of a '#'-separated device path, and checks that a sysfs name is a bus
 * number, a dash and a dotted port chain before returning those parts.
 */
#include "platform/usb/device_path.h"

#include <cctype>

namespace prov {

std::string SysfsNameFromDevicePath(std::string_view devicePath) {
    if (devicePath.find('#') == std::string_view::npos) {
        return std::string(devicePath);
    }
    size_t start = 0;
    // Skips the first two fields, so start ends just past the second '#', at the first character
    // of "1-3.2".
    for (int field = 0; field < 2; ++field) {
        size_t hash = devicePath.find('#', start);
        if (hash == std::string_view::npos) {
            return {};
        }
        start = hash + 1;
    }
    size_t end = devicePath.find('#', start);
    return std::string(devicePath.substr(start, end == std::string_view::npos ? end : end - start));
}

bool ParseSysfsName(std::string_view name, int& bus, std::string& ports) {
    size_t dash = name.find('-');
    // The bus takes one to three digits before the dash, so "usb1" (no dash) and "1234-1" both
    // fail.
    if (dash == 0 || dash == std::string_view::npos || dash > 3) {
        return false;
    }
    int b = 0;
    for (size_t i = 0; i < dash; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
        b = b * 10 + (name[i] - '0');
    }
    std::string_view rest = name.substr(dash + 1);
    if (rest.empty() || rest.front() == '.' || rest.back() == '.') {
        return false;
    }
    int digitsInPort = 0;
    // Each dotted port holds one to three digits, so "1-3..2" and "1-3.2345" fail. bus and ports
    // are written only on success.
    for (char c : rest) {
        if (c == '.') {
            if (digitsInPort == 0) {
                return false;
            }
            digitsInPort = 0;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            if (++digitsInPort > 3) {
                return false;
            }
        } else {
            return false;
        }
    }
    bus = b;
    ports = std::string(rest);
    return true;
}

}  // namespace prov

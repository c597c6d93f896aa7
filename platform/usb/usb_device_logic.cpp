/*
 * Holds the device-free decisions of the libusb pipe layer: picking a loader's bulk interface from
 * a parsed configuration, building sysfs names from port chains, mapping libusb errors to errno,
 * and finding a device's usbfs node from sysfs files. Each function stands alone and uses no
 * libusb handle; UsbfsNodeOf only reads files under the roots it is given.
 */
#include "platform/usb/usb_device_logic.h"

#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <sys/stat.h>

namespace prov {

bool ChooseBulkInterface(const libusb_config_descriptor& config, BulkInterface& chosen) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& itf = config.interface[i];
        if (itf.num_altsetting < 1 || itf.altsetting == nullptr) {
            continue;
        }
        // Only alternate setting 0 is inspected, so an interface whose first setting lacks a bulk
        // pair is skipped even if another setting has one.
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        uint8_t out = 0, in = 0;
        for (int e = 0; e < alt.bNumEndpoints && alt.endpoint != nullptr; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            // Interrupt, isochronous and control endpoints are skipped, and among the bulk ones
            // the first of each direction wins. For example, endpoints 0x81 bulk, 0x82 interrupt,
            // 0x02 bulk and 0x83 bulk give in 0x81 and out 0x02.
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) {
                continue;
            }
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                if (!in) {
                    in = ep.bEndpointAddress;
                }
            } else if (!out) {
                out = ep.bEndpointAddress;
            }
        }
        if (out && in) {
            chosen.interfaceNumber = alt.bInterfaceNumber;
            chosen.endpointOut = out;
            chosen.endpointIn = in;
            return true;
        }
    }
    return false;
}

std::string SysfsNameFromPorts(int bus, const uint8_t* ports, int count) {
    if (count <= 0 || ports == nullptr) {
        return {};
    }
    // Bus 1 with ports {3, 2} gives "1-3.2", the same form as UsbDeviceId::SysfsName.
    std::string name = std::to_string(bus) + "-";
    for (int i = 0; i < count; ++i) {
        if (i) {
            name += '.';
        }
        name += std::to_string(ports[i]);
    }
    return name;
}

int ErrnoFromLibusb(int libusbError) {
    switch (libusbError) {
        case LIBUSB_SUCCESS:
            return 0;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        default:
            return EIO;
    }
}

namespace {
bool ReadNumber(const std::string& file, int& value) {
    std::ifstream in(file);
    long v = -1;
    // Values above 999 are rejected, so %03d below always prints at most three digits and
    // "/BBB/DDD" fits the 16-byte tail.
    if (!(in >> v) || v < 0 || v > 999) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}
}  // namespace

int UsbfsNodeOf(std::string_view sysfsRoot, std::string_view sysfsName, uint32_t deviceNumber,
                std::string_view devRoot, std::string& node) {
    node.clear();
    // A name containing a slash or ".." is refused, so the path stays a single entry below
    // bus/usb/devices.
    if (sysfsName.empty() || sysfsName.find('/') != std::string_view::npos ||
        sysfsName.find("..") != std::string_view::npos) {
        return ENOENT;
    }
    std::string dir = std::string(sysfsRoot) + "/bus/usb/devices/" + std::string(sysfsName);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ENOENT;
    }
    int bus = 0, dev = 0;
    // A devnum of 0 is treated as not yet readable, so the caller gets EAGAIN and may try again.
    if (!ReadNumber(dir + "/busnum", bus) || !ReadNumber(dir + "/devnum", dev) || dev == 0) {
        return EAGAIN;
    }
    if (deviceNumber != 0 && static_cast<uint32_t>(dev) != deviceNumber) {
        return ENODEV;
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "/%03d/%03d", bus, dev);
    node = std::string(devRoot) + tail;
    return 0;
}

}  // namespace prov

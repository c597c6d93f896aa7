#include "platform/usb/libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/usb/device_path.h"
#include "platform/usb/open_retry.h"

namespace prov {
namespace {

int ErrnoOf(int libusbError) {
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

// The sysfs name of a libusb device: "bus-port.port...", "" for root hubs.
std::string NameOf(libusb_device* dev) {
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n <= 0)
        return {};
    std::string name = std::to_string(libusb_get_bus_number(dev)) + "-";
    for (int i = 0; i < n; ++i) {
        if (i)
            name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

// The first interface (alternate setting 0) with a bulk-OUT and a bulk-IN endpoint.
bool FindBulkInterface(libusb_device* dev, int& iface, uint8_t& out, uint8_t& in) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 || config == nullptr)
        return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        uint8_t epOut = 0, epIn = 0;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                if (!epIn)
                    epIn = ep.bEndpointAddress;
            } else if (!epOut) {
                epOut = ep.bEndpointAddress;
            }
        }
        if (epOut && epIn) {
            iface = alt.bInterfaceNumber;
            out = epOut;
            in = epIn;
            found = true;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

}  // namespace

LibusbBackend::LibusbBackend(LibusbOptions options, Clock& clock)
    : m_options(options), m_clock(clock) {
    if (libusb_init(&m_ctx) != 0)
        m_ctx = nullptr;
}

LibusbBackend::~LibusbBackend() {
    for (auto& [name, device] : m_devices) {
        if (device->handle) {
            libusb_release_interface(device->handle, device->interfaceNumber);
            libusb_close(device->handle);
        }
    }
    m_devices.clear();
    if (m_ctx)
        libusb_exit(m_ctx);
}

int LibusbBackend::TryOpenOnce(const std::string& sysfsName, Device& device) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(m_ctx, &list);
    if (count < 0)
        return ErrnoOf(static_cast<int>(count));
    int result = ENOENT;
    for (ssize_t i = 0; i < count; ++i) {
        if (NameOf(list[i]) != sysfsName)
            continue;
        int iface = -1;
        uint8_t out = 0, in = 0;
        if (!FindBulkInterface(list[i], iface, out, in)) {
            result = ENODEV;
            break;
        }
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(list[i], &h);
        if (rc != 0) {
            result = ErrnoOf(rc);
            break;
        }
        libusb_set_auto_detach_kernel_driver(h, 1);
        rc = libusb_claim_interface(h, iface);
        if (rc != 0) {
            libusb_close(h);
            result = ErrnoOf(rc);
            break;
        }
        device.handle = h;
        device.interfaceNumber = iface;
        device.endpointOut = out;
        device.endpointIn = in;
        result = 0;
        break;
    }
    libusb_free_device_list(list, 1);
    return result;
}

int LibusbBackend::OpenDevice(const std::string& sysfsName, std::shared_ptr<Device>& device) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(sysfsName);
        if (it != m_devices.end()) {
            ++it->second->refs;
            device = it->second;
            return 0;
        }
    }
    auto fresh = std::make_shared<Device>();
    // udev sets the device node's permissions a moment after the device appears.
    int err = RetryWhileAccessDenied(m_clock, m_options.openRetryMs, m_options.openRetryStepMs,
                                     [&] { return TryOpenOnce(sysfsName, *fresh); });
    if (err != 0)
        return err;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(sysfsName);
    if (it != m_devices.end()) {
        // Another thread opened it meanwhile: keep theirs.
        libusb_release_interface(fresh->handle, fresh->interfaceNumber);
        libusb_close(fresh->handle);
        ++it->second->refs;
        device = it->second;
        return 0;
    }
    fresh->refs = 1;
    m_devices[sysfsName] = fresh;
    device = fresh;
    return 0;
}

int LibusbBackend::Open(std::string_view devicePath, UsbPipeKind kind, UsbHandle& handle) {
    handle = kInvalidUsbHandle;
    if (!m_ctx)
        return EIO;
    std::string name = SysfsNameFromDevicePath(devicePath);
    int bus = 0;
    std::string ports;
    if (!ParseSysfsName(name, bus, ports))
        return ENOENT;
    std::shared_ptr<Device> device;
    int err = OpenDevice(name, device);
    if (err != 0)
        return err;
    std::lock_guard<std::mutex> lock(m_mutex);
    handle = m_nextHandle++;
    m_pipes[handle] = Pipe{name, kind, device};
    return 0;
}

bool LibusbBackend::FindPipe(UsbHandle handle, Pipe& pipe) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pipes.find(handle);
    if (it == m_pipes.end())
        return false;
    pipe = it->second;
    return true;
}

int LibusbBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    written = 0;
    Pipe pipe;
    if (!FindPipe(handle, pipe) || pipe.kind != UsbPipeKind::Write)
        return EBADF;
    if (n > INT_MAX)
        return EINVAL;
    int transferred = 0;
    int rc = libusb_bulk_transfer(pipe.device->handle, pipe.device->endpointOut,
                                  const_cast<uint8_t*>(data), static_cast<int>(n), &transferred,
                                  m_options.transferTimeoutMs);
    written = transferred > 0 ? static_cast<size_t>(transferred) : 0;
    return ErrnoOf(rc);
}

int LibusbBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    got = 0;
    Pipe pipe;
    if (!FindPipe(handle, pipe) || pipe.kind != UsbPipeKind::Read)
        return EBADF;
    if (n > INT_MAX)
        return EINVAL;
    int transferred = 0;
    int rc = libusb_bulk_transfer(pipe.device->handle, pipe.device->endpointIn, buffer,
                                  static_cast<int>(n), &transferred, m_options.transferTimeoutMs);
    got = transferred > 0 ? std::min(static_cast<size_t>(transferred), n) : 0;
    return ErrnoOf(rc);
}

int LibusbBackend::ResetPipes(UsbHandle handle, uint8_t /*code*/) {
    Pipe pipe;
    if (!FindPipe(handle, pipe) || pipe.kind != UsbPipeKind::Device)
        return EBADF;
    int rc = libusb_clear_halt(pipe.device->handle, pipe.device->endpointOut);
    int rcIn = libusb_clear_halt(pipe.device->handle, pipe.device->endpointIn);
    return ErrnoOf(rc != 0 ? rc : rcIn);
}

void LibusbBackend::Close(UsbHandle handle) {
    std::shared_ptr<Device> release;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(handle);
        if (it == m_pipes.end())
            return;
        std::shared_ptr<Device> device = it->second.device;
        std::string name = it->second.sysfsName;
        m_pipes.erase(it);
        if (--device->refs == 0) {
            m_devices.erase(name);
            release = device;
        }
    }
    if (release && release->handle) {
        libusb_release_interface(release->handle, release->interfaceNumber);
        libusb_close(release->handle);
        release->handle = nullptr;
    }
}

uint8_t LibusbBackend::EndpointAddress(UsbHandle handle) {
    Pipe pipe;
    if (!FindPipe(handle, pipe))
        return 0;
    if (pipe.kind == UsbPipeKind::Read)
        return pipe.device->endpointIn;
    if (pipe.kind == UsbPipeKind::Write)
        return pipe.device->endpointOut;
    return 0;
}

}  // namespace prov

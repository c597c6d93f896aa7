#include "platform/usb/libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "platform/usb/device_path.h"
#include "platform/usb/open_retry.h"
#include "platform/usb/usb_device_logic.h"

namespace prov {

LibusbBackend::LibusbBackend(LibusbOptions options, Clock& clock)
    : m_options(std::move(options)), m_clock(clock) {
    // Devices are only ever opened from the node discovery found: libusb need not (and,
    // without a udev daemon, cannot reliably) keep a device list of its own.
    libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    if (libusb_init(&m_ctx) != 0)
        m_ctx = nullptr;
}

LibusbBackend::~LibusbBackend() {
    for (auto& [name, device] : m_devices)
        Shut(*device);
    for (auto& [handle, pipe] : m_pipes)
        Shut(*pipe.device);
    m_devices.clear();
    m_pipes.clear();
    if (m_ctx)
        libusb_exit(m_ctx);
}

void LibusbBackend::Shut(Device& device) {
    if (device.handle) {
        libusb_release_interface(device.handle, device.interfaceNumber);
        libusb_close(device.handle);  // leaves the wrapped descriptor open
        device.handle = nullptr;
    }
    if (device.fd >= 0) {
        ::close(device.fd);
        device.fd = -1;
    }
}

int LibusbBackend::TryOpenOnce(const std::string& node, Device& device) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // A node that is not there yet right after an arrival: wait for it as for udev's
        // permissions.
        return errno == ENOENT ? EAGAIN : errno;
    }
    libusb_device_handle* h = nullptr;
    int rc = libusb_wrap_sys_device(m_ctx, static_cast<intptr_t>(fd), &h);
    if (rc != 0) {
        ::close(fd);
        return ErrnoFromLibusb(rc);
    }
    libusb_config_descriptor* config = nullptr;
    BulkInterface chosen;
    rc = libusb_get_active_config_descriptor(libusb_get_device(h), &config);
    bool loader = rc == 0 && config != nullptr && ChooseBulkInterface(*config, chosen);
    if (config)
        libusb_free_config_descriptor(config);
    if (!loader) {
        libusb_close(h);
        ::close(fd);
        return rc == LIBUSB_ERROR_NO_DEVICE ? ENODEV : ENXIO;
    }
    libusb_set_auto_detach_kernel_driver(h, 1);
    rc = libusb_claim_interface(h, chosen.interfaceNumber);
    if (rc != 0) {
        libusb_close(h);
        ::close(fd);
        return ErrnoFromLibusb(rc);
    }
    device.node = node;
    device.fd = fd;
    device.handle = h;
    device.interfaceNumber = chosen.interfaceNumber;
    device.endpointOut = chosen.endpointOut;
    device.endpointIn = chosen.endpointIn;
    return 0;
}

void LibusbBackend::Forget(const std::string& sysfsName, const std::shared_ptr<Device>& device) {
    auto it = m_devices.find(sysfsName);
    if (it != m_devices.end() && it->second == device)
        m_devices.erase(it);
}

int LibusbBackend::OpenDevice(const std::string& sysfsName, std::shared_ptr<Device>& device) {
    std::shared_ptr<Device> fresh;
    std::string node;
    int err = RetryWhileSettingUp(m_clock, m_options.openRetryMs, m_options.openRetryStepMs, [&] {
        int e = UsbfsNodeOf(m_options.sysfsRoot, sysfsName, m_options.usbfsRoot, node);
        if (e != 0)
            return e;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_devices.find(sysfsName);
            if (it != m_devices.end() && it->second->node == node) {
                ++it->second->refs;
                device = it->second;
                return 0;
            }
        }
        fresh = std::make_shared<Device>();
        return TryOpenOnce(node, *fresh);
    });
    if (err == EAGAIN)
        err = ENOENT;  // the node never appeared
    if (err != 0 || device)
        return err;

    std::shared_ptr<Device> stale;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(sysfsName);
    if (it != m_devices.end()) {
        // Another arrival on this port (new device number): the old device has gone.
        stale = it->second;
        m_devices.erase(it);
        if (stale->refs == 0)
            Shut(*stale);
        else
            stale->released = true;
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

int LibusbBackend::Outcome(const Pipe& pipe, int rc) {
    if (rc != LIBUSB_ERROR_NO_DEVICE)
        return ErrnoFromLibusb(rc);
    // The device was pulled: give up its claim and descriptor now rather than when the
    // job ends; its handles keep failing with ENODEV.
    Device gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Forget(pipe.sysfsName, pipe.device);
        gone.handle = pipe.device->handle;
        gone.fd = pipe.device->fd;
        gone.interfaceNumber = pipe.device->interfaceNumber;
        pipe.device->handle = nullptr;
        pipe.device->fd = -1;
        pipe.device->gone = true;
    }
    Shut(gone);
    return ENODEV;
}

int LibusbBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    written = 0;
    Pipe pipe;
    if (!FindPipe(handle, pipe) || pipe.kind != UsbPipeKind::Write)
        return EBADF;
    if (pipe.device->handle == nullptr)
        return ENODEV;
    if (n > INT_MAX)
        return EINVAL;
    int transferred = 0;
    int rc = libusb_bulk_transfer(pipe.device->handle, pipe.device->endpointOut,
                                  const_cast<uint8_t*>(data), static_cast<int>(n), &transferred,
                                  m_options.transferTimeoutMs);
    written = transferred > 0 ? static_cast<size_t>(transferred) : 0;
    return Outcome(pipe, rc);
}

int LibusbBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    got = 0;
    Pipe pipe;
    if (!FindPipe(handle, pipe) || pipe.kind != UsbPipeKind::Read)
        return EBADF;
    if (pipe.device->handle == nullptr)
        return ENODEV;
    if (n > INT_MAX)
        return EINVAL;
    int transferred = 0;
    int rc = libusb_bulk_transfer(pipe.device->handle, pipe.device->endpointIn, buffer,
                                  static_cast<int>(n), &transferred, m_options.transferTimeoutMs);
    got = transferred > 0 ? std::min(static_cast<size_t>(transferred), n) : 0;
    return Outcome(pipe, rc);
}

int LibusbBackend::ResetPipes(UsbHandle handle, uint8_t /*code*/) {
    Pipe pipe;
    if (!FindPipe(handle, pipe) || pipe.kind != UsbPipeKind::Device)
        return EBADF;
    if (pipe.device->handle == nullptr)
        return ENODEV;
    int rc = libusb_clear_halt(pipe.device->handle, pipe.device->endpointOut);
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        return Outcome(pipe, rc);
    int rcIn = libusb_clear_halt(pipe.device->handle, pipe.device->endpointIn);
    return Outcome(pipe, rc != 0 ? rc : rcIn);
}

void LibusbBackend::Close(UsbHandle handle) {
    std::shared_ptr<Device> shut;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(handle);
        if (it == m_pipes.end())
            return;
        std::shared_ptr<Device> device = it->second.device;
        m_pipes.erase(it);
        // The claim outlives the handle (see Release) unless its user has let go already.
        if (--device->refs == 0 && device->released)
            shut = device;
    }
    if (shut)
        Shut(*shut);
}

void LibusbBackend::Release(std::string_view devicePath) {
    std::shared_ptr<Device> shut;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(SysfsNameFromDevicePath(devicePath));
        if (it == m_devices.end())
            return;
        std::shared_ptr<Device> device = it->second;
        m_devices.erase(it);
        if (device->refs == 0)
            shut = device;
        else
            device->released = true;
    }
    if (shut)
        Shut(*shut);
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

size_t LibusbBackend::OpenDeviceCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Released while a handle was open: still claimed until that handle closes.
    std::set<const Device*> open;
    for (const auto& [name, device] : m_devices)
        open.insert(device.get());
    for (const auto& [handle, pipe] : m_pipes)
        if (pipe.device->handle)
            open.insert(pipe.device.get());
    return open.size();
}

}  // namespace prov

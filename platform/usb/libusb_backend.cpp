/*
 * Drives bulk pipes through libusb on the usbfs node of a discovered device. Open resolves the
 * sysfs name to its node, retrying while the node settles. It then either shares a device the book
 * already holds or opens the node, wraps the descriptor in libusb and claims the bulk interface.
 * Each transfer begins through the book, which hands out the device's Link and is told when libusb
 * reports the device gone. Per-handle time-outs live in their own mutex-guarded map. The book must
 * go before the libusb context, because shutting a device calls into libusb.
 */
#include "platform/usb/libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <unistd.h>

#include "platform/usb/open_retry.h"
#include "platform/usb/usb_device_logic.h"

namespace prov {

LibusbBackend::LibusbBackend(LibusbOptions options, Clock& clock)
    : m_options(std::move(options)), m_clock(clock), m_book(std::make_unique<Book>(Shut)) {
    // Devices are only ever opened from the node discovery found: libusb need not (and,
    // without a udev daemon, cannot reliably) keep a device list of its own.
    libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    // On failure m_ctx stays null, which Ok reports and which makes every Open return EIO.
    if (libusb_init(&m_ctx) != 0) {
        m_ctx = nullptr;
    }
}

LibusbBackend::~LibusbBackend() {
    m_book.reset();  // shuts every device while the context is still there
    if (m_ctx) {
        libusb_exit(m_ctx);
    }
}

// Undoes TryOpenOnce in reverse order (interface, handle, descriptor). A step already undone is
// skipped, so a second call does nothing.
void LibusbBackend::Shut(Link& link) {
    if (link.handle) {
        libusb_release_interface(link.handle, link.interfaceNumber);
        libusb_close(link.handle);  // leaves the wrapped descriptor open
        link.handle = nullptr;
    }
    if (link.fd >= 0) {
        ::close(link.fd);
        link.fd = -1;
    }
}

// link is filled only on success. Every failure path closes what it opened before returning an
// errno value.
int LibusbBackend::TryOpenOnce(const std::string& node, Link& link) {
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
    // A device whose config cannot be read, or that has no interface ChooseBulkInterface accepts,
    // is refused with ENXIO. The exception is when libusb already saw the device vanish, which
    // gives ENODEV.
    bool loader = rc == 0 && config != nullptr && ChooseBulkInterface(*config, chosen);
    if (config) {
        libusb_free_config_descriptor(config);
    }
    if (!loader) {
        libusb_close(h);
        ::close(fd);
        return rc == LIBUSB_ERROR_NO_DEVICE ? ENODEV : ENXIO;
    }
    // Lets the claim take the interface away from a kernel driver bound to it.
    libusb_set_auto_detach_kernel_driver(h, 1);
    rc = libusb_claim_interface(h, chosen.interfaceNumber);
    if (rc != 0) {
        libusb_close(h);
        ::close(fd);
        return ErrnoFromLibusb(rc);
    }
    link.fd = fd;
    link.handle = h;
    link.interfaceNumber = chosen.interfaceNumber;
    link.endpointOut = chosen.endpointOut;
    link.endpointIn = chosen.endpointIn;
    return 0;
}

int LibusbBackend::Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) {
    handle = kInvalidUsbHandle;
    if (!m_ctx) {
        return EIO;
    }
    const std::string name = device.id.SysfsName();
    if (name.empty()) {
        return ENOENT;  // a device without a port cannot be found on the bus
    }
    std::string node;
    Link fresh;
    bool opened = false;
    // Each try looks the node up again. It then shares a device already in the book, or opens it
    // afresh.
    int err = RetryWhileSettingUp(m_clock, m_options.openRetryMs, m_options.openRetryStepMs, [&] {
        int e = UsbfsNodeOf(m_options.sysfsRoot, name, device.id.deviceNumber, m_options.usbfsRoot,
                            node);
        if (e != 0) {
            return e;
        }
        handle = m_book->OpenOnExisting(name, node, kind);
        if (handle != kInvalidUsbHandle) {
            return 0;
        }
        e = TryOpenOnce(node, fresh);
        opened = e == 0;
        return e;
    });
    if (err == EAGAIN) {
        err = ENOENT;  // the node never appeared
    }
    if (err != 0) {
        return err;
    }
    // Only a freshly opened device joins the book; a shared one already has its handle from
    // OpenOnExisting.
    if (opened) {
        handle = m_book->Add(name, node, fresh, kind);
    }
    return 0;
}

int LibusbBackend::Outcome(Book::Transfer& transfer, int rc) {
    if (rc != LIBUSB_ERROR_NO_DEVICE) {
        return ErrnoFromLibusb(rc);
    }
    // The device was pulled: give up its claim and descriptor as soon as this transfer is
    // over rather than when the job ends; its handles keep failing with ENODEV.
    transfer.MarkGone();
    return ENODEV;
}

int LibusbBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    written = 0;
    Book::Transfer transfer = m_book->Begin(handle, UsbPipeKind::Write);
    if (transfer.Error() != 0) {
        return transfer.Error();
    }
    // libusb takes an int length, so larger buffers are refused. written still reports bytes sent
    // when the transfer fails part way, as on a time-out.
    if (n > INT_MAX) {
        return EINVAL;
    }
    const Link& link = transfer.GetLink();
    int transferred = 0;
    int rc = libusb_bulk_transfer(link.handle, link.endpointOut, const_cast<uint8_t*>(data),
                                  static_cast<int>(n), &transferred, TimeoutOf(handle));
    written = transferred > 0 ? static_cast<size_t>(transferred) : 0;
    return Outcome(transfer, rc);
}

int LibusbBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    got = 0;
    Book::Transfer transfer = m_book->Begin(handle, UsbPipeKind::Read);
    if (transfer.Error() != 0) {
        return transfer.Error();
    }
    if (n > INT_MAX) {
        return EINVAL;
    }
    const Link& link = transfer.GetLink();
    int transferred = 0;
    int rc = libusb_bulk_transfer(link.handle, link.endpointIn, buffer, static_cast<int>(n),
                                  &transferred, TimeoutOf(handle));
    // got is clamped to n, whatever libusb reports.
    got = transferred > 0 ? std::min(static_cast<size_t>(transferred), n) : 0;
    return Outcome(transfer, rc);
}

// Clears the halt on both bulk endpoints. If the first clear finds the device gone, the second is
// skipped; otherwise the first error wins over the second.
int LibusbBackend::ResetPipes(UsbHandle handle, uint8_t /*code*/) {
    Book::Transfer transfer = m_book->Begin(handle, UsbPipeKind::Device);
    if (transfer.Error() != 0) {
        return transfer.Error();
    }
    const Link& link = transfer.GetLink();
    int rc = libusb_clear_halt(link.handle, link.endpointOut);
    if (rc == LIBUSB_ERROR_NO_DEVICE) {
        return Outcome(transfer, rc);
    }
    int rcIn = libusb_clear_halt(link.handle, link.endpointIn);
    return Outcome(transfer, rc != 0 ? rc : rcIn);
}

void LibusbBackend::Close(UsbHandle handle) {
    {
        // Drops the handle's own bound so no stale time-out stays under that handle value.
        std::lock_guard<std::mutex> lock(m_timeoutMutex);
        m_timeouts.erase(handle);
    }
    m_book->Close(handle);
}

void LibusbBackend::SetTransferTimeout(UsbHandle handle, uint32_t ms) {
    UsbPipeKind kind;
    // Handles the book does not know are ignored. ms 0 removes the bound, so TimeoutOf falls back
    // to transferTimeoutMs.
    if (!m_book->KindOf(handle, kind)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_timeoutMutex);
    if (ms == 0) {
        m_timeouts.erase(handle);
    } else {
        m_timeouts[handle] = ms;
    }
}

unsigned LibusbBackend::TimeoutOf(UsbHandle handle) const {
    std::lock_guard<std::mutex> lock(m_timeoutMutex);
    auto it = m_timeouts.find(handle);
    return it != m_timeouts.end() ? it->second : m_options.transferTimeoutMs;
}

void LibusbBackend::Release(const UsbDevice& device) {
    m_book->Release(device.id.SysfsName());
}

uint8_t LibusbBackend::EndpointAddress(UsbHandle handle) {
    uint8_t address = 0;
    // Device pipes have no bulk endpoint and yield 0, as does any handle Inspect does not call
    // back for.
    m_book->Inspect(handle, [&](UsbPipeKind kind, const Link& link) {
        if (kind == UsbPipeKind::Read) {
            address = link.endpointIn;
        } else if (kind == UsbPipeKind::Write) {
            address = link.endpointOut;
        }
    });
    return address;
}

size_t LibusbBackend::OpenDeviceCount() const {
    return m_book->OpenDeviceCount();
}

}  // namespace prov

#pragma once
// The pipe layer beneath the loader command transport. A loader-mode device offers two
// bulk pipes: the write pipe (host to device) and the read pipe (device to host). The
// transport opens a pipe for every phase of a command, moves bytes, closes it, and may
// reset both pipes of a device between two attempts. Framing (command and status
// wrappers) lives above this interface; a backend only moves bytes.
//
// Backends are chosen at run time by passing one in: the real one talks libusb-1.0, the
// simulated one talks to in-process loader devices, and a capture decorator records the
// traffic of either. A device is opened and claimed on its first Open and stays claimed
// across Close until its user calls Release (a job's command object when it goes away),
// so nothing else can take the device between two phases of a command. Every slot is safe to call
// from several threads at once as long as a handle is used by one thread at a time.

#include <cstddef>
#include <cstdint>

#include "platform/usb/usb_device.h"

namespace prov {

// An open pipe or device; meaningful only to the backend that returned it.
using UsbHandle = std::intptr_t;
inline constexpr UsbHandle kInvalidUsbHandle = -1;

// What to open. The values are the transport's "open kinds".
enum class UsbPipeKind : int {
    Read = 0,    // the device's bulk-IN pipe
    Write = 1,   // the device's bulk-OUT pipe
    Device = 2,  // the device itself, for control requests such as the pipe reset
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // Opens `kind` of `device` as discovery found it. A backend finds the device by the
    // identity it can use (its bus and port chain, checked against the device number when
    // that is known) or by the path (a platform that opens interface paths), never by
    // reading the path's text. On success stores a valid handle in `handle` and returns 0.
    // On failure leaves `handle` as kInvalidUsbHandle and returns a positive errno value
    // (ENOENT: no such device, EACCES: no permission, ENODEV: the device went away or
    // another one took its port, ENXIO: the device offers no loader interface, EIO:
    // anything else).
    virtual int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) = 0;

    // Writes up to `n` bytes from `data` to a Write handle in one transfer. Stores the
    // number of bytes the device accepted in `written` (0..n) and returns 0 when the
    // transfer completed without error, else a positive errno value (ETIMEDOUT when the
    // device did not take the data in time). A short count with 0 is possible.
    virtual int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) = 0;

    // Reads up to `n` bytes into `buffer` from a Read handle in one transfer; never
    // writes past buffer[n-1]. Stores the number of bytes that arrived in `got` (0..n) and
    // returns 0 when the transfer completed (a short transfer that the device ended is
    // not an error), else a positive errno value (ETIMEDOUT when nothing came in time).
    virtual int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) = 0;

    // Resets both pipes of the device behind a Device handle (clears a halt on the
    // bulk-OUT and bulk-IN endpoints, discarding whatever was in flight). `code` is the
    // transport's reset code (always 2). Returns 0 or a positive errno value.
    virtual int ResetPipes(UsbHandle handle, uint8_t code) = 0;

    // Releases a handle of any kind. Closing kInvalidUsbHandle or an unknown handle does
    // nothing. The device itself stays open and claimed for its user (see Release).
    virtual void Close(UsbHandle handle) = 0;

    // The user of `device` (the one it was opened as) is done with it: its claim is
    // released and the device closed once no handle on it is open (at once when none is).
    // The next Open opens and claims it afresh. Unknown devices are ignored.
    virtual void Release(const UsbDevice& device) { (void)device; }

    // The longest a transfer on the Read or Write handle `handle` may take before it ends
    // with ETIMEDOUT, from now until the handle is closed; 0 restores the backend's own
    // bound. Backends that cannot bound a transfer ignore it.
    virtual void SetTransferTimeout(UsbHandle handle, uint32_t ms) {
        (void)handle;
        (void)ms;
    }

    // The USB endpoint address behind a Read or Write handle (0x81-style for IN), for
    // wire captures; 0 when unknown.
    virtual uint8_t EndpointAddress(UsbHandle handle) {
        (void)handle;
        return 0;
    }
};

}  // namespace prov

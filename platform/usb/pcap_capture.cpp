/*
 * Wraps another pipe layer and writes each port's transfers to its own pcap file in usbmon layout.
 * Open asks the inner layer first, then remembers per handle the port, bus, device number and
 * endpoint. Write and Read record a submit and a completion around the inner call, sharing one URB
 * id. A file opens lazily on the port's first record and closes on Release. One mutex guards the
 * maps and counters, and it is never held across an inner call.
 */
#include "platform/usb/pcap_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/file_write.h"

namespace prov {
namespace {

constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
// Each record's data is capped so that it plus the 64-byte usbmon header fits this length.
constexpr uint32_t kSnapLength = 0x40000;
constexpr uint32_t kMaxDeviceAddress = 127;  // USB device addresses 1..127
constexpr uint8_t kXferControl = 2;
constexpr uint8_t kXferBulk = 3;
// Status of a submit record; completions store -err in the same negative-errno form.
constexpr int32_t kInProgress = -EINPROGRESS;

void Put16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}  // host order, as usbmon
void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// File names come from device paths: keep them to a plain name inside the directory.
std::string SafeName(const std::string& sysfsName) {
    std::string out;
    for (char c : sysfsName) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '-' || c == '_';
        // '.' is kept except as the first character, so "../x" becomes "_._x" while "1-3.2" stays
        // as it is.
        out += plain || (c == '.' && !out.empty()) ? c : '_';
    }
    return out.empty() ? std::string("unknown") : out;
}

}  // namespace

PcapCaptureBackend::PcapCaptureBackend(UsbBackend& inner, std::string dir)
    : m_inner(inner), m_dir(std::move(dir)) {
    // An empty dir stays empty, which puts capture files in the working directory.
    if (!m_dir.empty() && m_dir.back() != '/') {
        m_dir += '/';
    }
}

PcapCaptureBackend::~PcapCaptureBackend() {
    for (auto& [name, file] : m_files) {
        if (file.fp) {
            std::fclose(file.fp);
        }
    }
}

std::string PcapCaptureBackend::FileFor(const UsbDevice& device) const {
    return m_dir + SafeName(device.id.SysfsName()) + ".pcap";
}

int PcapCaptureBackend::Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) {
    int err = m_inner.Open(device, kind, handle);
    if (err != 0) {
        return err;
    }
    Target target;
    target.sysfsName = device.id.SysfsName();
    target.bus = device.id.bus;
    // Numbers above 127 are not USB addresses, so devnum stays 0 and Record picks one itself.
    if (device.id.deviceNumber <= kMaxDeviceAddress) {
        target.devnum = static_cast<uint8_t>(device.id.deviceNumber);
    }
    target.endpoint = m_inner.EndpointAddress(handle);
    // An inner layer reporting no endpoint gets 0x81 for reads and 0x01 for writes; device pipes
    // keep 0.
    if (target.endpoint == 0 && kind != UsbPipeKind::Device) {
        target.endpoint = kind == UsbPipeKind::Read ? 0x81 : 0x01;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_targets[handle] = target;
    // Endpoints are kept per port past Close, so ResetPipes on any handle of the port can record
    // both bulk endpoints.
    if (kind == UsbPipeKind::Write && target.endpoint != 0) {
        m_endpoints[target.sysfsName].out = target.endpoint;
    }
    if (kind == UsbPipeKind::Read && target.endpoint != 0) {
        m_endpoints[target.sysfsName].in = target.endpoint;
    }
    return 0;
}

bool PcapCaptureBackend::TargetOf(UsbHandle handle, Target& target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_targets.find(handle);
    if (it == m_targets.end()) {
        return false;
    }
    target = it->second;
    return true;
}

void PcapCaptureBackend::Record(const Target& target, char type, uint8_t xferType, uint8_t endpoint,
                                uint64_t urbId, int32_t status, uint32_t urbLength,
                                const uint8_t* data, uint32_t capLength, const uint8_t* setup) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // Microseconds since the epoch split into seconds and remainder, e.g. 5123456 gives sec 5 and
    // frac 123456.
    uint32_t sec = static_cast<uint32_t>(usec / 1000000);
    uint32_t frac = static_cast<uint32_t>(usec % 1000000);

    std::lock_guard<std::mutex> lock(m_mutex);
    // The entry is created on the port's first record. fp null with a nonzero devnum marks an
    // earlier failed open.
    File& file = m_files[target.sysfsName];
    if (file.fp == nullptr) {
        if (file.devnum != 0) {
            return;  // opening failed before: capture off for this device
        }
        if (target.devnum != 0) {
            file.devnum = target.devnum;  // the address the bus gave this arrival
        } else {
            file.devnum = m_nextDevnum;
            // Without a discovered number, addresses rotate 2, 3, … 127 and then back to 2.
            m_nextDevnum = m_nextDevnum < kMaxDeviceAddress ? m_nextDevnum + 1 : 2;
        }
        std::string path = m_dir + SafeName(target.sysfsName) + ".pcap";
        // Captures of earlier runs are kept: a capture file of ours is appended to, and a
        // file that is not one is left alone (capture off for this device).
        uint8_t header[24] = {};
        // pcap global header: magic, version 2.4, zero time zone and accuracy, snap length and
        // link type, all in host order.
        Put32(header, 0xa1b2c3d4);
        Put16(header + 4, 2);
        Put16(header + 6, 4);
        Put32(header + 16, kSnapLength);
        Put32(header + 20, kLinkTypeUsbLinuxMmapped);
        // Opened once, never through a link of either kind and never blocking on
        // something that is not a regular file (a FIFO put in the capture directory). A
        // new capture is group-writable whatever the umask, like the station's other files.
        int fd = OpenForWriting(AT_FDCWD, path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0664);
        if (fd < 0) {
            return;
        }
        struct stat st {};
        uint8_t old[24] = {};
        ssize_t got = 0;
        // Only a regular file that is empty, or that starts with this magic and link type, is
        // used. Any other file is closed untouched.
        bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (usable) {
            got = ::pread(fd, old, sizeof old, 0);
            bool ours = got == static_cast<ssize_t>(sizeof old) &&
                        std::memcmp(old, header, 4) == 0 &&
                        std::memcmp(old + 20, header + 20, 4) == 0;
            usable = got == 0 || ours;
        }
        if (usable) {
            file.fp = ::fdopen(fd, "ab");
        }
        if (file.fp == nullptr) {
            ::close(fd);
            return;
        }
        // After seeking to the end, ftell gives the size, so a header is written only into an
        // empty file.
        std::fseek(file.fp, 0, SEEK_END);
        if (std::ftell(file.fp) == 0) {
            std::fwrite(header, 1, sizeof header, file.fp);
        }
    }
    // At most 0x40000 - 64 data bytes, keeping record plus usbmon header within the snap length.
    if (capLength > kSnapLength - 64) {
        capLength = kSnapLength - 64;
    }
    uint8_t rec[16];
    Put32(rec, sec);
    Put32(rec + 4, frac);
    // Captured and original lengths are equal: the 64-byte usbmon header plus the kept data.
    Put32(rec + 8, 64 + capLength);
    Put32(rec + 12, 64 + capLength);
    // usbmon header: URB id, event, transfer type, endpoint, device address, bus, setup and data
    // flags, time, status, URB length, captured length and setup packet.
    uint8_t mon[64] = {};
    Put64(mon, urbId);
    mon[8] = static_cast<uint8_t>(type);
    mon[9] = xferType;
    mon[10] = endpoint;
    mon[11] = file.devnum;
    Put16(mon + 12, static_cast<uint16_t>(target.bus));
    mon[14] = setup ? 0 : '-';
    // With no data captured, the flag shows direction from the endpoint's 0x80 bit, e.g. '<' for
    // 0x81.
    mon[15] = capLength > 0 ? 0 : ((endpoint & 0x80) ? '<' : '>');
    Put64(mon + 16, sec);
    Put32(mon + 24, frac);
    Put32(mon + 28, static_cast<uint32_t>(status));
    Put32(mon + 32, urbLength);
    Put32(mon + 36, capLength);
    if (setup) {
        std::memcpy(mon + 40, setup, 8);
    }
    std::fwrite(rec, 1, sizeof rec, file.fp);
    std::fwrite(mon, 1, sizeof mon, file.fp);
    if (capLength > 0 && data) {
        std::fwrite(data, 1, capLength, file.fp);
    }
    // Flushed per record, so the file holds every record written so far even if the process stops.
    std::fflush(file.fp);
}

int PcapCaptureBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    Target target;
    // Handles not opened through this wrapper pass straight through without records.
    bool known = TargetOf(handle, target);
    uint64_t urb = 0;
    if (known) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            urb = m_nextUrb++;
        }
        Record(target, 'S', kXferBulk, target.endpoint, urb, kInProgress, static_cast<uint32_t>(n),
               data, static_cast<uint32_t>(n), nullptr);
    }
    int err = m_inner.Write(handle, data, n, written);
    if (known) {
        // The completion carries -err as status and the bytes actually written, but no data.
        Record(target, 'C', kXferBulk, target.endpoint, urb, -err, static_cast<uint32_t>(written),
               nullptr, 0, nullptr);
    }
    return err;
}

int PcapCaptureBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    Target target;
    bool known = TargetOf(handle, target);
    uint64_t urb = 0;
    if (known) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            urb = m_nextUrb++;
        }
        Record(target, 'S', kXferBulk, target.endpoint, urb, kInProgress, static_cast<uint32_t>(n),
               nullptr, 0, nullptr);
    }
    int err = m_inner.Read(handle, buffer, n, got);
    if (known) {
        // The read completion carries the bytes received, both as URB length and as captured data.
        Record(target, 'C', kXferBulk, target.endpoint, urb, -err, static_cast<uint32_t>(got),
               buffer, static_cast<uint32_t>(got), nullptr);
    }
    return err;
}

int PcapCaptureBackend::ResetPipes(UsbHandle handle, uint8_t code) {
    // The inner reset runs first, and both endpoints' records carry its single result.
    int err = m_inner.ResetPipes(handle, code);
    Target target;
    if (TargetOf(handle, target)) {
        // A pipe reset is a CLEAR_FEATURE(ENDPOINT_HALT) on each bulk endpoint.
        Endpoints eps;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_endpoints.find(target.sysfsName);
            if (it != m_endpoints.end()) {
                eps = it->second;
            }
        }
        for (uint8_t ep : {eps.out, eps.in}) {
            const uint8_t setup[8] = {0x02, 0x01, 0x00, 0x00, ep, 0x00, 0x00, 0x00};
            uint64_t urb;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                urb = m_nextUrb++;
            }
            Record(target, 'S', kXferControl, 0x00, urb, kInProgress, 0, nullptr, 0, setup);
            Record(target, 'C', kXferControl, 0x00, urb, -err, 0, nullptr, 0, nullptr);
        }
    }
    return err;
}

void PcapCaptureBackend::Close(UsbHandle handle) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_targets.erase(handle);
    }
    m_inner.Close(handle);
}

void PcapCaptureBackend::Release(const UsbDevice& device) {
    m_inner.Release(device);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A device that never recorded a transfer has no file to close.
    auto it = m_files.find(device.id.SysfsName());
    if (it == m_files.end()) {
        return;
    }
    // The next device on this port is another arrival: a new device address.
    if (it->second.fp) {
        std::fclose(it->second.fp);
    }
    m_files.erase(it);
}

}  // namespace prov

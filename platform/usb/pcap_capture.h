#pragma once
// Wire capture for engineers who debug a station: a decorator around any pipe layer that
// records every transfer of every device (command and status wrappers, data, pipe
// resets) to "<dir>/<sysfs name>.pcap" in the Linux usbmon format (link type 220,
// LINKTYPE_USB_LINUX_MMAPPED), which packet analysers open directly. Each transfer is a
// submit record and a completion record; a pipe reset is recorded as CLEAR_FEATURE
// (ENDPOINT_HALT) control requests on the device's own bulk endpoints. Every arrival on a
// port (one user from first Open to Release) gets a device address of its own in the
// port's file (the bus's device number when discovery knew it), so analysers show each
// device apart.

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/usb/usb_backend.h"

namespace prov {

class PcapCaptureBackend final : public UsbBackend {
public:
    // `inner` (not owned) does the transfers. `dir` must exist. An existing capture of a
    // device is appended to; a file that cannot be opened, or that is not a capture of this
    // format, disables capture for that device (the file is left alone), never the transfers.
    PcapCaptureBackend(UsbBackend& inner, std::string dir);
    ~PcapCaptureBackend() override;
    PcapCaptureBackend(const PcapCaptureBackend&) = delete;
    PcapCaptureBackend& operator=(const PcapCaptureBackend&) = delete;

    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override;
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override;
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override;
    int ResetPipes(UsbHandle handle, uint8_t code) override;
    void Close(UsbHandle handle) override;
    void Release(const UsbDevice& device) override;
    uint8_t EndpointAddress(UsbHandle handle) override { return m_inner.EndpointAddress(handle); }
    void SetTransferTimeout(UsbHandle handle, uint32_t ms) override {
        m_inner.SetTransferTimeout(handle, ms);
    }

    // The capture file of a device (whether or not it exists yet).
    std::string FileFor(const UsbDevice& device) const;

private:
    struct Target {
        std::string sysfsName;
        int bus = 0;
        uint8_t devnum = 0;  // the device number discovery saw; 0 unknown
        uint8_t endpoint = 0;
    };
    struct File {
        std::FILE* fp = nullptr;
        uint8_t devnum = 0;
    };
    struct Endpoints {
        uint8_t out = 0x01;
        uint8_t in = 0x81;
    };
    bool TargetOf(UsbHandle handle, Target& target);
    // Writes one usbmon record; `data` may be null when len_cap is 0.
    void Record(const Target& target, char type, uint8_t xferType, uint8_t endpoint, uint64_t urbId,
                int32_t status, uint32_t urbLength, const uint8_t* data, uint32_t capLength,
                const uint8_t* setup);

    UsbBackend& m_inner;
    std::string m_dir;
    std::mutex m_mutex;
    std::map<UsbHandle, Target> m_targets;
    std::map<std::string, File> m_files;
    std::map<std::string, Endpoints> m_endpoints;  // as the inner backend reported them
    uint64_t m_nextUrb = 1;
    uint8_t m_nextDevnum = 2;
};

}  // namespace prov

// Feeds the wire capture an arbitrary file found where a device's capture goes, then runs
// a readiness test and a vendor write through it. A capture of ours (the usbmon pcap
// magic and link type) must be appended to, byte for byte behind what was there; an
// empty file gets the header; anything else must be left exactly as it was; and the
// transfers must work in every case.
//
// Random bytes almost never carry the magic and the link type, so the input's first byte
// tells the harness what to seal into the file before the capture sees it: bit 0 the
// magic, bit 1 the link type, bit 2 a length of at least one header. The second byte sets
// the size of the vendor write (so records near the snap length are reached too).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "platform/usb/pcap_capture.h"
#include "platform/usb/sim_usb_backend.h"
#include "protocol/jx_comm.h"
#include "sim/loader_device.h"
#include "support/fake_clock.h"

namespace {

constexpr const char* kPath = "\\\\?\\USB#VID_3A17&PID_5A21#2-1.4#{guid}";
const prov::UsbDevice kDevice{kPath, {2, "1.4", 0, 0x3A17, 0x5A21}};
constexpr uint32_t kMagic = 0xa1b2c3d4;
constexpr uint32_t kLinkType = 220;  // usbmon, memory-mapped
constexpr size_t kHeaderSize = 24;

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

const std::string& Dir() {
    static const std::string dir = [] {
        char name[] = "/tmp/fuzz_pcap_XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        return std::string(name) + "/";
    }();
    return dir;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t seal = data[0];
    const size_t itemSize = static_cast<size_t>(data[1]) * 8;  // 0 to 2040 bytes
    std::vector<uint8_t> old(data + 2, data + size);
    if ((seal & 4) != 0 && old.size() < kHeaderSize) {
        old.resize(kHeaderSize);
    }
    if ((seal & 1) != 0 && old.size() >= 4) {
        PutLe32(old.data(), kMagic);
    }
    if ((seal & 2) != 0 && old.size() >= kHeaderSize) {
        PutLe32(old.data() + 20, kLinkType);
    }
    const std::string file = Dir() + "2-1.4.pcap";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(old.data()),
                  static_cast<std::streamsize>(old.size()));
    }

    // The same exchange with and without the capture: the capture must change no result.
    auto exchange = [&](bool captured) {
        prov::FakeClock clock;
        auto device = std::make_shared<prov::sim::LoaderDevice>(clock);
        prov::SimUsbBackend sim;
        sim.Attach("2-1.4", device);
        std::unique_ptr<prov::PcapCaptureBackend> capture;
        if (captured) {
            capture = std::make_unique<prov::PcapCaptureBackend>(sim, Dir());
        }
        CJXUsbComm comm(nullptr, captured ? static_cast<prov::UsbBackend&>(*capture) : sim, clock);
        comm.Bind(kDevice);
        std::vector<uint8_t> item(itemSize, 0x5A);
        const int ready = comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0);
        const int written =
            comm.JXU_WriteVendorRpmb(kPath, 2, 2, item.data(), static_cast<unsigned>(item.size()));
        return std::make_pair(ready, written);
    };
    if (exchange(true) != exchange(false)) {
        std::abort();  // the capture must never cost a transfer
    }

    const std::vector<uint8_t> now = ReadAll(file);
    const bool ours = old.size() >= kHeaderSize && Le32(old.data()) == kMagic &&
                      Le32(old.data() + 20) == kLinkType;
    if (old.empty()) {
        if (now.size() <= kHeaderSize || Le32(now.data()) != kMagic) {
            std::abort();  // a new capture starts with its header
        }
    } else if (ours) {
        if (now.size() <= old.size() || std::memcmp(now.data(), old.data(), old.size()) != 0) {
            std::abort();  // appended behind what was there
        }
    } else if (now != old) {
        std::abort();  // not ours: left alone
    }
    return 0;
}

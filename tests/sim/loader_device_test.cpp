// The simulated loader device as a peer: it must answer what a loader answers, refuse
// what a loader refuses, and stay consistent when many devices run on many threads.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/jx_scan.h"
#include "platform/usb/sim_usb_backend.h"
#include "protocol/jx_comm.h"
#include "sim/loader_device.h"
#include "support/fake_clock.h"

namespace prov::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 31-byte USB mass-storage command wrapper: the "USBC" signature, the tag and transfer
// length little-endian at 4 and 8, the direction flags at 12 (0x80 means device to host), a
// command length of 10 at 14 and the command block from 15, with byte 13 left at 0.
Bytes Wrapper(uint32_t tag, uint32_t length, uint8_t flags, Bytes cb) {
    Bytes w(31, 0);
    const uint8_t head[] = {'U', 'S', 'B', 'C'};
    std::memcpy(w.data(), head, 4);
    for (int i = 0; i < 4; ++i) {
        w[4 + i] = uint8_t(tag >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        w[8 + i] = uint8_t(length >> (8 * i));
    }
    w[12] = flags;
    w[14] = 10;
    std::copy(cb.begin(), cb.end(), w.begin() + 15);
    return w;
}

// Reads up to n bytes and trims the buffer to what the device gave; the error code comes back only
// through err.
Bytes ReadAll(LoaderDevice& d, size_t n, int* err = nullptr) {
    Bytes b(n);
    size_t got = 0;
    int e = d.HostRead(b.data(), n, got);
    if (err) {
        *err = e;
    }
    b.resize(got);
    return b;
}

TEST(LoaderDevice, DecodesAWrapperAndEchoesItsTagWithTheResidue) {
    FakeClock clock;
    LoaderDevice d(clock);
    size_t accepted = 0;
    // Read 2 units of storage announced as 4000 bytes: residue 4000 - 1056 = 0x0B80.
    Bytes w = Wrapper(0xA1B2C3D4, 4000, 0x80, {0x04, 0, 0, 0, 0, 7, 0, 0x00, 0x02});
    ASSERT_EQ(d.HostWrite(w.data(), w.size(), accepted), 0);
    EXPECT_EQ(accepted, 31u);
    // Two units of 528 bytes come back, fewer than the 4000 announced.
    EXPECT_EQ(ReadAll(d, 4000).size(), 2u * 528);
    Bytes csw = ReadAll(d, 13);
    // Status wrapper: "USBS", the tag echoed little-endian, the residue 0x0B80 little-endian, then
    // status 0.
    EXPECT_EQ(csw, (Bytes{'U', 'S', 'B', 'S', 0xD4, 0xC3, 0xB2, 0xA1, 0x80, 0x0B, 0, 0, 0}));
    auto cmds = d.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].tag, 0xA1B2C3D4u);
    EXPECT_EQ(cmds[0].Opcode(), 0x04);
    int err = 0;
    EXPECT_TRUE(ReadAll(d, 13, &err).empty());  // nothing more to say: the host times out
    EXPECT_EQ(err, ETIMEDOUT);
}

TEST(LoaderDevice, JunkStallsThePipesUntilAReset) {
    FakeClock clock;
    LoaderDevice d(clock);
    size_t accepted = 0;
    Bytes junk(31, 0x11);
    // Without the "USBC" signature the device refuses with EPIPE.
    EXPECT_EQ(d.HostWrite(junk.data(), junk.size(), accepted), EPIPE);
    Bytes ready = Wrapper(1, 0, 0x80, {0x00});
    // While stalled, even a valid wrapper is refused and no command is recorded.
    EXPECT_EQ(d.HostWrite(ready.data(), ready.size(), accepted), EPIPE);
    EXPECT_TRUE(d.Commands().empty());
    // After the reset, the same wrapper is accepted and answered with a 13-byte status.
    EXPECT_EQ(d.HostReset(2), 0);
    EXPECT_EQ(d.HostWrite(ready.data(), ready.size(), accepted), 0);
    EXPECT_EQ(ReadAll(d, 13).size(), 13u);
}

TEST(LoaderDevice, ItemWithAHeaderLongerThanItsDataIsRefused) {
    FakeClock clock;
    LoaderDevice d(clock);
    SimUsbBackend backend;
    // The no-op deleter keeps the backend from deleting this stack object.
    auto dev = std::shared_ptr<LoaderDevice>(&d, [](LoaderDevice*) {});
    backend.Attach("1-1", dev);
    CJXUsbComm comm(nullptr, backend, clock);
    const UsbDevice usb = *LoaderDeviceAt("1-1", 0x5A21);
    comm.Bind(usb);
    const uint8_t item[9] = {2, 0, 0, 0, 0x00, 0x01, 0, 0, 0x55};  // says 256 bytes, has 1
    // The device rejects the item on its length and stores nothing.
    EXPECT_EQ(comm.JXU_WriteVendorRpmb(usb.path.c_str(), 2, 2, item, sizeof item), JXU_E_DEVICE);
    EXPECT_EQ(d.ItemCount(), 0u);
}

TEST(LoaderDevice, SixteenDevicesProvisionedInParallelKeepTheirOwnState) {
    FakeClock clock;
    SimUsbBackend backend;
    std::vector<std::shared_ptr<LoaderDevice>> devices;
    for (int i = 0; i < 16; ++i) {
        devices.push_back(std::make_shared<LoaderDevice>(clock));
        devices.back()->SetLatency(20, 0);  // recorded by the fake clock, not waited
        backend.Attach("1-" + std::to_string(i + 1), devices.back());
    }
    // -100 marks a thread that never stored a result.
    std::vector<int> results(16, -100);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            CJXUsbComm comm(nullptr, backend, clock);
            const UsbDevice usb = *LoaderDeviceAt("1-" + std::to_string(i + 1), 0x5A21);
            comm.Bind(usb);
            const std::string& path = usb.path;
            uint8_t payload[256];
            // Each payload is filled with its device's index, so any mix-up between devices shows
            // in Item.
            std::memset(payload, i, sizeof payload);
            uint8_t buffer[VendorItem::kBufferSize];
            // Each later step runs only if the step before it returned 0.
            int r = comm.JXU_TestDeviceReady(path.c_str(), nullptr, nullptr, 0);
            VendorItem item{kVendorItemPermAttrCer, 256, payload};
            int len = item.Build(buffer, sizeof buffer);
            if (r == 0) {
                r = comm.JXU_WriteVendorRpmb(path.c_str(), 2, 2, buffer, len);
            }
            if (r == 0) {
                r = comm.JXU_ResetDevice(path.c_str(), 0);
            }
            results[i] = r;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        // Each device holds exactly its own payload and restarted once.
        EXPECT_EQ(devices[i]->Item(2, 2), Bytes(256, uint8_t(i))) << i;
        EXPECT_EQ(devices[i]->RestartCount(), 1);
    }
    // No USB handle stays open after the comm objects are gone.
    EXPECT_EQ(backend.OpenHandleCount(), 0u);
}

TEST(LoaderDevice, ReadAnswersWithTheItemLastWrittenUnderTheSelector) {
    FakeClock clock;
    SimUsbBackend backend;
    auto device = std::make_shared<LoaderDevice>(clock);
    backend.Attach("1-1", device);
    CJXUsbComm comm(nullptr, backend, clock);
    const UsbDevice usb = *LoaderDeviceAt("1-1", 0x5A21);
    comm.Bind(usb);
    const char* path = usb.path.c_str();
    uint8_t buffer[VendorItem::kBufferSize];
    uint8_t back[VendorItem::kBufferSize];

    // Nothing written yet: zeros.
    ASSERT_EQ(comm.JXU_ReadVendorRpmb(path, 2, 2, back, 264), 0);
    EXPECT_EQ(Bytes(back, back + 264), Bytes(264, 0));

    const Bytes cer(256, 0xC5);
    const uint8_t lock = 1;
    int cerLength =
        VendorItem{kVendorItemPermAttrCer, 256, cer.data()}.Build(buffer, sizeof buffer);
    ASSERT_EQ(comm.JXU_WriteVendorRpmb(path, 2, 2, buffer, cerLength), 0);
    const Bytes cerSent(buffer, buffer + cerLength);
    int lockLength = VendorItem{kVendorItemLock, 1, &lock}.Build(buffer, sizeof buffer);
    ASSERT_EQ(comm.JXU_WriteVendorRpmb(path, 2, 2, buffer, lockLength), 0);
    // Selector 2 now answers with the lock item (written last), padded to the length.
    ASSERT_EQ(comm.JXU_ReadVendorRpmb(path, 2, 2, back, 16), 0);
    // An 8-byte header of two little-endian words, then the one lock byte, then zeros up to the 16
    // bytes requested.
    EXPECT_EQ(Bytes(back, back + 16), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

    // A device with the store_other fault keeps something else than what was sent.
    device->AddFault(Fault::StoreOther, 0x26);
    // Resends the exact bytes of the earlier item, so any difference can only come from the fault.
    ASSERT_EQ(comm.JXU_WriteVendorRpmb(path, 2, 2, cerSent.data(), cerLength), 0);
    ASSERT_EQ(comm.JXU_ReadVendorRpmb(path, 2, 2, back, cerLength), 0);
    EXPECT_NE(Bytes(back, back + cerLength), cerSent);
    // Item(2, 2) holds what was stored, and it no longer matches the payload.
    EXPECT_NE(device->Item(2, 2), cer);
    // The fault was used up: the next write is stored as sent.
    ASSERT_EQ(comm.JXU_WriteVendorRpmb(path, 2, 2, cerSent.data(), cerLength), 0);
    ASSERT_EQ(comm.JXU_ReadVendorRpmb(path, 2, 2, back, cerLength), 0);
    EXPECT_EQ(Bytes(back, back + cerLength), cerSent);
}

}  // namespace
}  // namespace prov::sim

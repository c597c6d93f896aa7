// Host cost of the loader protocol against the simulated device, and how well devices on
// their own threads overlap.
//   bench_protocol --benchmark_filter=Makespan  compares 16 devices with 1 (goal <= 1.1x).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/jx_scan.h"
#include "platform/usb/sim_usb_backend.h"
#include "protocol/jx_comm.h"
#include "sim/loader_device.h"
#include "support/clock.h"

namespace {

using namespace prov;

// The loader on port i + 1 of bus 1's root hub.
UsbDevice DeviceOf(int i) {
    // Builds the UsbDevice for index i under the sysfs name "1-(i+1)", so i = 0 gives "1-1", the
    // name Bench attaches its loader under. The optional from LoaderDeviceAt is dereferenced
    // directly, so the name must parse as a device port and not a root hub.
    return *LoaderDeviceAt("1-" + std::to_string(i + 1), 0x5A21);
}

// Each item is encoded once, at construction, so the timed loops pay only for the transfers and
// not for building the items. Each length field holds what Build returned for its buffer.
struct Items {
    uint8_t permAttr[VendorItem::kBufferSize];
    uint8_t cer[VendorItem::kBufferSize];
    uint8_t lock[VendorItem::kBufferSize];
    int permLen, cerLen, lockLen;
    Items() {
        // The static payloads are zero-filled except the lock's single byte of 1. Their sizes of
        // 1052, 256 and 1 bytes are the data lengths given to each VendorItem.
        static uint8_t a[1052], c[256], l[1] = {1};
        permLen = VendorItem{kVendorItemPermAttr, 1052, a}.Build(permAttr, sizeof permAttr);
        cerLen = VendorItem{kVendorItemPermAttrCer, 256, c}.Build(cer, sizeof cer);
        lockLen = VendorItem{kVendorItemLock, 1, l}.Build(lock, sizeof lock);
    }
};

// What the station's job sends to one device: readiness, the three items, restart.
int Provision(CJXComm& comm, const std::string& path, const Items& items) {
    // Each step runs only while the previous one returned 0, so the first nonzero code is returned
    // and every later command is skipped. The permanent attributes go with a first argument of 1;
    // the certificate and lock items go with 2.
    int r = comm.JXU_TestDeviceReady(path.c_str(), nullptr, nullptr, 0);
    if (r == 0) {
        r = comm.JXU_WriteVendorRpmb(path.c_str(), 1, 2, items.permAttr, items.permLen);
    }
    if (r == 0) {
        r = comm.JXU_WriteVendorRpmb(path.c_str(), 2, 2, items.cer, items.cerLen);
    }
    if (r == 0) {
        r = comm.JXU_WriteVendorRpmb(path.c_str(), 2, 2, items.lock, items.lockLen);
    }
    if (r == 0) {
        r = comm.JXU_ResetDevice(path.c_str(), 0);
    }
    return r;
}

// Wires one simulated loader to one command object. The device is attached as "1-1", the same name
// DeviceOf(0) produces, so the path that comm is bound to reaches this device. The backend is
// declared before comm, so it already exists when comm's constructor receives it.
struct Bench {
    SimUsbBackend backend;
    std::shared_ptr<sim::LoaderDevice> device = std::make_shared<sim::LoaderDevice>(SystemClock());
    CJXUsbComm comm{nullptr, backend, SystemClock()};
    UsbDevice usb = DeviceOf(0);
    std::string path = usb.path;
    Items items;
    Bench() {
        backend.Attach("1-1", device);
        comm.Bind(usb);
    }
    void Trim() {
        // The journal grows with every transfer; keep it from dominating long runs.
        device->ClearJournal();
    }
};

void BM_TestDeviceReady(benchmark::State& state) {
    Bench b;
    int n = 0;
    for (auto _ : state) {
        if (b.comm.JXU_TestDeviceReady(b.path.c_str(), nullptr, nullptr, 0) != 0) {
            state.SkipWithError("command failed");
        }
        // Trimming happens inside the timed loop, so the cost of ClearJournal is counted, spread
        // over 1024 commands.
        if (++n % 1024 == 0) {
            b.Trim();
        }
    }
}
BENCHMARK(BM_TestDeviceReady);

void BM_WritePermanentAttributes(benchmark::State& state) {
    Bench b;
    int n = 0;
    for (auto _ : state) {
        if (b.comm.JXU_WriteVendorRpmb(b.path.c_str(), 1, 2, b.items.permAttr, b.items.permLen)) {
            state.SkipWithError("command failed");
        }
        if (++n % 1024 == 0) {
            b.Trim();
        }
    }
    // Counts only the encoded item's bytes per iteration (permLen each time), not the protocol's
    // own framing.
    state.SetBytesProcessed(state.iterations() * b.items.permLen);
}
BENCHMARK(BM_WritePermanentAttributes);

void BM_ProvisioningExchange(benchmark::State& state) {
    Bench b;
    int n = 0;
    for (auto _ : state) {
        if (Provision(b.comm, b.path, b.items) != 0) {
            state.SkipWithError("exchange failed");
        }
        // A whole exchange issues five commands, so the journal is trimmed more often here: every
        // 256 exchanges.
        if (++n % 256 == 0) {
            b.Trim();
        }
    }
}
BENCHMARK(BM_ProvisioningExchange);

// N devices, one thread each, 20 ms per OUT transfer on the device side: the whole
// exchange per device. Compare the time of 16 against 1.
void BM_Makespan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    SimUsbBackend backend;
    std::vector<std::shared_ptr<sim::LoaderDevice>> devices;
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_shared<sim::LoaderDevice>(SystemClock()));
        // Every device gets the same latency, so with perfect overlap 16 threads would take about
        // as long as 1.
        devices.back()->SetLatency(20, 0);
        backend.Attach("1-" + std::to_string(i + 1), devices.back());
    }
    Items items;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // -100 is a sentinel: a slot that its thread never overwrote with Provision's result stays
        // nonzero and fails the check below.
        std::vector<int> results(count, -100);
        for (int i = 0; i < count; ++i) {
            // i is captured by value so each thread keeps its own index, while backend, items and
            // results are shared by reference. Each thread has its own command object and writes
            // only results[i], so no two threads write the same slot.
            threads.emplace_back([&, i] {
                CJXUsbComm comm(nullptr, backend, SystemClock());
                const UsbDevice usb = DeviceOf(i);
                comm.Bind(usb);
                results[i] = Provision(comm, usb.path, items);
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (int r : results) {
            if (r != 0) {
                state.SkipWithError("exchange failed");
            }
        }
        // Clearing the journals is part of the measured iteration, so its time is included in the
        // wall time.
        for (auto& d : devices) {
            d->ClearJournal();
        }
    }
}
// UseRealTime reports wall-clock time, which is where overlap between threads shows. The iteration
// count is fixed at 10 because each run waits on the 20 ms device latency for every transfer.
BENCHMARK(BM_Makespan)
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

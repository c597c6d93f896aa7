// Host CPU per provisioning exchange (readiness test and the three items, 2048, 264 and 9
// bytes, each job with its own command object, so its open and claim count too): over the
// kernel's USB stack to a real or gadget loader, and against the simulated loader, in the
// same run. The real case needs the device's sysfs name in PROVISOR_BENCH_USB_DEVICE
// (e.g. "1-1"); the qemu stage runs it against provisor-gadget. Compare the CPU column.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "discovery/jx_scan.h"
#include "platform/usb/libusb_backend.h"
#include "platform/usb/sim_usb_backend.h"
#include "protocol/jx_comm.h"
#include "sim/loader_device.h"

namespace {

bool Exchange(prov::UsbBackend& usb, const prov::UsbDevice& device) {
    static uint8_t item1[2048], item2[264], item3[9] = {3, 0, 0, 0, 1, 0, 0, 0, 1};
    item1[0] = 1;
    item2[0] = 2;
    CJXUsbComm comm(nullptr, usb);
    comm.Bind(device);
    const std::string& path = device.path;
    return comm.JXU_TestDeviceReady(path.c_str(), nullptr, nullptr, 0) == JXU_SUCCESS &&
           comm.JXU_WriteVendorRpmb(path.c_str(), 1, 2, item1, sizeof item1) == JXU_SUCCESS &&
           comm.JXU_WriteVendorRpmb(path.c_str(), 2, 2, item2, sizeof item2) == JXU_SUCCESS &&
           comm.JXU_WriteVendorRpmb(path.c_str(), 2, 2, item3, sizeof item3) == JXU_SUCCESS;
}

void Run(benchmark::State& state, prov::UsbBackend& usb, const std::string& name) {
    const auto device = prov::LoaderDeviceAt(name, 0x5A21);
    if (!device) {
        state.SkipWithError("not a device's sysfs name");
        return;
    }
    for (auto _ : state) {
        if (!Exchange(usb, *device)) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ExchangeSimulated(benchmark::State& state) {
    prov::SimUsbBackend usb;
    usb.Attach("1-1", std::make_shared<prov::sim::LoaderDevice>());
    Run(state, usb, "1-1");
}
BENCHMARK(BM_ExchangeSimulated);

void BM_ExchangeKernel(benchmark::State& state) {
    const char* device = std::getenv("PROVISOR_BENCH_USB_DEVICE");
    if (device == nullptr || *device == '\0') {
        state.SkipWithError("set PROVISOR_BENCH_USB_DEVICE to a loader's sysfs name");
        return;
    }
    prov::LibusbBackend usb;
    Run(state, usb, device);
}
BENCHMARK(BM_ExchangeKernel)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

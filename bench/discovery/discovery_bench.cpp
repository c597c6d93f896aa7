// Search(2) over a fixture sysfs tree: 16 loader devices behind three levels of hubs and
// 30 other devices, on three buses. "First" walks use a new scan object (no cached root
// hub names or port counts); "later" walks reuse one, as the station's monitor does.
// The topology object is new for each first walk too, so it has read no attribute yet.
// Goal: a later walk under 2 ms.
#include <string>

#include <benchmark/benchmark.h>

#include "discovery/jx_scan.h"
#include "platform/topology/sim_topology.h"
#include "platform/topology/sysfs_topology.h"
#include "support/fake_clock.h"
#include "tests/platform/topology/sysfs_fixture.h"

namespace {

// The bench tree as fixture text (see tests/platform/topology/sysfs_fixture.h).
std::string BenchTree() {
    std::string tree = "usb1 ports=8\nusb2 ports=8\nusb3 ports=4 speed=5000\n1-1 hub\n";
    for (int a = 1; a <= 4; ++a) {
        tree += "1-1." + std::to_string(a) + " hub\n";
    }
    for (int b = 1; b <= 4; ++b) {
        tree += "1-1.1." + std::to_string(b) + " hub\n";
        for (int c = 1; c <= 4; ++c) {  // 16 loaders, three hubs deep
            tree += "1-1.1." + std::to_string(b) + "." + std::to_string(c) + " vid=3a17 pid=5a21\n";
        }
    }
    int others = 0;
    auto other = [&](const std::string& name) {
        tree += name + " vid=046d pid=c0" + std::to_string(10 + others) + "\n";
        ++others;
    };
    for (int a = 2; a <= 4; ++a) {
        for (int p = 1; p <= 4; ++p) {
            other("1-1." + std::to_string(a) + "." + std::to_string(p));
        }
    }
    for (int p = 2; p <= 8; ++p) {
        other("1-" + std::to_string(p));
    }
    for (int p = 1; p <= 8; ++p) {
        other("2-" + std::to_string(p));
    }
    for (int p = 1; p <= 3; ++p) {
        other("3-" + std::to_string(p));
    }
    return tree;  // others == 30
}

void BM_SysfsSearchFirstWalk(benchmark::State& state) {
    prov::test::SysfsFixture sysfs(BenchTree());
    prov::FakeClock clock;
    for (auto _ : state) {
        prov::SysfsTopology topology(sysfs.Root());  // nothing cached
        JXScan scan(0, nullptr, topology, clock);
        if (scan.Search(2) != 16) {
            state.SkipWithError("expected 16 loader devices");
            break;
        }
    }
}
BENCHMARK(BM_SysfsSearchFirstWalk)->Unit(benchmark::kMicrosecond);

void BM_SysfsSearchLaterWalk(benchmark::State& state) {
    prov::test::SysfsFixture sysfs(BenchTree());
    prov::SysfsTopology topology(sysfs.Root());
    prov::FakeClock clock;
    JXScan scan(0, nullptr, topology, clock);
    scan.Search(2);
    for (auto _ : state) {
        if (scan.Search(2) != 16) {
            state.SkipWithError("expected 16 loader devices");
            break;
        }
    }
}
BENCHMARK(BM_SysfsSearchLaterWalk)->Unit(benchmark::kMicrosecond);

// The same tree simulated: the walk's own cost without file system reads.
void BM_SimSearchLaterWalk(benchmark::State& state) {
    prov::test::SysfsFixture sysfs(BenchTree());
    prov::SimTopology sim;
    sim.AddController(1, 8);
    sim.AddController(2, 8);
    sim.AddController(3, 4, 3);
    // Plug in name order: parents sort before their children.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sysfs.DevicesDir())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& name : names) {
        if (name.rfind("usb", 0) == 0) {
            continue;
        }
        std::string cls =
            prov::test::TempDir::Read(sysfs.DevicesDir() + "/" + name + "/bDeviceClass");
        std::string vid = prov::test::TempDir::Read(sysfs.DevicesDir() + "/" + name + "/idVendor");
        prov::SimUsbDevice device;
        device.isHub = cls.rfind("09", 0) == 0;
        device.vendorId = static_cast<uint16_t>(std::stoul(vid, nullptr, 16));
        device.productId = device.vendorId == 0x3A17 ? 0x5A21 : 0xC077;
        sim.Plug(name, device);
    }
    prov::FakeClock clock;
    JXScan scan(0, nullptr, sim, clock);
    scan.Search(2);
    for (auto _ : state) {
        if (scan.Search(2) != 16) {
            state.SkipWithError("expected 16 loader devices");
            break;
        }
    }
}
BENCHMARK(BM_SimSearchLaterWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

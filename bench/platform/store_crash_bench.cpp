// The port map's registry work on the SQLite store, and the cost of writing a crash dump.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/crash/minidump.h"
#include "platform/store/machine_store.h"
#include "services/registry.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kKey = "Software\\Permafix";

// A map of 16 rows, as a full station holds.
void SeedMap(prov::MachineStore& store) {
    cm::cmRegistry reg(cm::cmRegCreate, store);
    reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
    for (int row = 0; row < 16; ++row) {
        reg.Entry("\\\\?\\USB#VID_3A17&PID_5A21#1-3." + std::to_string(row) + "#{x}")
            .SetNumber(static_cast<std::uint32_t>(row));
    }
}

// One LoadUsbMapInfo: a fresh object opens the key and reads 16 values.
void BM_OpenAndLoadPortMap(benchmark::State& state) {
    prov::test::TempDir dir;
    prov::SqliteMachineStore store(dir.File("m.db"));
    SeedMap(store);
    for (auto _ : state) {
        cm::cmRegistry reg(cm::cmRegCreate, store);
        benchmark::DoNotOptimize(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    }
}
BENCHMARK(BM_OpenAndLoadPortMap);

// One WriteUsbMap: open the key and write one row through (a durable transaction).
void BM_WriteOneRow(benchmark::State& state) {
    prov::test::TempDir dir;
    prov::SqliteMachineStore store(dir.File("m.db"));
    SeedMap(store);
    std::uint32_t n = 0;
    for (auto _ : state) {
        cm::cmRegistry reg(cm::cmRegCreate, store);
        reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
        reg.Entry("\\\\?\\USB#VID_3A17&PID_5A21#1-3.1#{x}").SetNumber(++n);
    }
}
BENCHMARK(BM_WriteOneRow)->Unit(benchmark::kMillisecond);

// Writing a dump of this process (the work the crash handler does).
void BM_WriteMinidump(benchmark::State& state) {
    prov::test::TempDir dir;
    std::string path = dir.File("d.dmp");
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        prov::crash::CrashInput input;
        benchmark::DoNotOptimize(prov::crash::WriteMinidump(fd, input));
        close(fd);
    }
}
BENCHMARK(BM_WriteMinidump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

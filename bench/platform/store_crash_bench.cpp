// The port map's registry work on the SQLite store, and the cost of writing a crash dump.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/alt_signal_stack.h"
#include "platform/crash/minidump.h"
#include "platform/store/machine_store.h"
#include "services/crash_handler.h"
#include "services/registry.h"
#include "support/path.h"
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

// Shared with the crashing child: when the fault happened and when the dump was closed.
struct CrashTimes {
    std::atomic<std::int64_t> faultNs{0};
    std::atomic<std::int64_t> dumpedNs{0};
};
CrashTimes* g_times = nullptr;

std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The real filter, timed: the dump is complete when it returns.
std::int32_t TimedFilter(prov::ExceptionPointers* pointers) {
    WriteCrashDump(pointers);
    g_times->dumpedNs.store(NowNs());
    return 0;
}

// A station process with `state.range(0)` job threads (the main thread besides) dies of a
// segmentation fault on one of them; the time is from the fault to the dump written by the
// installed handler (every thread stopped and written). The dump lands beside this program, as the
// station's does.
void BM_FatalSignalToDump(benchmark::State& state) {
    void* shared = mmap(nullptr, sizeof(CrashTimes), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    g_times = new (shared) CrashTimes;
    const int jobs = static_cast<int>(state.range(0));
    std::int64_t dumpBytes = 0;
    for (auto _ : state) {
        g_times->faultNs = 0;
        g_times->dumpedNs = 0;
        pid_t child = fork();
        if (child == 0) {
            SetUnhandledExceptionFilter(TimedFilter);
            LockExceptionFilter();
            std::atomic<int> started{0};
            std::vector<std::thread> threads;
            for (int i = 0; i + 1 < jobs; ++i) {
                threads.emplace_back([&started] {
                    prov::crash::AltSignalStack crashStack;
                    ++started;
                    for (;;) {
                        pause();  // an idle job: waiting in the kernel
                    }
                });
            }
            threads.emplace_back([&started, jobs] {
                prov::crash::AltSignalStack crashStack;
                while (started.load() < jobs - 1) {
                    sched_yield();
                }
                g_times->faultNs.store(NowNs());
                volatile int* volatile bad = reinterpret_cast<volatile int*>(16);
                *bad = 1;  // the fault
            });
            for (auto& t : threads) {
                t.join();
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFSIGNALED(status) || g_times->dumpedNs.load() == 0) {
            state.SkipWithError("the child did not crash with a dump");
            break;
        }
        state.SetIterationTime(static_cast<double>(g_times->dumpedNs - g_times->faultNs) * 1e-9);
        struct stat st {};
        if (stat((GetModuleDir() + "tool_error.dmp").c_str(), &st) == 0) {
            dumpBytes = st.st_size;
        }
    }
    state.counters["dump_bytes"] = static_cast<double>(dumpBytes);
    munmap(shared, sizeof(CrashTimes));
}
BENCHMARK(BM_FatalSignalToDump)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

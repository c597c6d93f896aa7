// The station on the simulated bench with realistic device latencies and the real clock:
//  - BM_Makespan/N/J: N devices provisioned at once after Start, with the journal off (J=0)
//    or on (J=1); the makespan of 16 against 1 should stay within 1.1x (jobs run in
//    parallel, one thread per row), and the journal should not change it.
//  - BM_PlugToJobStart: from a plug during a run to the start of its job, the monitor's
//    200 ms poll included (median and worst over the plugs).
//  - BM_StoreDeletedToWholeMap: from the machine store's file being deleted under a
//    station with 16 mapped ports to a new store file holding all 16 again.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/dialog_template.h"
#include "app/core/provisor_dlg.h"
#include "app/core/station_backends.h"
#include "sim/scenario.h"
#include "sim/sim_bench.h"
#include "support/text.h"
#include "tests/doubles/recording_window.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteUtf16(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        << "\xFF\xFE" << prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16(text));
}

// A program directory, a store, a window and the station on a bench of `devices`.
struct Station {
    explicit Station(int devices, bool journal = false) {
        char pattern[] = "/tmp/provisor-bench-XXXXXX";
        dir = mkdtemp(pattern);
        WriteUtf16(dir + "/config.ini",
                   "[Language]\nKinds=1\nSelected=1\nLangPath=Lang/\nLang1File=English.ini\n"
                   "[System]\nResetAfterWrite=1\nSetAvbLock=1\n");
        WriteUtf16(dir + "/Lang/English.ini",
                   "[DIALOG_102]\nDIALOG_TITLE=Bench\n[PROMPT]\nIDS_WRITE_KEY_OK=Done\n");
        std::string json =
            R"({"controllers": [{"bus": 1, "ports": 4, "hubs": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]}], "devices": [)";
        for (int i = 1; i <= devices; ++i) {
            json += (i > 1 ? "," : "");
            json +=
                R"({"name": "d)" + std::to_string(i) + R"(", "port": "1-)" +
                std::to_string((i - 1) / 4 + 1) + "." + std::to_string((i - 1) % 4 + 1) +
                R"(", "events": [], "latency": {"command_ms": 2, "write_ms": 30, "reset_ms": 200}})";
        }
        json += "]}";
        prov::sim::Scenario scenario;
        std::string error;
        prov::sim::ParseScenario(json, scenario, error);
        // The programs' assembly on a real-time bench, with the store (and, when asked,
        // the journal beside it) in the program directory.
        prov::StationBackendOptions options;
        options.devices = prov::StationBackendOptions::Devices::Scenario;
        options.scenario = std::move(scenario);
        options.clock = &prov::SystemClock();
        options.storeFile = dir + "/machine.db";
        options.appDir = dir + "/";
        options.programStation = journal;
        ok = backends.Create(options, error) && backends.Refusal().empty();
        if (!ok) {
            return;
        }
        bench = backends.Bench();
        StationServices services;
        services.window = &window;
        backends.Fill(services);
        services.installCrashHandler = false;
        dlg = std::make_unique<CProvisorDlg>(services);
        ok = dlg->OnInitDialog() == 1;
        std::string pa(1052, 'P');
        std::string cer(256, 'C');
        std::ofstream(dir + "/pa.bin", std::ios::binary) << pa;
        std::ofstream(dir + "/cer.bin", std::ios::binary) << cer;
        window.Click(prov::kIdcPermAttrCheck);
        dlg->LoadAttrFromPath(1, dir + "/pa.bin");
        window.Click(prov::kIdcPermAttrCerCheck);
        dlg->LoadAttrFromPath(2, dir + "/cer.bin");
    }
    ~Station() {
        dlg.reset();
        std::filesystem::remove_all(dir);
    }
    template <class Done>
    void PumpUntil(Done done) {
        while (!done()) {
            window.PumpPosted();
            window.ClearCalls();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        window.PumpPosted();
    }
    void Settle() {
        PumpUntil([&] { return dlg->IsQuiescent() && window.PostedPending() == 0; });
    }

    std::string dir;
    prov::RecordingWindow window{prov::MainDialogTemplate()};
    prov::StationBackends backends;
    prov::sim::SimBench* bench = nullptr;
    std::unique_ptr<CProvisorDlg> dlg;
    bool ok = false;
};

void BM_Makespan(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Station station(devices, state.range(1) != 0);
        if (!station.ok) {
            state.SkipWithError("station did not start");
            return;
        }
        for (int i = 1; i <= devices; ++i) {
            station.bench->Plug("d" + std::to_string(i));
        }
        station.Settle();
        state.ResumeTiming();
        auto start = Clock::now();
        station.dlg->OnStart();
        station.Settle();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        total += ms;
        state.SetIterationTime(ms / 1000.0);
        state.PauseTiming();
        station.dlg->OnStart();
        station.Settle();
        if (station.dlg->JobsStarted() != devices) {
            state.SkipWithError("not every device was provisioned");
        }
        state.ResumeTiming();
    }
    state.counters["makespan_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Makespan)
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PlugToJobStart(benchmark::State& state) {
    Station station(16);
    if (!station.ok) {
        state.SkipWithError("station did not start");
        return;
    }
    station.Settle();
    station.dlg->OnStart();
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int i = 1; i <= 16; ++i) {
            const int before = station.dlg->JobsStarted();
            auto start = Clock::now();
            station.bench->Plug("d" + std::to_string(i));
            station.PumpUntil([&] { return station.dlg->JobsStarted() > before; });
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // Let the plug land at a random point of the monitor's 200 ms cycle.
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * i % 200));
        }
        station.Settle();
        for (int i = 1; i <= 16; ++i) {
            station.bench->Unplug("d" + std::to_string(i));
        }
        station.Settle();
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["worst_ms"] = latencies.back();
    station.dlg->OnStart();
    station.Settle();
}
BENCHMARK(BM_PlugToJobStart)->Iterations(2)->Unit(benchmark::kMillisecond);

// Port rows in the store file, read as another process would (never creating the file);
// -1 while there is no readable store.
int StoredRows(const std::string& file) {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reg_value", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            rows = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

void BM_StoreDeletedToWholeMap(benchmark::State& state) {
    Station station(16);
    if (!station.ok) {
        state.SkipWithError("station did not start");
        return;
    }
    for (int i = 1; i <= 16; ++i) {
        station.bench->Plug("d" + std::to_string(i));
    }
    const std::string file = station.dir + "/machine.db";
    station.PumpUntil([&] { return station.dlg->IsQuiescent() && StoredRows(file) == 16; });
    std::vector<double> times;
    for (auto _ : state) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            std::filesystem::remove(file + suffix);
        }
        auto start = Clock::now();
        station.PumpUntil([&] { return StoredRows(file) == 16; });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        times.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["worst_ms"] = times.back();
}
BENCHMARK(BM_StoreDeletedToWholeMap)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Reading a long scenario: one device plugged and unplugged `state.range(0)` times on one
// port, so the check that no two plugged intervals of a port overlap sees them all.
void BM_ParseLongScenario(benchmark::State& state) {
    const int64_t events = state.range(0);
    std::string text = R"({"controllers": [{"bus": 1}], "devices": [{"port": "1-1", "events": [)";
    for (int64_t i = 0; i < events; ++i) {
        text += i == 0 ? "" : ",";
        text += R"({"at_ms": )" + std::to_string(i + 1) +
                (i % 2 == 0 ? R"(, "action": "plug"})" : R"(, "action": "unplug"})");
    }
    text += "]}]}";
    for (auto _ : state) {
        prov::sim::Scenario scenario;
        std::string error;
        if (!prov::sim::ParseScenario(text, scenario, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(scenario);
    }
    state.SetComplexityN(events);
}
BENCHMARK(BM_ParseLongScenario)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(200000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

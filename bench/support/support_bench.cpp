// Ini loading throughput and log record rate.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/ini_file.h"
#include "support/log.h"
#include "support/text.h"

namespace {

std::string MakeTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "provisor-bench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

// About 1 MB of UTF-16LE text shaped like a language file: a few sections of
// IDS_/BUTTON_ keys with mixed ASCII and CJK values, comments and blank lines.
std::string LanguageStyleFile(size_t targetBytes) {
    std::string text = "\xEF\xBB\xBF";
    int section = 0;
    while (text.size() * 2 < targetBytes) {
        text += prov::StrPrintf("[DIALOG_%d]\r\n# texts of dialog %d\r\n", 100 + section, section);
        for (int k = 0; k < 200; ++k) {
            text += prov::StrPrintf(
                "IDS_KEY_%d_%d = Writing item %d \xE5\x86\x99\xE5\x85\xA5\xE4\xB8\xAD # note\r\n",
                section, k, k);
        }
        text += "\r\n";
        ++section;
    }
    return prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16(text));
}

void BM_IniLoad1MB(benchmark::State& state) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/lang.ini";
    std::string bytes = LanguageStyleFile(1 << 20);
    std::ofstream(path, std::ios::binary) << bytes;
    for (auto _ : state) {
        iniFile ini;
        benchmark::DoNotOptimize(ini.Load(path));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IniLoad1MB)->Unit(benchmark::kMillisecond);

struct SharedLog {
    std::string dir = MakeTempDir();
    int ok = 0;
    cmLog log{dir, ok};
    ~SharedLog() { std::filesystem::remove_all(dir); }
};

void BM_LogRecords(benchmark::State& state) {
    static SharedLog* shared = nullptr;
    if (state.thread_index() == 0) {
        shared = new SharedLog();
    }
    // Threads start together only after thread 0 set up; the framework's barrier at the
    // first iteration gives that.
    for (auto _ : state) {
        shared->log.WriteLog("<ID %d> Error:UpgradeThreadProc-->JXU_WriteVendorRpmb failed,err=%d",
                             state.thread_index() + 1, -6);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK(BM_LogRecords)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

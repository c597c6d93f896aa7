// The journal's costs:
//  - BM_RecordJob: one job record into the station's journal (WAL, full sync, one
//    transaction): CPU time per record on the job's thread (goal: under 1 ms); real time
//    includes the wait for the disk.
//  - BM_Summary: the summary over a journal of a million job records.
//  - BM_RecordSixteenTogether: 16 jobs ending at the same moment each record and wait for
//    their record to be durable; the time until all 16 may report (their records share a
//    commit), against BM_RecordJob's one record.
//  - BM_ListFailures: `journal list --outcome failure` over a million records, to CSV.
//  - BM_ShipToPostgres: records shipped per second into a PostgreSQL server named by the
//    PROVISOR_BENCH_PG connection string (skipped without it; scripts/real/postgres.sh
//    sets it). Goal: a 16-port station's day (about 140 000 jobs) in under a minute.
//  - BM_ShipAbandonedBacklog: a station starting with three journal-<time>.db files of
//    10,000 queued records each beside its journal.db ships them all (same server).
//    BM_ShipAbandonedBacklogLocal does the same into a target that takes every batch at
//    once: the station's own share (reading the files, marking the records shipped).
//
// `bench_journal --make-journal FILE COUNT` writes a journal of COUNT records and exits
// (bench/journal/compare.sh times the CLI against the sqlite3 shell on it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "journal/columns.h"
#include "journal/journal_query.h"
#include "journal/pg_central.h"
#include "journal/sqlite_journal.h"

namespace {

using namespace prov::journal;

std::string TempDirPath() {
    char pattern[] = "/tmp/provisor-journal-bench-XXXXXX";
    return mkdtemp(pattern);
}

JobRecord Job(int64_t n) {
    JobRecord r;
    r.jobId = NewUuid();
    r.runId = "run";
    r.station = "st" + std::to_string(n % 8);
    r.operatorName = "op";
    r.version = "1.5.3.0";
    r.row = static_cast<int>(n % 16) + 1;
    r.location = "1-" + std::to_string(n % 4 + 1) + "-" + std::to_string(n / 4 % 4 + 1);
    r.instanceId = "USB\\VID_3A17&PID_5A21\\1-1.1";
    r.vendorId = 0x3A17;
    r.productId = 0x5A21;
    r.bcdUsb = 0x200;
    r.serial = "SN" + std::to_string(n);
    r.startUtcMs = 1797292800000 + n * 600;
    r.endUtcMs = r.startUtcMs + 400;
    r.readyResult = 0;
    for (int id = 1; id <= 3; ++id) {
        ItemRecord item;
        item.id = id;
        item.selector = id == 1 ? 1 : 2;
        item.length = id == 1 ? 2048 : id == 2 ? 264 : 9;
        item.sha256 = std::string(64, 'e');
        item.result = n % 97 == 0 ? -4 : 0;
        item.confirmed = item.result == 0;
        r.items.push_back(item);
    }
    r.success = n % 23 != 0;
    r.statusKey = r.success ? "IDS_WRITE_KEY_OK" : "IDS_WRITE_RSA_PERM_ATTR_ERROR";
    r.resultCode = r.success ? 0 : -8;
    return r;
}

// A journal file with `count` job records, written in one transaction (fast set-up).
std::string MakeJournalFile(const std::string& file, int64_t count, int64_t first = 0) {
    { SqliteJournal schema(file, nullptr); }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string sql = "INSERT INTO jobs(" + ColumnList(kJobColumns) + ") VALUES(";
    for (size_t i = 0; i < kJobColumnCount; ++i) {
        sql += i ? ",?" : "?";
    }
    sql += ")";
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    for (int64_t n = first; n < first + count; ++n) {
        std::vector<std::string> values = JobValues(Job(n));
        for (size_t i = 0; i < values.size(); ++i) {
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].c_str(), -1,
                              SQLITE_TRANSIENT);
        }
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return file;
}

std::string MakeJournal(const std::string& dir, int64_t count) {
    return MakeJournalFile(dir + "/journal.db", count);
}

void BM_RecordJob(benchmark::State& state) {
    const std::string dir = TempDirPath();
    {
        SqliteJournal journal(dir + "/journal.db", nullptr);
        int64_t n = 0;
        for (auto _ : state) {
            journal.RecordJob(Job(n++));
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordJob)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RecordSixteenTogether(benchmark::State& state) {
    const std::string dir = TempDirPath();
    {
        SqliteJournal journal(dir + "/journal.db", nullptr);
        std::atomic<int64_t> n{0};
        for (auto _ : state) {
            std::vector<std::thread> jobs;
            for (int t = 0; t < 16; ++t) {
                jobs.emplace_back([&] { journal.RecordJob(Job(n++)); });
            }
            for (auto& job : jobs) {
                job.join();
            }
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordSixteenTogether)->Iterations(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListFailures(benchmark::State& state) {
    const std::string dir = TempDirPath();
    const std::string file = MakeJournal(dir, state.range(0));
    std::string error;
    auto source = OpenSqliteSource(file, error);
    if (!source) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        std::ostringstream out;
        JobFilter filter;
        filter.outcome = kOutcomeFailure;
        if (!ListJobs(*source, filter, ListFormat::Csv, 0, out, error)) {
            state.SkipWithError("list failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    source.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListFailures)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Summary(benchmark::State& state) {
    const std::string dir = TempDirPath();
    const std::string file = MakeJournal(dir, state.range(0));
    std::string error;
    auto source = OpenSqliteSource(file, error);
    if (!source) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        Summary summary;
        if (!Summarise(*source, {}, summary, error) || summary.jobs != state.range(0)) {
            state.SkipWithError("summary failed");
            break;
        }
        benchmark::DoNotOptimize(summary);
    }
    source.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Summary)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShipToPostgres(benchmark::State& state) {
    const char* conninfo = getenv("PROVISOR_BENCH_PG");
    if (conninfo == nullptr || *conninfo == '\0') {
        state.SkipWithError("PROVISOR_BENCH_PG is not set");
        return;
    }
    const int64_t count = state.range(0);
    int64_t shipped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = TempDirPath();
        MakeJournal(dir, count);
        SqliteJournal journal(dir + "/journal.db", nullptr);
        PgShipTarget target(conninfo);
        Shipper shipper(journal, target, prov::SystemClock(), nullptr);
        state.ResumeTiming();
        int64_t n = shipper.ShipPending();
        state.PauseTiming();
        if (n != count) {
            state.SkipWithError("not every record was shipped");
        }
        shipped += n;
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(shipped), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShipToPostgres)
    ->Arg(20000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A station directory holding three abandoned journal files of `perFile` queued jobs each;
// `round` keeps job ids apart between iterations.
std::string MakeAbandonedBacklog(int64_t round, int64_t perFile) {
    const std::string dir = TempDirPath();
    for (int f = 0; f < 3; ++f) {
        MakeJournalFile(dir + "/journal-2026120" + std::to_string(f + 1) + "T000000000.db", perFile,
                        (round * 3 + f + 1) * 10000000);
    }
    return dir;
}

void BM_ShipAbandonedBacklog(benchmark::State& state) {
    const char* conninfo = getenv("PROVISOR_BENCH_PG");
    if (conninfo == nullptr || *conninfo == '\0') {
        state.SkipWithError("PROVISOR_BENCH_PG is not set");
        return;
    }
    constexpr int64_t kPerFile = 10000;
    int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = MakeAbandonedBacklog(round++, kPerFile);
        SqliteJournal journal(dir + "/journal.db", nullptr);
        PgShipTarget target(conninfo);
        Shipper shipper(journal, target, prov::SystemClock(), nullptr);
        state.ResumeTiming();
        const int64_t n = shipper.ShipPending();
        state.PauseTiming();
        if (n != 3 * kPerFile || journal.PendingJobs() != 0) {
            state.SkipWithError("the backlog was not shipped whole");
        }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShipAbandonedBacklog)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes every batch at once and counts its jobs.
class CountingTarget final : public ShipTarget {
public:
    bool Connect(std::string&) override { return true; }
    bool Ship(const PendingBatch& batch, std::string&) override {
        jobs += static_cast<int64_t>(batch.jobs.size());
        return true;
    }
    std::string Describe() const override { return "counting target"; }
    int64_t jobs = 0;
};

void BM_ShipAbandonedBacklogLocal(benchmark::State& state) {
    constexpr int64_t kPerFile = 10000;
    int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = MakeAbandonedBacklog(round++, kPerFile);
        SqliteJournal journal(dir + "/journal.db", nullptr);
        CountingTarget target;
        Shipper shipper(journal, target, prov::SystemClock(), nullptr);
        state.ResumeTiming();
        const int64_t n = shipper.ShipPending();
        state.PauseTiming();
        if (n != 3 * kPerFile || target.jobs != 3 * kPerFile || journal.PendingJobs() != 0) {
            state.SkipWithError("the backlog was not shipped whole");
        }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShipAbandonedBacklogLocal)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--make-journal") {
        MakeJournalFile(argv[2], std::stoll(argv[3]));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

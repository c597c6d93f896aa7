// The journal's costs:
//  - BM_RecordJob: one job record into the station's journal (WAL, full sync, one
//    transaction): CPU time per record on the job's thread (goal: under 1 ms); real time
//    includes the wait for the disk.
//  - BM_Summary: the summary over a journal of a million job records.
//  - BM_ShipToPostgres: records shipped per second into a PostgreSQL server named by the
//    PROVISOR_BENCH_PG connection string (skipped without it; scripts/real/postgres.sh
//    sets it). Goal: a 16-port station's day (about 140 000 jobs) in under a minute.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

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
std::string MakeJournal(const std::string& dir, int64_t count) {
    const std::string file = dir + "/journal.db";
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
    for (int64_t n = 0; n < count; ++n) {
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
BENCHMARK(BM_ShipToPostgres)->Arg(20000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

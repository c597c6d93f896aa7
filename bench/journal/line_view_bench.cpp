// The line view over a journal of a million job records (8 stations, 16 rows, a job every
// 0.6 s: about a week), "now" at the last job:
//  - BM_ViewAnswer/{hour,shift,day}: the /api/view answer built in the server (the data
//    the page polls for every second).
//  - BM_HttpView/day and BM_HttpPage: the same over HTTP on loopback, and the page's three
//    files (what a browser loads), as a client sees them.
//  - BM_SqliteShellAnchor: the sqlite3 shell running the view's heaviest query (rows per
//    station and row over the day), the anchor for the answer times.
//  - BM_EndToColour: from a job's end record written to the journal to the answer that
//    carries it as its row's last result (the page adds at most its poll interval).
//  - max_rss_mb (a counter on every line): the process's peak memory, server included.
// Goals: the day's answer well under the page's one-second poll.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "journal/columns.h"
#include "journal/sqlite_journal.h"
#include "journal/web/line_server.h"

namespace {

using namespace prov::journal;

constexpr int64_t kRecords = 1000000;
constexpr int64_t kFirstUtc = 1797292800000;
constexpr int64_t kStepMs = 600;

double MaxRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Built once for every benchmark here (the set-up takes seconds).
struct Journal {
    std::string dir;
    std::string file;
    Journal() {
        char pattern[] = "/tmp/provisor-line-bench-XXXXXX";
        dir = mkdtemp(pattern);
        file = dir + "/journal.db";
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
        JobRecord r;
        r.runId = "run";
        r.items.resize(3);
        for (int64_t n = 0; n < kRecords; ++n) {
            r.jobId = "job-" + std::to_string(n);
            r.station = "st" + std::to_string(n % 8);
            r.row = static_cast<int>(n / 8 % 16) + 1;
            r.location = "1-" + std::to_string(r.row);
            r.serial = "SN" + std::to_string(n);
            r.startUtcMs = kFirstUtc + n * kStepMs;
            r.endUtcMs = r.startUtcMs + 400;
            r.success = n % 23 != 0;
            r.statusKey = r.success ? "IDS_WRITE_KEY_OK" : "IDS_WRITE_RSA_PERM_ATTR_ERROR";
            r.resultCode = r.success ? 0 : -8;
            for (ItemRecord& item : r.items) {
                item.result = r.success ? 0 : -8;
                item.confirmed = r.success;
            }
            std::vector<std::string> values = JobValues(r);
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
    }
    ~Journal() { std::filesystem::remove_all(dir); }
    int64_t Now() const { return kFirstUtc + kRecords * kStepMs; }
};

Journal& TheJournal() {
    static Journal journal;
    return journal;
}

std::unique_ptr<web::LineServer> MakeServer() {
    Journal& j = TheJournal();
    web::ServerOptions options;
    options.source = j.file;
    const std::string file = j.file;
    const int64_t now = j.Now();
    return std::make_unique<web::LineServer>(
        options, [file](std::string& error) { return OpenSqliteSource(file, error); },
        [now] { return now; });
}

void BM_ViewAnswer(benchmark::State& state, const char* window) {
    auto server = MakeServer();
    for (auto _ : state) {
        auto answer = server->View(window);
        if (answer.first != 200) {
            state.SkipWithError(answer.second.c_str());
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.counters["max_rss_mb"] = MaxRssMb();
}
BENCHMARK_CAPTURE(BM_ViewAnswer, hour, "hour")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ViewAnswer, shift, "shift")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ViewAnswer, day, "day")->Unit(benchmark::kMillisecond)->UseRealTime();

struct Served {
    std::unique_ptr<web::LineServer> server = MakeServer();
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
    Served() {
        server->Bind("127.0.0.1", 0);
        thread = std::thread([this] { server->Serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
        client->set_keep_alive(true);
    }
    ~Served() {
        server->Stop();
        thread.join();
    }
};

void BM_HttpView(benchmark::State& state) {
    Served served;
    for (auto _ : state) {
        auto res = served.client->Get("/api/view?window=day");
        if (!res || res->status != 200) {
            state.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(res->body);
    }
    state.counters["max_rss_mb"] = MaxRssMb();
}
BENCHMARK(BM_HttpView)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpPage(benchmark::State& state) {
    Served served;
    for (auto _ : state) {
        for (const char* path : {"/", "/app.js", "/app.css"}) {
            auto res = served.client->Get(path);
            if (!res || res->status != 200) {
                state.SkipWithError("no page");
                return;
            }
        }
    }
    state.counters["max_rss_mb"] = MaxRssMb();
}
BENCHMARK(BM_HttpPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SqliteShellAnchor(benchmark::State& state) {
    Journal& j = TheJournal();
    const std::string command =
        "sqlite3 -readonly '" + j.file +
        "' \"SELECT station, row_no, count(*), sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 "
        "END) FROM jobs WHERE start_utc >= " +
        std::to_string(j.Now() - 24 * 3600 * 1000LL) + " AND start_utc < " +
        std::to_string(j.Now() + 1) + " GROUP BY station, row_no\" > /dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("no sqlite3 shell");
            break;
        }
    }
}
BENCHMARK(BM_SqliteShellAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs last: it adds job records to the shared journal.
void BM_EndToColour(benchmark::State& state) {
    Journal& j = TheJournal();
    auto server = MakeServer();
    SqliteJournal writer(j.file, nullptr);
    int64_t n = 0;
    for (auto _ : state) {
        JobRecord r;
        r.jobId = "colour-" + std::to_string(n);
        r.runId = "run";
        r.station = "st0";
        r.row = 1;
        r.location = "1-1";
        r.serial = "COLOUR" + std::to_string(n);
        r.startUtcMs = j.Now() - 500 + n;  // the row's latest start
        r.endUtcMs = j.Now();
        r.success = n % 2 == 0;
        r.statusKey = r.success ? "IDS_WRITE_KEY_OK" : "IDS_WRITE_RSA_PERM_ATTR_ERROR";
        ++n;
        writer.RecordJob(r);
        auto answer = server->View("hour");
        if (answer.first != 200 ||
            answer.second.find("\"" + r.serial + "\"") == std::string::npos) {
            state.SkipWithError("the new job is not the row's last");
            break;
        }
    }
    state.counters["max_rss_mb"] = MaxRssMb();
}
BENCHMARK(BM_EndToColour)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// provisor-cli journal serve: the line at a glance in a browser, live from the station's
// journal (or the central database with --central). journal report: one HTML file of a
// time range, readable offline and printable.
#include "app/cli/cmd_journal_web.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/cli/line_service.h"
#include "journal/journal_settings.h"
#include "journal/pg_central.h"
#include "journal/station_journal.h"
#include "journal/web/line_report.h"
#include "journal/web/line_view.h"
#include "platform/store/machine_store.h"
#include "support/path.h"

namespace prov {
namespace {

// The port serve binds when --port is not given.
constexpr int kDefaultPort = 8080;

// One instance backs both serve and report. listen defaults to the loopback address, so the page
// stays on this machine unless --listen says otherwise.
struct WebOptions {
    std::string dir;
    std::string file;
    bool central = false;
    std::string listen = "127.0.0.1";
    int port = kDefaultPort;
    std::string tokenFile;
    std::string from, to, output;
};

// A name to show, and an opener that makes the connection later: report calls it once, and serve
// hands it to LoadLineService.
struct Source {
    std::string name;
    journal::web::SourceOpener open;
};

// The station's journal file (opened read-only, queries only) or the central database.
bool SourceOf(const WebOptions& o, Source& source) {
    const std::string appDir = o.dir.empty() ? GetModuleDir() : NormalizeDir(o.dir);
    journal::JournalSettings settings = journal::LoadJournalSettings(appDir, nullptr);
    if (o.central) {
        if (settings.central.empty()) {
            std::fprintf(stderr,
                         "no central server: %sjournal.ini names none (Central=), or others may "
                         "read the file\n",
                         appDir.c_str());
            return false;
        }
        // Copied into the lambda, which outlives settings.
        const std::string conninfo = settings.central;
        source.name = journal::DescribeConnection(conninfo);
        source.open = [conninfo](std::string& error) {
            return journal::OpenPgSource(conninfo, error);
        };
        return true;
    }
    // Order is --file, then journal.ini's File, then the journal file beside the machine store.
    // There is no --store here, and the file is opened alone as one SQLite database.
    std::string file = !o.file.empty()          ? o.file
                       : !settings.file.empty() ? settings.file
                                                : journal::JournalFileBeside(MachineStoreFile());
    source.name = file;
    source.open = [file](std::string& error) {
        std::unique_ptr<journal::SqlSource> opened = journal::OpenSqliteSource(file, error);
        // This connection never writes, whatever the file's permissions allow.
        if (opened && !opened->Query(
                          "PRAGMA query_only = 1", {}, [](const auto&) {}, error)) {
            opened.reset();
        }
        return opened;
    };
    return true;
}

// The token: the first line of a file that others may not read or write.
bool ReadToken(const std::string& path, std::string& token) {
    struct stat st {};
    // Must exist and be a regular file; a directory or a missing path is refused.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: no token file\n", path.c_str());
        return false;
    }
    // Owner and group bits are not checked; any read or write bit for others refuses the file. For
    // example, mode 0640 passes and 0644 does not.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        std::fprintf(stderr,
                     "%s: others may read or write this token file; refused (chmod o-rw, keep "
                     "it to the station's group)\n",
                     path.c_str());
        return false;
    }
    std::ifstream in(path);
    // Only the first line counts. Trailing carriage returns and spaces are trimmed, so abc
    // followed by a space and a CR gives abc, while leading spaces stay.
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) {
        token.pop_back();
    }
    if (token.empty()) {
        std::fprintf(stderr, "%s: the token file is empty\n", path.c_str());
        return false;
    }
    return true;
}

// Set by the signal handler and polled by the watcher thread; this atomic flag is all the handler
// touches.
std::atomic<bool> g_stop{false};
extern "C" void OnStopSignal(int) {
    g_stop = true;
}

int RunServe(const WebOptions& o) {
    Source source;
    journal::web::ServerOptions options;
    // Bad source or token settings give exit 2; failing to load or bind gives 1.
    if (!SourceOf(o, source)) {
        return 2;
    }
    if (!o.tokenFile.empty() && !ReadToken(o.tokenFile, options.token)) {
        return 2;
    }
    options.source = source.name;
    std::string error;
    std::unique_ptr<LineService> loaded = LoadLineService(
        options, source.open, [] { return journal::UtcNowMs(); }, error);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    LineService& server = *loaded;
    if (!server.Bind(o.listen, o.port)) {
        std::fprintf(stderr, "cannot listen on %s port %d\n", o.listen.c_str(), o.port);
        return 1;
    }
    const bool v6 = o.listen.find(':') != std::string::npos;
    std::printf("serving %s on http://%s%s%s:%d/\n", source.name.c_str(), v6 ? "[" : "",
                o.listen.c_str(), v6 ? "]" : "", server.Port());
    // Flushed so a reader of a pipe sees the URL before Serve blocks.
    std::fflush(stdout);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // Stop runs on this thread, not in the signal handler; the thread polls the flag every 100 ms.
    std::thread watcher([&server] {
        while (!g_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        server.Stop();
    });
    const bool served = server.Serve();
    // Serve may return without any signal. Setting the flag lets the watcher leave its loop, so
    // join does not wait forever.
    g_stop = true;
    watcher.join();
    return served ? 0 : 1;
}

bool TimeOption(const char* name, const std::string& text, int64_t& ms) {
    if (!journal::ParseUtc(text, ms)) {
        std::fprintf(stderr, "%s %s: not a UTC time (2026-12-15 or 2026-12-15T08:00:00)\n", name,
                     text.c_str());
        return false;
    }
    return true;
}

// The range defaults to the last 8 hours up to now + 1 ms. The end is exclusive, so a job started
// at this very millisecond is still included.
int RunReport(const WebOptions& o) {
    const int64_t now = journal::UtcNowMs();
    int64_t to = now + 1;
    int64_t from = now - 8 * journal::web::kHourMs;
    // Times are checked before any source opens. --to is checked first, so when both are bad only
    // --to is reported.
    if ((!o.to.empty() && !TimeOption("--to", o.to, to)) ||
        (!o.from.empty() && !TimeOption("--from", o.from, from))) {
        return 2;
    }
    Source source;
    if (!SourceOf(o, source)) {
        return 2;
    }
    std::string error;
    std::unique_ptr<journal::SqlSource> opened = source.open(error);
    if (!opened) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::ofstream file;
    // Without --output the report goes to stdout; with it, the file is created or truncated.
    if (!o.output.empty()) {
        file.open(o.output, std::ios::binary | std::ios::trunc);
        if (!file) {
            std::fprintf(stderr, "%s: cannot be written\n", o.output.c_str());
            return 1;
        }
    }
    std::ostream& out = o.output.empty() ? std::cout : file;
    if (!journal::web::Report(*opened, source.name, from, to, out, error)) {
        std::fprintf(stderr, "reading the journal failed: %s\n", error.c_str());
        return 1;
    }
    out.flush();
    // The stream's state is checked after the flush, so a write that failed anywhere in the report
    // turns into exit 1.
    if (!out) {
        std::fprintf(stderr, "%s: writing the report failed\n", o.output.c_str());
        return 1;
    }
    return 0;
}

// Unlike journal's own AddSource, --central is part of the source here, and there is no --store.
void AddSource(CLI::App* sub, WebOptions& o) {
    sub->add_option("--dir", o.dir,
                    "Program directory holding journal.ini (default: the program's)");
    sub->add_option("--file", o.file,
                    "Journal file (default: journal.ini's File, else journal.db beside the "
                    "machine store)");
    sub->add_flag("--central", o.central, "Read the central database named in journal.ini");
}

}  // namespace

// Adds serve and report under journal, both bound to one WebOptions in a shared_ptr that each run
// lambda keeps alive. The returned pairs let the journal dispatcher run whichever one was parsed.
std::vector<CliCommand> AddJournalWebCommands(CLI::App* journal) {
    auto options = std::make_shared<WebOptions>();
    CLI::App* serve =
        journal->add_subcommand("serve", "Serve the line's live view to a browser (read-only)");
    AddSource(serve, *options);
    serve->add_option("--listen", options->listen,
                      "Address to listen on (default 127.0.0.1: this machine only)");
    // CLI11's Range check rejects ports outside 0 to 65535 at parse time.
    serve->add_option("--port", options->port, "Port (default 8080; 0: any free port)")
        ->check(CLI::Range(0, 65535));
    serve->add_option("--token-file", options->tokenFile,
                      "Ask for the token in this file (readable by the station's group only); "
                      "open the page as http://host:port/#token=TOKEN");
    CLI::App* report =
        journal->add_subcommand("report", "Write one self-contained HTML report of a time range");
    AddSource(report, *options);
    report->add_option("--from", options->from,
                       "Jobs started at or after this UTC time "
                       "(default: 8 hours ago)");
    report->add_option("--to", options->to, "Jobs started before this UTC time (default: now)");
    report->add_option("--output,-o", options->output, "Write to this file (default: stdout)");
    return {CliCommand{serve, [options] { return RunServe(*options); }},
            CliCommand{report, [options] { return RunReport(*options); }}};
}

}  // namespace prov

// provisor-cli journal: reads the provisioning journal back. `list` prints the jobs that
// match the filters (a table, CSV or JSON Lines), `summary` the yield per port and per
// station, the failure reasons and the unconfirmed items, `ship` sends the records still
// queued to the central server once. The station's own journal files are read by default
// (journal.db beside the machine store, or --store's, and the journal-<time>.db files the
// station started beside it); --file reads one file; --central reads the factory's central
// database named in journal.ini instead.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/cli/cli_command.h"
#include "app/cli/cmd_journal_web.h"
#include "app/cli/stderr_log.h"
#include "journal/journal_query.h"
#include "journal/pg_central.h"
#include "journal/station_journal.h"
#include "platform/store/machine_store.h"
#include "support/log.h"
#include "support/path.h"

namespace prov {
namespace {

// One instance is bound to the list, summary and ship sub-commands at once; only the one parsed
// runs, so their fields never mix. from and to hold raw text, which PrepareFilter turns into the
// filter's UTC milliseconds.
struct JournalOptions {
    std::string dir;
    std::string file;
    std::string store;
    bool central = false;
    std::string from, to;
    journal::JobFilter filter;
    std::string format = "table";
    size_t limit = 0;
    bool json = false;
};

// An empty --dir means the directory of the running program. Otherwise the given directory,
// normalised, is the one holding journal.ini.
std::string AppDirOf(const JournalOptions& o) {
    return o.dir.empty() ? GetModuleDir() : NormalizeDir(o.dir);
}

// Picks the journal file in this order: --file, then journal.ini's File, then the file beside
// --store, or beside the machine store when --store is empty. journal.ini's Central passes through
// untouched.
journal::JournalSettings Settings(const JournalOptions& o) {
    journal::JournalSettings settings = journal::LoadJournalSettings(AppDirOf(o), nullptr);
    if (!o.file.empty()) {
        settings.file = o.file;
    } else if (settings.file.empty()) {
        settings.file = journal::JournalFileBeside(o.store.empty() ? MachineStoreFile() : o.store);
    }
    return settings;
}

// Returns null on failure, with the reason already on stderr. --central needs Central= in
// journal.ini and opens that connection. Otherwise the station's set of journal files is read,
// unless --file names one SQLite file to read alone.
std::unique_ptr<journal::SqlSource> OpenSource(const JournalOptions& o) {
    journal::JournalSettings settings = Settings(o);
    std::string error;
    std::unique_ptr<journal::SqlSource> source;
    if (o.central) {
        if (settings.central.empty()) {
            std::fprintf(stderr,
                         "no central server: %sjournal.ini names none (Central=), or others may "
                         "read the file\n",
                         AppDirOf(o).c_str());
            return nullptr;
        }
        source = journal::OpenPgSource(settings.central, error);
        if (!source) {
            std::fprintf(stderr, "%s: %s\n", journal::DescribeConnection(settings.central).c_str(),
                         error.c_str());
        }
        return source;
    }
    // The choice follows o.file, not settings.file, so a File= from journal.ini is still read as a
    // station set.
    source = o.file.empty() ? journal::OpenStationSource(settings.file, error)
                            : journal::OpenSqliteSource(settings.file, error);
    if (!source) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
    return source;
}

// Only the options given are parsed, and either one being unparsable returns false. Callers turn
// that into exit code 2, keeping 1 for a source or read failure.
bool PrepareFilter(JournalOptions& o) {
    int64_t ms = 0;
    if (!o.from.empty()) {
        if (!journal::ParseUtc(o.from, ms)) {
            std::fprintf(stderr, "--from %s: not a UTC time (2026-12-15 or 2026-12-15T08:00:00)\n",
                         o.from.c_str());
            return false;
        }
        // Filled only when given, so an absent bound leaves the filter's default in place.
        o.filter.fromUtcMs = ms;
    }
    if (!o.to.empty()) {
        if (!journal::ParseUtc(o.to, ms)) {
            std::fprintf(stderr, "--to %s: not a UTC time (2026-12-15 or 2026-12-15T08:00:00)\n",
                         o.to.c_str());
            return false;
        }
        o.filter.toUtcMs = ms;
    }
    return true;
}

int RunList(JournalOptions& o) {
    if (!PrepareFilter(o)) {
        return 2;
    }
    auto source = OpenSource(o);
    if (!source) {
        return 1;
    }
    // Anything but csv or jsonl falls back to the table; --format's check admits only these three
    // values.
    journal::ListFormat format = o.format == "csv"     ? journal::ListFormat::Csv
                                 : o.format == "jsonl" ? journal::ListFormat::JsonLines
                                                       : journal::ListFormat::Table;
    std::string error;
    // cout no longer syncs with C stdio. It is flushed before an error goes to stderr, so rows
    // already listed come out ahead of the message.
    std::ios::sync_with_stdio(false);
    if (!journal::ListJobs(*source, o.filter, format, o.limit, std::cout, error)) {
        std::cout.flush();
        std::fprintf(stderr, "reading the journal failed: %s\n", error.c_str());
        return 1;
    }
    std::cout.flush();
    return 0;
}

int RunSummary(JournalOptions& o) {
    if (!PrepareFilter(o)) {
        return 2;
    }
    auto source = OpenSource(o);
    if (!source) {
        return 1;
    }
    journal::Summary summary;
    std::string error;
    if (!journal::Summarise(*source, o.filter, summary, error)) {
        std::fprintf(stderr, "reading the journal failed: %s\n", error.c_str());
        return 1;
    }
    // With --json the summary is written as one JSON object; otherwise it is written as text.
    journal::WriteSummary(summary, o.json, std::cout);
    std::cout.flush();
    return 0;
}

// Ships without reading the filters or --central. journal.ini must name a central server (exit 2
// if not), and the station file set must exist (exit 1 if empty). ShipPending gives the count
// shipped, or a negative number on failure, after which the count still queued locally is
// reported.
int RunShip(JournalOptions& o) {
    journal::JournalSettings settings = Settings(o);
    if (settings.central.empty()) {
        std::fprintf(stderr,
                     "no central server: %sjournal.ini names none (Central=), or others "
                     "may read the file\n",
                     AppDirOf(o).c_str());
        return 2;
    }
    if (journal::StationJournalFiles(settings.file).empty()) {
        std::fprintf(stderr, "%s: no journal\n", settings.file.c_str());
        return 1;
    }
    StderrLog log;
    journal::SqliteJournal local(settings.file, &log);
    journal::PgShipTarget target(settings.central);
    journal::Shipper shipper(local, target, SystemClock(), &log);
    int64_t shipped = shipper.ShipPending();
    if (shipped < 0) {
        std::fprintf(stderr, "shipping to %s failed; %lld records stay queued\n",
                     target.Describe().c_str(), static_cast<long long>(local.PendingJobs()));
        return 1;
    }
    std::printf("shipped %lld records to %s\n", static_cast<long long>(shipped),
                target.Describe().c_str());
    return 0;
}

// Adds only the source options, which is all that ship takes.
void AddSource(CLI::App* sub, JournalOptions& o) {
    sub->add_option("--dir", o.dir,
                    "Program directory holding journal.ini (default: the program's)");
    sub->add_option("--file", o.file,
                    "Only this journal file (default: journal.ini's File, else journal.db "
                    "beside the machine store, with the journals started beside it)");
    sub->add_option("--store", o.store,
                    "The machine store file the station ran with (its journal is beside it)");
}

// list and summary share these filters; --outcome accepts only success or failure.
void AddFilters(CLI::App* sub, JournalOptions& o) {
    AddSource(sub, o);
    sub->add_flag("--central", o.central, "Read the central database named in journal.ini");
    sub->add_option("--from", o.from, "Jobs started at or after this UTC time");
    sub->add_option("--to", o.to, "Jobs started before this UTC time");
    sub->add_option("--location", o.filter.location, "Only this port location (e.g. 1-3-2)");
    sub->add_option("--station", o.filter.station, "Only this station");
    sub->add_option("--outcome", o.filter.outcome, "Only success or failure")
        ->check(CLI::IsMember({"success", "failure"}));
    sub->add_option("--serial", o.filter.serial, "Only this device serial number");
}

const CliCommandRegistrar kRegistrar([](CLI::App& app) {
    auto options = std::make_shared<JournalOptions>();
    CLI::App* sub = app.add_subcommand(
        "journal", "Read the provisioning journal: list, summary, ship, serve, report");
    // Exactly one sub-command of journal must be given, so the dispatcher below always finds one
    // parsed.
    sub->require_subcommand(1);
    CLI::App* list = sub->add_subcommand("list", "List the jobs that match the filters");
    AddFilters(list, *options);
    list->add_option("--format", options->format, "table, csv or jsonl")
        ->check(CLI::IsMember({"table", "csv", "jsonl"}));
    list->add_option("--limit", options->limit, "At most this many jobs");
    CLI::App* summary = sub->add_subcommand(
        "summary", "Yield per port and station, failure reasons, unconfirmed items");
    AddFilters(summary, *options);
    summary->add_flag("--json", options->json, "One JSON object");
    CLI::App* ship =
        sub->add_subcommand("ship", "Send the queued records to the central server once");
    AddSource(ship, *options);
    // serve and report come with their own options object and run functions, which the dispatcher
    // calls when one of them is parsed.
    std::vector<CliCommand> web = AddJournalWebCommands(sub);
    // Checked in order: serve or report, then list, then summary. ship is the remaining case,
    // reached only when none of those was parsed.
    return CliCommand{sub, [options, list, summary, web] {
                          for (const CliCommand& command : web) {
                              if (command.sub->parsed()) {
                                  return command.run();
                              }
                          }
                          if (list->parsed()) {
                              return RunList(*options);
                          }
                          if (summary->parsed()) {
                              return RunSummary(*options);
                          }
                          return RunShip(*options);
                      }};
});

}  // namespace
}  // namespace prov

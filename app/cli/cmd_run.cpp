// provisor-cli run: the station without a window. The same station logic as the window
// program, with a terminal view: every row change and counter change is printed (or one
// JSON object per event with --json). Real USB by default, or the simulated bench of a
// scenario file.
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/cli/attr_describe.h"
#include "app/cli/cli_command.h"
#include "app/cli/terminal_view.h"
#include "app/core/dialog_template.h"
#include "app/core/provisioning_job.h"
#include "app/core/provisor_dlg.h"
#include "app/core/station_access.h"
#include "app/core/station_backends.h"
#include "journal/station_journal.h"
#include "platform/store/machine_store.h"
#include "platform/window/headless_window.h"
#include "sim/sim_bench.h"
#include "support/path.h"

namespace prov {
namespace {

struct RunOptions {
    std::string dir;
    std::string permAttr;
    std::string permAttrCer;
    std::string scenario;
    std::string capture;
    std::string store;
    std::string speed;  // empty: real time
    bool untilIdle = false;
    bool json = false;
};

// The rows of the station's list.
constexpr int kListRows = 16;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
    std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends at once
}

// Prints what the station shows.
class TerminalView final : public StationObserver {
public:
    explicit TerminalView(bool json) : m_json(json) {}

    void OnCellText(int listRow, int column, const std::string& text) override {
        if (listRow < 0 || listRow >= kListRows || column < 1 || column > 2) {
            return;
        }
        std::string& cell = m_cells[listRow][column];
        if (cell == text) {
            return;
        }
        cell = text;
        const std::string& location = m_cells[listRow][1];
        const std::string& status = m_cells[listRow][2];
        if (m_json) {
            Emit({{"event", "row"},
                  {"row", listRow + 1},
                  {"location", location},
                  {"status", status}});
        } else {
            std::printf("row %2d  %-12s %s\n", listRow + 1, location.c_str(), status.c_str());
        }
        std::fflush(stdout);
    }
    void OnUnconfirmed(int row, int item, int err) override {
        std::string location = row >= 1 && row <= kListRows ? m_cells[row - 1][1] : "";
        if (m_json) {
            Emit({{"event", "unconfirmed"},
                  {"row", row},
                  {"location", location},
                  {"item", item},
                  {"err", err}});
        } else {
            std::printf("row %2d  %-12s item %d unconfirmed (err=%d)\n", row, location.c_str(),
                        item, err);
        }
        std::fflush(stdout);
    }
    void OnJobResult(int row, const JobResult& result) override { m_results[row] = result; }
    void OnJobDone(int row, bool success) override {
        success ? ++m_successes : ++m_failures;
        // The job's own result, told just before its end: the count follows the station's
        // rule, and the location is the one the job ran on (the row may be empty by now).
        JobResult result;
        auto told = m_results.find(row);
        if (told != m_results.end()) {
            result = std::move(told->second);
            m_results.erase(told);
        }
        const int unconfirmed = result.UnconfirmedCount();
        const bool countUnconfirmed = result.Outcome() == JobOutcome::SuccessUnconfirmed;
        if (countUnconfirmed) {
            ++m_unconfirmedJobs;
        }
        std::string location = result.record.location;
        if (location.empty() && row >= 1 && row <= kListRows) {
            location = m_cells[row - 1][1];
        }
        if (m_json) {
            nlohmann::json event = {{"event", "result"},
                                    {"row", row},
                                    {"location", location},
                                    {"success", success},
                                    {"unconfirmed", unconfirmed}};
            if (!result.FailureCause().empty()) {
                event["cause"] = result.FailureCause();
            }
            // Each item as the journal holds it: what went on the wire, or "sent": false.
            event["items"] = nlohmann::json::parse(result.record.ItemsJson(), nullptr, false);
            Emit(event);
        } else {
            const std::string cause = result.FailureCause();
            const std::string note = countUnconfirmed             ? " (unconfirmed)"
                                     : !success && !cause.empty() ? " (" + cause + ")"
                                                                  : "";
            std::printf("row %2d  %-12s %s%s\n", row, location.c_str(),
                        success ? "SUCCESS" : "FAILURE", note.c_str());
        }
        if (countUnconfirmed) {
            PrintCounters();  // the count beside the counters moved
        }
        std::fflush(stdout);
    }
    void OnCounters(const std::string& success, const std::string& failure,
                    const std::string& total) override {
        if (success == m_counters[0] && failure == m_counters[1] && total == m_counters[2]) {
            return;
        }
        m_counters[0] = success;
        m_counters[1] = failure;
        m_counters[2] = total;
        PrintCounters();
    }
    void PrintCounters() {
        const std::string& success = m_counters[0];
        const std::string& failure = m_counters[1];
        const std::string& total = m_counters[2];
        if (m_json) {
            Emit({{"event", "counters"},
                  {"success", success},
                  {"failure", failure},
                  {"total", total},
                  {"unconfirmed", m_unconfirmedJobs}});
        } else {
            std::printf("counters  success %s  failure %s  total %s  unconfirmed %d\n",
                        success.c_str(), failure.c_str(), total.c_str(), m_unconfirmedJobs);
        }
        std::fflush(stdout);
    }
    void Message(const std::string& caption, const std::string& text) {
        if (m_json) {
            Emit({{"event", "message"}, {"caption", caption}, {"text", text}});
        } else {
            std::fprintf(stderr, "%s%s%s\n", caption.c_str(), caption.empty() ? "" : ": ",
                         text.c_str());
        }
        std::fflush(stdout);
    }
    void Note(const std::string& event, const std::string& text) {
        if (m_json) {
            Emit({{"event", event}, {"text", text}});
        } else {
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
    }
    void End(int exitCode) {
        if (m_json) {
            Emit({{"event", "end"},
                  {"successes", m_successes},
                  {"failures", m_failures},
                  {"unconfirmed", m_unconfirmedJobs},
                  {"exit_code", exitCode}});
        } else {
            std::printf("finished: %d succeeded (%d unconfirmed), %d failed\n", m_successes,
                        m_unconfirmedJobs, m_failures);
        }
        std::fflush(stdout);
    }
    int Failures() const { return m_failures; }

private:
    // Device strings and paths may be any bytes: replaced in the line, never an exception.
    void Emit(const nlohmann::json& event) {
        std::printf("%s\n",
                    event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }

    bool m_json;
    std::string m_cells[kListRows][3];
    std::string m_counters[3] = {"00000", "00000", "00000"};
    int m_successes = 0;
    int m_failures = 0;
    // Successes with an item the device never confirmed; per row, the items told so far.
    int m_unconfirmedJobs = 0;
    std::map<int, JobResult> m_results;  // told by OnJobResult, read by OnJobDone
};

void PrintNewBoxes(HeadlessWindow& window, size_t& shown, TerminalView& view) {
    auto boxes = window.MessageBoxes();
    for (; shown < boxes.size(); ++shown) {
        view.Message(boxes[shown].caption, boxes[shown].text);
    }
}

// Exit codes of `run`: 0 every job succeeded, 1 a job failed or the station did not
// start, 2 the options or the backends are wrong.
constexpr int kExitFailure = 1;
constexpr int kExitBadSetup = 2;

// The devices (the simulated bench of a scenario, or the machine's USB), the capture and
// the store, with the window program's rules. 0, or the exit code to end with (told).
int CreateBackends(const RunOptions& options, TerminalView& view, StationBackends& backends) {
    StationBackendOptions backendOptions;
    backendOptions.devices = options.scenario.empty() ? StationBackendOptions::Devices::Usb
                                                      : StationBackendOptions::Devices::Scenario;
    backendOptions.scenarioFile = options.scenario;
    backendOptions.captureDir = options.capture;
    backendOptions.storeFile = options.store;
    backendOptions.appDir = options.dir;
    backendOptions.programStation = true;
    std::string error;
    if (!options.speed.empty() && !ParseBenchSpeed(options.speed, backendOptions.speed, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitBadSetup;
    }
    if (!backends.Create(backendOptions, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitBadSetup;
    }
    // An operator who may not write the shared station's log or port map is told so
    // before anything is written, instead of losing every record silently.
    if (!backends.Refusal().empty()) {
        if (options.json) {
            view.Message("ERROR", backends.Refusal());
        }
        std::fprintf(stderr, "provisor-cli: %s\n", backends.Refusal().c_str());
        return kExitFailure;
    }
    if (!backends.Note().empty()) {
        std::fprintf(stderr, "provisor-cli: %s\n", backends.Note().c_str());
    }
    return 0;
}

// The station's dialog on a headless window, with what it shows going to the terminal.
struct Station {
    HeadlessWindow window{MainDialogTemplate()};
    std::unique_ptr<TerminalTableView> table;
    std::unique_ptr<CProvisorDlg> dlg;
    size_t boxesShown = 0;
};

// Starts the dialog as the window program does; false (its messages told) when start-up
// failed.
bool StartDialog(const RunOptions& options, StationBackends& backends, TerminalView& view,
                 Station& station) {
    StationServices services;
    services.window = &station.window;
    backends.Fill(services);
    // On a terminal the rows are drawn in place; piped or with --json, the stream.
    station.table = options.json ? nullptr : TerminalTableView::StartIfTerminal(view);
    services.observer = station.table ? static_cast<StationObserver*>(station.table.get()) : &view;
    station.dlg = std::make_unique<CProvisorDlg>(services);
    if (!station.dlg->OnInitDialog()) {
        PrintNewBoxes(station.window, station.boxesShown, view);
        return false;
    }
    view.Note("start", station.window.GetTitle() + " running on " +
                           (backends.Bench() ? "the simulated bench " + options.scenario
                                             : std::string("USB (") + backends.Hotplug().Name() +
                                                   " notifications)"));
    return true;
}

// The attribute files, with the window's rules and messages.
void LoadAttrFiles(const RunOptions& options, TerminalView& view, Station& station) {
    auto load = [&](int item, const std::string& path) {
        ControlId box = item == 1 ? kIdcPermAttrCheck : kIdcPermAttrCerCheck;
        station.window.SetCheck(box, kChecked);
        item == 1 ? station.dlg->OnCheckPermAttr() : station.dlg->OnCheckPermAttrCer();
        station.dlg->LoadAttrFromPath(item, path);
        PrintNewBoxes(station.window, station.boxesShown, view);
        if (item == 1) {
            view.Note("attr", DescribeAttrFile(path));
        }
    };
    if (!options.permAttr.empty()) {
        load(1, options.permAttr);
    }
    if (!options.permAttrCer.empty()) {
        load(2, options.permAttrCer);
    }
}

// Runs the station until Ctrl-C, or with --until-idle until the bench has played out and
// no job is left; then stops it and waits for the running jobs to end.
void RunUntilStopped(const RunOptions& options, sim::SimBench* bench, TerminalView& view,
                     Station& station) {
    HeadlessWindow& window = station.window;
    CProvisorDlg& dlg = *station.dlg;
    bool stopping = false;
    for (;;) {
        window.PumpPosted();
        PrintNewBoxes(window, station.boxesShown, view);
        if (!stopping && g_interrupted) {
            stopping = true;
            view.Note("stopping", "stopping: running jobs finish, no new job starts");
        }
        if (!stopping && options.untilIdle && (!bench || bench->Finished()) && dlg.IsQuiescent() &&
            window.PostedPending() == 0) {
            stopping = true;
        }
        if (stopping && dlg.IsRunning()) {
            dlg.OnStart();  // Stop
        }
        if (stopping && !dlg.IsRunning() && !dlg.IsAnyJobBusy() && window.PostedPending() == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int RunStation(const RunOptions& options) {
    TerminalView view(options.json);
    StationBackends backends;
    if (int code = CreateBackends(options, view, backends); code != 0) {
        return code;
    }
    Station station;
    if (!StartDialog(options, backends, view, station)) {
        return kExitFailure;  // start-up failed (the window program ends with -1)
    }
    LoadAttrFiles(options, view, station);
    station.dlg->OnStart();
    if (!station.dlg->IsRunning()) {
        view.Message("ERROR", "the run did not start: an attribute file is not loaded");
        return kExitFailure;
    }
    std::signal(SIGINT, OnInterrupt);
    sim::SimBench* bench = backends.Bench();
    if (bench) {
        bench->Start();
    }
    RunUntilStopped(options, bench, view, station);
    if (bench) {
        bench->Stop();
    }
    station.dlg->CloseRequest();
    station.window.PumpPosted();
    int exitCode = view.Failures() == 0 ? 0 : kExitFailure;
    view.End(exitCode);
    return exitCode;
}

const CliCommandRegistrar kRegistrar([](CLI::App& app) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* sub = app.add_subcommand(
        "run",
        "Run the station in the terminal: start at once, print every row and counter change");
    sub->add_option("--dir", options->dir,
                    "Program directory holding config.ini and the languages");
    sub->add_option("--perm-attr", options->permAttr, "permanent_attributes file (1052 bytes)");
    sub->add_option("--perm-attr-cer", options->permAttrCer,
                    "permanent_attributes_cer file (256 bytes)");
    sub->add_option("--scenario", options->scenario,
                    "Run on the simulated bench of this scenario file instead of real USB");
    sub->add_option("--speed", options->speed,
                    "With --scenario: run the bench's time this many times faster (0.01 to "
                    "1000)");
    sub->add_option("--capture", options->capture, "Write a wire capture per device into DIR");
    sub->add_option("--store", options->store, "Port map store file (default: the machine's)");
    sub->add_flag("--until-idle", options->untilIdle,
                  "End once every device (the scenario's last one) has been handled");
    sub->add_flag("--json", options->json, "One JSON object per event");
    return CliCommand{sub, [options] { return RunStation(*options); }};
});

}  // namespace
}  // namespace prov

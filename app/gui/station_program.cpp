/*
 * Turns the window program's command line into options and builds the station from them.
 * ReadProgramArguments answers --help and --version first, then ParseProgramOptions fills a copy
 * and commits it only when every option and the shared backend rules pass. StationProgram::Create
 * builds the backends from ProgramOptions::Backends, then the window, then the dialog on the
 * services the backends fill. Start must follow a successful Create: it uses the window and dialog
 * and honours the refusal Create recorded. The destructor drops the dialog before the backends and
 * window it uses.
 */
#include "app/gui/station_program.h"

#include <cstdio>

#include "app/core/dialog_template.h"
#include "app/core/key_file_command.h"
#include "app/core/station_access.h"
#include "journal/station_journal.h"
#include "platform/store/machine_store.h"
#ifdef _WIN32
#include "platform/window/win32/win32_dialog_window.h"
#else
#include "platform/window/qt/qt_dialog_window.h"
#endif
#include "sim/sim_bench.h"
#include "support/path.h"

namespace prov {

std::string ProgramUsage() {
    return "usage: provisor [--scenario FILE [--speed FACTOR]] [--capture DIR] [--store FILE]\n"
           "                [--perm-attr FILE] [--perm-attr-cer FILE] [--start]\n"
           "Without options the station works on the USB devices of this machine.\n"
           "  --scenario FILE       the simulated bench described by FILE instead\n"
           "  --speed FACTOR        run the bench FACTOR times faster (0.01 to 1000)\n"
           "  --capture DIR         write a wire capture per device into DIR\n"
           "  --store FILE          keep the port map in FILE\n"
           "  --perm-attr FILE      load FILE as the permanent attributes (1052 bytes)\n"
           "  --perm-attr-cer FILE  load FILE as permanent_attributes_cer (256 bytes)\n"
           "  --start               start the run once the window is up\n"
           "  --version             print the program version\n"
           "  --help                print this text\n"
           "--help, --version and a bad option need no display; a start does.\n";
}

bool ReadProgramArguments(const std::vector<std::string>& args, ProgramOptions& options,
                          int& exitCode) {
    // --help and --version are looked for anywhere in the list before parsing, so "--bogus --help"
    // prints the usage and exits 0 instead of reporting the bad option.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(ProgramUsage().c_str(), stdout);
            exitCode = 0;
            return false;
        }
        if (arg == "--version") {
            std::printf("provisor %s\n", PROVISOR_VERSION);
            exitCode = 0;
            return false;
        }
    }
    std::string error;
    if (!ParseProgramOptions(args, options, error)) {
        std::fprintf(stderr, "provisor: %s\n%s", error.c_str(), ProgramUsage().c_str());
        exitCode = kBadProgramOptions;
        return false;
    }
    return true;
}

bool ParseProgramOptions(const std::vector<std::string>& args, ProgramOptions& options,
                         std::string& error) {
    // Parsing works on a copy seeded from the caller's options, so fields the command line never
    // sets (appDir, installCrashHandler) carry through, and a failure leaves `options` untouched.
    ProgramOptions parsed = options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the value and moves i past it; a missing or empty next
        // argument fails, so a trailing "--store" gives "--store needs a value". A next argument
        // starting with "--" is taken as the value.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (arg == "--scenario") {
            if (!value(parsed.scenarioFile)) {
                return false;
            }
        } else if (arg == "--capture") {
            if (!value(parsed.captureDir)) {
                return false;
            }
        } else if (arg == "--store") {
            if (!value(parsed.storeFile)) {
                return false;
            }
        } else if (arg == "--perm-attr") {
            if (!value(parsed.permAttr)) {
                return false;
            }
        } else if (arg == "--perm-attr-cer") {
            if (!value(parsed.permAttrCer)) {
                return false;
            }
        } else if (arg == "--speed") {
            std::string text;
            if (!value(text)) {
                return false;
            }
            // Only the number and its range are checked here; whether a speed may be given without
            // a scenario is left to the check after the loop.
            if (!ParseBenchSpeed(text, parsed.speed, error)) {
                return false;
            }
        } else if (arg == "--start") {
            parsed.start = true;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // The shared rules run after the whole loop, so "--speed 2 --scenario f" is judged with both
    // options known, while "--speed 2" alone fails here because a speed other than 1 needs a
    // simulated bench.
    if (!CheckStationBackendOptions(parsed.Backends(), error)) {
        return false;
    }
    options = std::move(parsed);
    return true;
}

StationBackendOptions ProgramOptions::Backends() const {
    StationBackendOptions backends;
    // An empty scenario file means the machine's USB; these options never select Devices::None.
    backends.devices = scenarioFile.empty() ? StationBackendOptions::Devices::Usb
                                            : StationBackendOptions::Devices::Scenario;
    backends.scenarioFile = scenarioFile;
    backends.speed = speed;
    backends.captureDir = captureDir;
    backends.storeFile = storeFile;
    backends.appDir = appDir;
    // Always a program station: the operator's right to write the log and store is checked, and
    // the journal is opened beside the store.
    backends.programStation = true;
    return backends;
}

StationProgram::StationProgram(ProgramOptions options) : m_options(std::move(options)) {}

StationProgram::~StationProgram() {
    // The dialog first: it ends its monitor and job threads, which use everything else.
    m_dlg.reset();
}

bool StationProgram::Create(std::string& error) {
    StationBackendOptions backends = m_options.Backends();
    // Checked again because a caller may hand Create options that never went through
    // ParseProgramOptions.
    if (!CheckStationBackendOptions(backends, error)) {
        return false;
    }
    if (!m_backends.Create(backends, error)) {
        return false;
    }
    // An operator who may not write the shared station's log or port map is told so
    // before anything is written (Start shows it), instead of losing records silently.
    m_refusal = m_backends.Refusal();
    if (!m_backends.Note().empty()) {
        std::fprintf(stderr, "provisor: %s\n", m_backends.Note().c_str());
    }

    // The window is built even when a refusal was recorded, so Start can show the refusal in a box
    // on it.
    m_window = std::make_unique<ProgramWindow>(MainDialogTemplate(), DialogFontFallbacks());

    StationServices services;
    services.window = m_window.get();
    m_backends.Fill(services);
    services.installCrashHandler = m_options.installCrashHandler;
    services.keyFileCommand = MakeKeyFileCommand(*m_window);
    // The dialog comes last, once the services hold the window, the backends' slots and the key
    // file command.
    m_dlg = std::make_unique<CProvisorDlg>(services);
    return true;
}

int StationProgram::Start() {
    // A refusal stops start-up before OnInitDialog, so nothing has been written; -1 is the failed
    // start-up code.
    if (!m_refusal.empty()) {
        std::fprintf(stderr, "provisor: %s\n", m_refusal.c_str());
        m_window->MessageBox(m_refusal, "ERROR", kMbOk | kMbIconError);
        return -1;
    }
    if (!m_dlg->OnInitDialog()) {
        // A fatal exit code of 0 still yields -1, so a failed OnInitDialog never returns 0, which
        // callers take as the station being up.
        return m_dlg->FatalExitCode() != 0 ? m_dlg->FatalExitCode() : -1;
    }
    // The options act as the operator would: check the box, then load the file with the
    // browse button's size rules and messages.
    const struct {
        const std::string& file;
        ControlId check;
        int item;
    } attrs[] = {{m_options.permAttr, kIdcPermAttrCheck, 1},
                 {m_options.permAttrCer, kIdcPermAttrCerCheck, 2}};
    for (const auto& attr : attrs) {
        if (attr.file.empty()) {
            continue;
        }
        // The check box is set and its command sent before loading, the same order as an operator
        // checking the box and then browsing.
        m_window->SetCheck(attr.check, kChecked);
        m_dlg->OnCommand(attr.check);
        m_dlg->LoadAttrFromPath(attr.item, attr.file);
    }
    if (m_options.start) {
        m_dlg->OnCommand(kIdcStart);
    }
    // The bench's timeline starts only after the attribute files are loaded and Start is pressed,
    // so its first events meet a station already set up.
    if (sim::SimBench* bench = m_backends.Bench()) {
        bench->Start();
    }
    return 0;
}

}  // namespace prov

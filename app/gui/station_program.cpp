#include "app/gui/station_program.h"

#include <cstdio>
#include <cstdlib>

#include "app/core/dialog_template.h"
#include "app/core/key_file_command.h"
#include "app/core/station_access.h"
#include "platform/hotplug/make_hotplug.h"
#include "platform/store/machine_store.h"
#include "platform/topology/sysfs_topology.h"
#include "platform/usb/libusb_backend.h"
#include "platform/window/qt/qt_dialog_window.h"
#include "sim/scaled_clock.h"
#include "sim/scenario.h"
#include "sim/sim_bench.h"
#include "support/path.h"

namespace prov {

namespace {

bool ParseSpeed(const std::string& text, double& speed) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(value >= 0.01 && value <= 1000.0)) {
        return false;
    }
    speed = value;
    return true;
}

}  // namespace

std::string ProgramUsage() {
    return "usage: provisor [--scenario FILE [--speed FACTOR]] [--store FILE]\n"
           "                [--perm-attr FILE] [--perm-attr-cer FILE] [--start]\n"
           "Without options the station works on the USB devices of this machine.\n"
           "  --scenario FILE       the simulated bench described by FILE instead\n"
           "  --speed FACTOR        run the bench FACTOR times faster (0.01 to 1000)\n"
           "  --store FILE          keep the port map in FILE\n"
           "  --perm-attr FILE      load FILE as the permanent attributes (1052 bytes)\n"
           "  --perm-attr-cer FILE  load FILE as permanent_attributes_cer (256 bytes)\n"
           "  --start               start the run once the window is up\n"
           "  --version             print the program version\n"
           "  --help                print this text\n"
           "--help, --version and a bad option need no display; a start does.\n";
}

bool ParseProgramOptions(const std::vector<std::string>& args, ProgramOptions& options,
                         std::string& error) {
    ProgramOptions parsed = options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (arg == "--scenario") {
            if (!value(parsed.scenarioFile))
                return false;
        } else if (arg == "--store") {
            if (!value(parsed.storeFile))
                return false;
        } else if (arg == "--perm-attr") {
            if (!value(parsed.permAttr))
                return false;
        } else if (arg == "--perm-attr-cer") {
            if (!value(parsed.permAttrCer))
                return false;
        } else if (arg == "--speed") {
            std::string text;
            if (!value(text))
                return false;
            if (!ParseSpeed(text, parsed.speed)) {
                error = "--speed wants a factor from 0.01 to 1000, not " + text;
                return false;
            }
        } else if (arg == "--start") {
            parsed.start = true;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (parsed.speed != 1.0 && parsed.scenarioFile.empty()) {
        error = "--speed works only with --scenario";
        return false;
    }
    options = std::move(parsed);
    return true;
}

StationProgram::StationProgram(ProgramOptions options) : m_options(std::move(options)) {}

StationProgram::~StationProgram() {
    // The dialog first: it ends its monitor and job threads, which use everything else.
    m_dlg.reset();
    if (m_bench) {
        m_bench->Stop();
    }
}

bool StationProgram::Create(std::string& error) {
    Clock* clock = nullptr;
    TopologyBackend* topology = nullptr;
    UsbBackend* usb = nullptr;
    HotplugSource* hotplug = nullptr;
    if (!m_options.scenarioFile.empty()) {
        sim::Scenario scenario;
        if (!sim::LoadScenarioFile(m_options.scenarioFile, scenario, error)) {
            return false;
        }
        m_benchClock = std::make_unique<sim::ScaledClock>(m_options.speed);
        m_bench = std::make_unique<sim::SimBench>(std::move(scenario), *m_benchClock);
        clock = m_benchClock.get();
        topology = &m_bench->Topology();
        usb = &m_bench->Usb();
        hotplug = &m_bench->Hotplug();
    } else {
        m_usb = std::make_unique<LibusbBackend>();
        m_topology = std::make_unique<SysfsTopology>();
        m_hotplug = MakeSystemHotplug();
        topology = m_topology.get();
        usb = m_usb.get();
        hotplug = m_hotplug.get();
    }
    if (!m_options.storeFile.empty()) {
        SetMachineStoreFile(m_options.storeFile);
    }
    // An operator who may not write the shared station's log or port map is told so
    // before anything is written (Start shows it), instead of losing records silently.
    const std::string appDir =
        m_options.appDir.empty() ? GetModuleDir() : NormalizeDir(m_options.appDir);
    m_refusal = CheckOperatorAccess(appDir + "Log", MachineStoreFile());
    if (GetPathKind(appDir + "Log") == 1) {
        std::fprintf(stderr, "provisor: %sLog is a file, not a directory: this run keeps no log\n",
                     appDir.c_str());
    }
    if (m_refusal.empty()) {
        m_store = MachineWideStore();
    }

    m_window = std::make_unique<QtDialogWindow>(MainDialogTemplate(), DialogFontFallbacks());

    StationServices services;
    services.window = m_window.get();
    services.usb = usb;
    services.topology = topology;
    services.store = m_store.get();
    services.clock = clock;
    services.hotplug = hotplug;
    services.appDir = m_options.appDir;
    services.installCrashHandler = m_options.installCrashHandler;
    services.keyFileCommand = MakeKeyFileCommand(*m_window);
    m_dlg = std::make_unique<CProvisorDlg>(services);
    return true;
}

int StationProgram::Start() {
    if (!m_refusal.empty()) {
        std::fprintf(stderr, "provisor: %s\n", m_refusal.c_str());
        m_window->MessageBox(m_refusal, "ERROR", kMbOk | kMbIconError);
        return -1;
    }
    if (!m_dlg->OnInitDialog()) {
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
        m_window->SetCheck(attr.check, kChecked);
        m_dlg->OnCommand(attr.check);
        m_dlg->LoadAttrFromPath(attr.item, attr.file);
    }
    if (m_options.start) {
        m_dlg->OnCommand(kIdcStart);
    }
    if (m_bench) {
        m_bench->Start();
    }
    return 0;
}

}  // namespace prov

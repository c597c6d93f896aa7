#pragma once
// The station program: the window built from dialog template 102, the station's logic
// (CProvisorDlg) on it, and the devices it works on: real USB, sysfs and udev, or the
// simulated bench of a scenario file.
//
// The station takes no arguments. A few options exist for demonstrations and for setting
// a station up; none of them is needed on the factory floor:
//   --scenario FILE      the simulated bench of FILE instead of real USB
//   --speed FACTOR       run the bench FACTOR times faster than real time (with --scenario)
//   --capture DIR        write a wire capture per device into DIR
//   --store FILE         the machine store file holding the port map
//   --perm-attr FILE     check box 1026 and load FILE as the permanent attributes
//   --perm-attr-cer FILE check box 1027 and load FILE as permanent_attributes_cer
//   --start              press Start once the window is up

#include <memory>
#include <string>
#include <vector>

#include "app/core/provisor_dlg.h"
#include "app/core/station_backends.h"

namespace prov {

// The window the program runs: Qt on Linux, the native window on Windows. Both are built
// from the template and the dialog font's stand-in faces.
#ifdef _WIN32
class Win32DialogWindow;
using ProgramWindow = Win32DialogWindow;
#else
class QtDialogWindow;
using ProgramWindow = QtDialogWindow;
#endif

struct ProgramOptions {
    std::string scenarioFile;
    double speed = 1.0;
    std::string captureDir;
    std::string storeFile;
    std::string permAttr;
    std::string permAttrCer;
    bool start = false;
    // Not options of the command line: the program directory (empty: the executable's)
    // and whether the crash handler is installed (tests run several stations in one
    // process).
    std::string appDir;
    bool installCrashHandler = true;

    // What the station works on, as these options name it.
    StationBackendOptions Backends() const;
};

// Reads the options above from `args` (without the program name). False with a one-line
// reason for an unknown option, a missing value or a bad number.
bool ParseProgramOptions(const std::vector<std::string>& args, ProgramOptions& options,
                         std::string& error);
// The usage text printed for --help and after a bad option.
std::string ProgramUsage();
// Exit code of a window program given options it cannot run with.
constexpr int kBadProgramOptions = 2;
// The window program's arguments (without the program name), read the same way on every
// platform: true with `options` filled when the station is to start; false with `exitCode`
// set once --help or --version has been answered on standard output, or a bad option on
// standard error with the usage. Neither answer needs a display.
bool ReadProgramArguments(const std::vector<std::string>& args, ProgramOptions& options,
                          int& exitCode);

class StationProgram {
public:
    explicit StationProgram(ProgramOptions options);
    ~StationProgram();
    StationProgram(const StationProgram&) = delete;
    StationProgram& operator=(const StationProgram&) = delete;

    // Builds the devices' backends and the window. False with a reason when the scenario
    // cannot be read or the capture directory is missing; nothing is shown then.
    bool Create(std::string& error);
    // Start-up (OnInitDialog), then the options: attribute files, Start, the bench's
    // timeline. An operator who may not write the log directory or the machine store gets
    // a box saying why and how to be let in, and start-up fails. 0 when the station is up, else the
    // exit code of a failed start-up (-1, after its box). The window is not shown here.
    int Start();

    ProgramWindow& Window() { return *m_window; }
    CProvisorDlg& Dialog() { return *m_dlg; }
    // The simulated bench, or null on real USB.
    sim::SimBench* Bench() { return m_backends.Bench(); }

private:
    ProgramOptions m_options;
    StationBackends m_backends;
    std::unique_ptr<ProgramWindow> m_window;
    std::unique_ptr<CProvisorDlg> m_dlg;
    // Why this operator may not run the station here; empty when they may.
    std::string m_refusal;
};

}  // namespace prov

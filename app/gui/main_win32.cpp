// provisor.exe: the provisioning station's window on Windows. The same program object,
// options and start-up as the Linux program; the window is the native one and the thread's
// message loop runs it.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/gui/station_program.h"
#include "platform/window/win32/win32_dialog_window.h"
#include "platform/window/win32/win32_program.h"
#include "platform/window/win32/window_device_changes.h"

namespace {

// Exit code of an error nothing else reported (a bad option has its own).
constexpr int kUnexpectedError = 1;

int Run(prov::ProgramOptions options) {
    prov::StationProgram program(std::move(options));
    std::string error;
    if (!program.Create(error)) {
        std::fprintf(stderr, "provisor: %s\n", error.c_str());
        return prov::kBadProgramOptions;
    }
    prov::Win32DialogWindow& window = program.Window();
    window.SetDeviceChangeHandler(
        [](uint32_t eventType) { prov::WindowDeviceChanges::Instance().Deliver(eventType); });
    const int code = program.Start();
    if (code != 0) {
        // Start-up failed and its box was dismissed: the process ends at once.
        return code;
    }
    window.ShowAndPaint();
    window.RunMessageLoop();
    return 0;
}

}  // namespace

int main() {
    prov::UseParentConsole();
    const std::vector<std::string> args = prov::ProgramArguments();
    prov::ProgramOptions options;
    int exitCode = 0;
    if (!prov::ReadProgramArguments(args, options, exitCode)) {
        return exitCode;
    }
    // A failure is reported by the step that meets it; anything thrown past them still
    // ends the program with a message and an exit code, not an abort.
    try {
        return Run(std::move(options));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "provisor: unexpected error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "provisor: unexpected error\n");
    }
    return kUnexpectedError;
}

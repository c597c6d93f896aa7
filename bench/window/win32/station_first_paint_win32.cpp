// The Windows station's window started as provisor.exe starts it (the same program object,
// options and start-up), ending the moment the window has painted for the first time: the
// whole process's time is the station's start to first paint, measured from outside side
// by side with bare_window_win32 (bench/window/wine_first_paint.sh).
//
//   station_first_paint_win32.exe --dir PROGRAM_DIR --scenario BENCH_FILE
// (this build has no USB backend yet: the station starts on a simulated bench, idle until
// its first plug)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/gui/station_program.h"
#include "platform/window/win32/win32_dialog_window.h"

int main(int argc, char** argv) {
    prov::ProgramOptions options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") {
            options.appDir = args[i + 1];
        } else if (args[i] == "--scenario") {
            options.scenarioFile = args[i + 1];
        }
    }
    prov::StationProgram program(options);
    std::string error;
    if (!program.Create(error) || program.Start() != 0) {
        std::fprintf(stderr, "station_first_paint: start-up failed %s\n", error.c_str());
        return 1;
    }
    // ShowAndPaint returns once WM_PAINT has been handled.
    program.Window().ShowAndPaint();
    std::_Exit(0);
}

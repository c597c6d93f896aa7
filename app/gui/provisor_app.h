#pragma once
// The application object: runs the station's one window until it closes.

#include "app/gui/station_program.h"

class CProvisorApp final {
public:
    explicit CProvisorApp(prov::ProgramOptions options) : m_options(std::move(options)) {}

    // Builds the window, runs start-up and then the window until it closes. Returns the
    // process's exit code: 0 after a normal close, -1 when start-up failed (its box has
    // been shown), 2 when the options name a scenario that cannot be read.
    // Needs a QApplication. 1 after an unexpected error, with its message on stderr.
    int InitInstance();

private:
    int Run();

    prov::ProgramOptions m_options;
};

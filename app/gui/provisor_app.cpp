#include "app/gui/provisor_app.h"

#include <QApplication>
#include <cstdio>
#include <exception>

#include "platform/window/qt/qt_dialog_window.h"

int CProvisorApp::InitInstance() {
    // A failure is reported by the step that meets it; anything thrown past them still
    // ends the program with a message and an exit code, not an abort.
    try {
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "provisor: unexpected error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "provisor: unexpected error\n");
    }
    return 1;
}

int CProvisorApp::Run() {
    prov::StationProgram program(m_options);
    std::string error;
    if (!program.Create(error)) {
        std::fprintf(stderr, "provisor: %s\n", error.c_str());
        return 2;
    }
    const int code = program.Start();
    if (code != 0) {
        // Start-up failed and its box was dismissed: the process ends at once.
        return code;
    }
    program.Window().show();
    QApplication::exec();
    return 0;
}

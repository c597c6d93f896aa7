#include "app/gui/provisor_app.h"

#include <QApplication>
#include <cstdio>

#include "platform/window/qt/qt_dialog_window.h"

int CProvisorApp::InitInstance() {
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

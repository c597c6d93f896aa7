// provisor: the provisioning station's window.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/gui/provisor_app.h"

namespace {

// Exit code of a start that cannot go on (the same as a failed start-up).
constexpr int kStartFailed = -1;

const char* EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The one line a start without a usable display prints.
void SayNoDisplay() {
    std::fprintf(stderr,
                 "provisor: no display to open the window on (DISPLAY='%s', "
                 "WAYLAND_DISPLAY='%s'); provisor-cli run works without one\n",
                 EnvOrEmpty("DISPLAY"), EnvOrEmpty("WAYLAND_DISPLAY"));
}

// While the Qt application is being created, a platform that cannot be reached ends in
// a fatal message and an abort; say it in one line and end with the start-up code.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) {
        SayNoDisplay();
        std::_Exit(kStartFailed & 0xFF);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The options come first: --help, --version and a bad option need no display.
    std::vector<std::string> args(argv + 1, argv + argc);
    prov::ProgramOptions options;
    int exitCode = 0;
    if (!prov::ReadProgramArguments(args, options, exitCode)) {
        return exitCode;
    }
    if (*EnvOrEmpty("QT_QPA_PLATFORM") == '\0' && *EnvOrEmpty("DISPLAY") == '\0' &&
        *EnvOrEmpty("WAYLAND_DISPLAY") == '\0') {
        SayNoDisplay();
        return kStartFailed;
    }

    QtMessageHandler previous = qInstallMessageHandler(StartupMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    QApplication::setApplicationName("provisor");
    return CProvisorApp(std::move(options)).InitInstance();
}

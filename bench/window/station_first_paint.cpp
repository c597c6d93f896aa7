// The station's window started as the provisor program starts it (the same program
// object, options and start-up), ending the moment the window has painted for the first
// time: the whole process's time is the station's start to first paint, measured from
// outside side by side with bench_window_bare (see bench/compare.sh).
//
//   bench_window_station --dir PROGRAM_DIR --store STORE_FILE
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/gui/station_program.h"
#include "platform/window/qt/qt_dialog_window.h"

namespace {

class FirstPaintExit final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            QTimer::singleShot(0, [] { std::_Exit(0); });
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    prov::ProgramOptions options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir") {
            options.appDir = args[i + 1];
        } else if (args[i] == "--store") {
            options.storeFile = args[i + 1];
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("provisor");
    prov::StationProgram program(options);
    std::string error;
    if (!program.Create(error)) {
        std::fprintf(stderr, "bench_window_station: %s\n", error.c_str());
        return 2;
    }
    if (program.Start() != 0) {
        std::fprintf(stderr, "bench_window_station: start-up failed\n");
        return 1;
    }
    FirstPaintExit exit;
    program.Window().installEventFilter(&exit);
    program.Window().show();
    return QApplication::exec();
}

// The anchor of the window's start-up time: a minimal Qt Widgets program with one window.
// It ends the moment its window has painted for the first time, so the whole process's
// time is its start to first paint (measured from outside, see bench/compare.sh).
//
//   bench_window_bare [--label [FACE]]
//
// --label puts one line of text on it: the same window plus what any window with text
// pays at start (the font database and one font), a second anchor for the station. FACE
// sets the label's font family, so the station's own dialog face can be priced alone.
#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace {

// Ends the process once the watched window's first paint has been handled.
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
    QApplication app(argc, argv);
    QWidget window;
    window.resize(640, 480);
    window.setWindowTitle(QStringLiteral("bare"));
    if (argc > 1 && std::strcmp(argv[1], "--label") == 0) {
        auto* label = new QLabel(QStringLiteral("Port 1-1.1: waiting for a device"), &window);
        if (argc > 2) {
            QFont font(QString::fromUtf8(argv[2]));
            font.setPointSize(9);
            label->setFont(font);
        }
        label->move(10, 10);
    }
    FirstPaintExit exit;
    window.installEventFilter(&exit);
    window.show();
    return QApplication::exec();
}

// The anchor of the window's start-up time: a minimal Qt Widgets program with one window.
// It ends the moment its window has painted for the first time, so the whole process's
// time is its start to first paint (measured from outside, see bench/compare.sh).
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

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
    FirstPaintExit exit;
    window.installEventFilter(&exit);
    window.show();
    return QApplication::exec();
}

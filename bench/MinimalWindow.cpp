// The smallest Qt Widgets program: one window. With QUILLET_EXIT_WHEN_SHOWN set it ends as soon
// as the window has been exposed and painted, as quillet does, so both starts can be timed. With
// QUILLET_MINIMAL_TEXT set the window also draws one line of Chinese text: what any window that
// shows text pays for its fonts, which the empty window never loads.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

namespace {

class TExitWhenExposed : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
            QTimer::singleShot(0, [] { std::_Exit(0); }); // after the expose has painted
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(800, 600);
    window.setWindowTitle(QStringLiteral("minimal"));
    if (qEnvironmentVariableIsSet("QUILLET_MINIMAL_TEXT"))
        (new QLabel(QStringLiteral("您还未登录"), &window))->move(20, 20);
    TExitWhenExposed exitWhenExposed;
    if (qEnvironmentVariableIsSet("QUILLET_EXIT_WHEN_SHOWN")) {
        window.winId(); // makes the window handle to watch
        window.windowHandle()->installEventFilter(&exitWhenExposed);
    }
    window.show();
    return app.exec();
}

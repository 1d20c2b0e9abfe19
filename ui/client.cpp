// quillet: the desktop client.
#include "core/Global.h"
#include "net/Cache_.h"
#include "platform/Folders.h"
#include "platform/MessagePump.h"
#include "plugins/PluginMgr.h"
#include "service/User_Intf.h"
#include "ui/Application.h"
#include "ui/Main.h"
#include "views/ViewerClasses.h"
#include "widgets/Browser.h"
#include "widgets/MainHelper.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace {

using namespace quillet;

// With QUILLET_EXIT_WHEN_SHOWN set the program ends as soon as the main window has been exposed
// and painted: the start-up benchmark times that.
class TExitWhenExposed : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
            QTimer::singleShot(0, [] { std::_Exit(0); }); // after the expose has painted
        return false;
    }
};

int Run(int argc, char** argv) {
    // Installed, the client runs among its XDG folders; from a run folder, where it was started.
    EnterFolderLayout(DecideFolderLayout(ProgramFolder(), ProcessEnvironment()));
    Cache();
    LoadConfig();
    BuildUserURLs();
    RegisterViewerClasses();
    PluginManager = std::make_unique<TPluginManager>();

    // Only the attributes the sign-in browser needs before the application object; the engine
    // itself starts when the sign-in dialog first opens.
    PrepareBrowserEngine();
    TQuilletApplication app(argc, argv);
    QApplication::setApplicationName(
        QString::fromUtf8(AppTitle.data(), qsizetype(AppTitle.size())));
    // Every request waits through the event loop, so the window paints and answers meanwhile.
    TQtMessagePump pump;
    SetMessagePump(&pump);
    int rc = 0;
    {
        TMainForm form;
        TExitWhenExposed exitWhenExposed;
        if (qEnvironmentVariableIsSet("QUILLET_EXIT_WHEN_SHOWN")) {
            form.winId(); // makes the window handle to watch
            form.windowHandle()->installEventFilter(&exitWhenExposed);
        }
        form.show();
        rc = app.exec();
    }
    SetMessagePump(nullptr);

    PluginManager.reset(); // unloads every plug-in
    UnregisterViewerClasses();
    SaveConfig();
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "quillet: " << e.what() << "\n";
        return 1;
    }
}

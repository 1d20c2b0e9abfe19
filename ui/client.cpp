#include "ui/client.h"

#include "core/Global.h"
#include "net/Cache_.h"
#include "platform/Folders.h"
#include "platform/MessagePump.h"
#include "plugins/PluginMgr.h"
#include "service/User_Intf.h"
#include "ui/Application.h"
#include "ui/DesktopPresence.h"
#include "ui/Main.h"
#include "ui/NotifyPage.h"
#include "views/ViewerClasses.h"
#include "widgets/Browser.h"
#include "widgets/InstanceChannel.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <cstdlib>
#include <filesystem>

namespace quillet {

namespace {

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

} // namespace

bool LoadQtTranslations() {
    // Owned by the application: it stays for the application's life.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

int Run(int argc, char** argv, const std::function<void(TMainForm&)>& shown) {
    // Installed, the client runs among its XDG folders; from a run folder, where it was started.
    EnterFolderLayout(DecideFolderLayout(ProgramFolder(), ProcessEnvironment()));
    // One client per set of files: a later start raises the running one's window and ends.
    TInstanceChannel instance(InstanceChannelBase(std::filesystem::current_path()));
    if (!instance.Claim()) {
        if (!instance.HandOver())
            throw Exception("Quillet 已在运行，但没有应答。");
        return 0;
    }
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
    // The window speaks Chinese; so do the buttons and dialogs Qt draws for it.
    LoadQtTranslations();
    // Every request waits through the event loop, so the window paints and answers meanwhile.
    TQtMessagePump pump;
    SetMessagePump(&pump);
    int rc = 0;
    instance.Listen();
    {
        TMainForm form;
        const auto presence =
            MakeDesktopPresence({&form, form.tabNotify, form.NotifyPage().NotifyViewer,
                                 [&form] { form.nbitemNotifyClick(); }});
        QObject::connect(&form, &TMainForm::NotificationsArrived, presence.get(),
                         &TDesktopPresence::NotificationsArrived);
        QObject::connect(&instance, &TInstanceChannel::RaiseAsked, presence.get(),
                         &TDesktopPresence::Raise);
        TExitWhenExposed exitWhenExposed;
        if (qEnvironmentVariableIsSet("QUILLET_EXIT_WHEN_SHOWN")) {
            form.winId(); // makes the window handle to watch
            form.windowHandle()->installEventFilter(&exitWhenExposed);
        }
        form.show();
        if (shown)
            shown(form);
        rc = app.exec();
    }
    SetMessagePump(nullptr);

    PluginManager.reset(); // unloads every plug-in
    UnregisterViewerClasses();
    SaveConfig();
    return rc;
}

} // namespace quillet

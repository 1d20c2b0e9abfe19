#include "ui/client.h"

#include "core/Global.h"
#include "net/Cache_.h"
#include "platform/Folders.h"
#include "platform/IniFile.h"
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
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <vector>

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

// The translators installed by LoadTranslations, owned by the application.
std::vector<QPointer<QTranslator>> InstalledTranslators;

bool InstallTranslator(const QString& file, const QString& folder) {
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(file, folder) || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    InstalledTranslators.emplace_back(translator);
    return true;
}

} // namespace

TUiLanguage ConfiguredLanguage() {
    const TUiLanguage language = DecideLanguage(IniFile->ReadString("UI", "Language", "zh"),
                                                QLocale::system().name().toStdString());
    SetShownTimeZone(DecideTimeZone(IniFile->ReadString("UI", "TimeZone", ""), language));
    return language;
}

bool LoadTranslations(TUiLanguage language) {
    const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (language == TUiLanguage::Chinese)
        return InstallTranslator(QStringLiteral("qtbase_zh_CN"), qtFolder);
    // Qt's English texts are its sources: qtbase_en only adds the plural forms.
    InstallTranslator(QStringLiteral("qtbase_en"), qtFolder);
    return InstallTranslator(QStringLiteral("quillet_en"), QStringLiteral(":/i18n"));
}

void RemoveTranslations() {
    for (const QPointer<QTranslator>& translator : InstalledTranslators) {
        if (!translator)
            continue;
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    InstalledTranslators.clear();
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
    // The window speaks Chinese unless Main.INI asks for English; so do the buttons and dialogs
    // Qt draws for it.
    LoadTranslations(ConfiguredLanguage());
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
    RemoveTranslations();

    PluginManager.reset(); // unloads every plug-in
    UnregisterViewerClasses();
    SaveConfig();
    return rc;
}

} // namespace quillet

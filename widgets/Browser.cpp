#include "widgets/Browser.h"

#include "core/Global.h"
#include "platform/MessagePump.h"
#include "widgets/BrowserEngine.h"
#include "widgets/IECache.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <dlfcn.h>
#include <filesystem>
#include <utility>

namespace quillet {

namespace {

// A page that does not answer a script within this time counts as having no document.
constexpr int ScriptTimeoutMs = 10000;

TBrowserFactory& Factory() {
    static TBrowserFactory factory;
    return factory;
}

std::string ToUtf8(const QString& text) {
    return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<std::size_t>(text.size())));
}

std::optional<QString> ScriptText(const std::optional<QVariant>& value) {
    if (!value || value->isNull() || value->typeId() != QMetaType::QString)
        return std::nullopt;
    return value->toString();
}

QString& ModuleFile() {
    static QString file;
    return file;
}

// Beside the program (a build or run folder), else in ../lib/quillet/ (an installed program);
// when neither holds it, the reason names the place beside the program.
QString DefaultModuleFile() {
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    const std::filesystem::path beside = folder / BrowserModuleName;
    const std::filesystem::path installed =
        folder.parent_path() / "lib" / "quillet" / BrowserModuleName;
    const bool useInstalled =
        !std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error);
    return QString::fromStdString((useInstalled ? installed : beside).string());
}

} // namespace

void SetBrowserModuleFile(const QString& file) {
    ModuleFile() = file;
}

const TBrowserEngine* LoadBrowserEngine(QString* error) {
    // Loaded once and kept: the engine cannot be unloaded from a running program.
    static const TBrowserEngine* engine = nullptr;
    if (engine)
        return engine;
    const QString file = ModuleFile().isEmpty() ? DefaultModuleFile() : ModuleFile();
    const auto fail = [&](const QString& reason) -> const TBrowserEngine* {
        if (error)
            *error = QStringLiteral("无法加载登录浏览器：%1\r\n%2").arg(file, reason);
        return nullptr;
    };
    void* handle = dlopen(file.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return fail(QString::fromLocal8Bit(dlerror()));
    const auto entry = reinterpret_cast<TBrowserEngineEntry>(dlsym(handle, BrowserEngineEntry));
    const TBrowserEngine* found = entry ? entry() : nullptr;
    if (!found || found->Version != BrowserEngineVersion) {
        dlclose(handle);
        return fail(QStringLiteral("not a browser module of this version"));
    }
    engine = found;
    return engine;
}

std::optional<QString> BrowserUnavailable() {
    QString error;
    if (Factory() || LoadBrowserEngine(&error))
        return std::nullopt;
    return error;
}

void TEventWait::Finish() {
    m_done = true;
    if (TMessagePump* pump = CurrentMessagePump())
        pump->Wake();
    if (m_loop)
        m_loop->quit();
}

bool WaitForEvent(TEventWait& wait, int timeoutMs) {
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        timedOut = true;
        if (TMessagePump* pump = CurrentMessagePump())
            pump->Wake();
        if (wait.m_loop)
            wait.m_loop->quit();
    });
    timer.start(timeoutMs);
    if (TMessagePump* pump = CurrentMessagePump()) {
        pump->Run([&] { return wait.m_done || timedOut; });
        return wait.m_done;
    }
    QEventLoop loop;
    wait.m_loop = &loop;
    while (!wait.m_done && !timedOut)
        loop.exec();
    wait.m_loop = nullptr;
    return wait.m_done;
}

TWebBrowser::TWebBrowser(QWidget* parent)
    : TCustomBrowser(parent), m_view(BrowserProfile().CreateView([this](const QUrl&) {
          // The profile has recorded the page as visited.
          emit DownloadComplete();
      })) {
    // The page lives on the shared sign-in profile, so cookies survive from one dialog to the
    // next, as a system browser's would, and the cache purge can reach them.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view->Widget());
    setFocusProxy(m_view->Widget());
}

TWebBrowser::~TWebBrowser() {
    // The view goes first: a load ending while it goes reports to a browser still whole.
    delete m_view->Widget();
}

void TWebBrowser::Navigate(const QString& url) {
    m_view->Navigate(QUrl(url));
}

QString TWebBrowser::LocationURL() const {
    return m_view->Url().toString();
}

std::optional<QString> TWebBrowser::BodyInnerText() {
    return ScriptText(RunScript("document.body ? document.body.innerText : null"));
}

std::optional<QString> TWebBrowser::BodyOuterHTML() {
    return ScriptText(RunScript("document.body ? document.body.outerHTML : null"));
}

std::optional<QVariant> TWebBrowser::RunScript(const QString& script) {
    // The answer may come after this browser is gone: it writes only to shared state.
    auto wait = std::make_shared<TEventWait>();
    auto value = std::make_shared<QVariant>();
    m_view->RunScript(script, [wait, value](const QVariant& result) {
        *value = result;
        wait->Finish();
    });
    if (!WaitForEvent(*wait, ScriptTimeoutMs))
        return std::nullopt;
    return *value;
}

TBrowserFactory SetBrowserFactory(TBrowserFactory factory) {
    return std::exchange(Factory(), std::move(factory));
}

std::unique_ptr<TCustomBrowser> CreateBrowser(QWidget* parent) {
    if (Factory())
        return Factory()(parent);
    return std::make_unique<TWebBrowser>(parent);
}

std::string BrowserBodyText(TCustomBrowser& browser) {
    const std::optional<QString> text = browser.BodyInnerText();
    if (!text)
        throw Exception("The browser shows no HTML document");
    return ToUtf8(*text);
}

std::string BrowserBodyHTML(TCustomBrowser& browser) {
    const std::optional<QString> html = browser.BodyOuterHTML();
    if (!html)
        throw Exception("The browser shows no HTML document");
    return ToUtf8(*html);
}

void PrepareBrowserEngine() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace quillet

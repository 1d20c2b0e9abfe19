#include "widgets/Browser.h"

#include "core/Global.h"
#include "platform/MessagePump.h"
#include "widgets/IECache.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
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

} // namespace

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

TWebBrowser::TWebBrowser(QWidget* parent) : TCustomBrowser(parent), m_view(new QWebEngineView) {
    // The page lives on the shared sign-in profile, so cookies survive from one dialog to the
    // next, as a system browser's would, and the cache purge can reach them.
    m_view->setPage(new QWebEnginePage(&BrowserProfile(), m_view));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    setFocusProxy(m_view);
    // Pages asking for a new window get none: the engine opens one only for a view that
    // offers it.
    connect(m_view->page(), &QWebEnginePage::loadingChanged, this, &TWebBrowser::OnLoadingChanged);
}

void TWebBrowser::Navigate(const QString& url) {
    m_view->setUrl(QUrl(url));
}

void TWebBrowser::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
    // Every end of a load counts, successful or not.
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
        OnLoadFinished(info.url());
}

QString TWebBrowser::LocationURL() const {
    return m_view->url().toString();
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
    m_view->page()->runJavaScript(script, [wait, value](const QVariant& result) {
        *value = result;
        wait->Finish();
    });
    if (!WaitForEvent(*wait, ScriptTimeoutMs))
        return std::nullopt;
    return *value;
}

void TWebBrowser::OnLoadFinished(const QUrl& url) {
    RecordBrowserPage(url);
    emit DownloadComplete();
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

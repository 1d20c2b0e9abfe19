#include "widgets/Browser.h"

#include "core/Global.h"
#include "platform/MessagePump.h"
#include "widgets/BrowserEngine.h"
#include "widgets/IECache.h"

#include <QCoreApplication>
#include <QTimer>
#include <QVBoxLayout>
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

std::optional<QString> BrowserUnavailable() {
    QString error;
    if (Factory() || LoadBrowserEngine(&error))
        return std::nullopt;
    return error;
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

#pragma once

#include "widgets/BrowserModule.h"

#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QUrl;

namespace quillet {

class TEngineView;

// What the sign-in dialog needs of an embedded browser. The dialog drives it through this
// interface only, so tests put a fake browser behind it.
class TCustomBrowser : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    virtual void Navigate(const QString& url) = 0;
    // The address of the page shown now.
    virtual QString LocationURL() const = 0;
    // The shown document's body: its inner text and its outer HTML; nullopt when no HTML
    // document with a body is loaded. Both wait for the page to answer, and other handlers
    // run meanwhile: the browser (and whoever asked) may be gone when they return.
    virtual std::optional<QString> BodyInnerText() = 0;
    virtual std::optional<QString> BodyOuterHTML() = 0;

signals:
    // A page has finished loading, successfully or not.
    void DownloadComplete();
};

// The real browser over QtWebEngine, on the shared sign-in profile: a view of the browser
// module, loaded now if it is not yet; an Exception when it cannot be.
class TWebBrowser : public TCustomBrowser {
    Q_OBJECT
public:
    explicit TWebBrowser(QWidget* parent = nullptr);
    ~TWebBrowser() override;

    void Navigate(const QString& url) override;
    QString LocationURL() const override;
    std::optional<QString> BodyInnerText() override;
    std::optional<QString> BodyOuterHTML() override;

    // Runs Script in the page and waits for its value; nullopt when the page went away or did
    // not answer in time.
    std::optional<QVariant> RunScript(const QString& script);

private:
    TEngineView* m_view;
};

// Why the sign-in dialog can get no browser (neither a factory nor the module); nullopt when
// it can.
std::optional<QString> BrowserUnavailable();

// Creates the dialog's browser; tests install a factory of fakes. An empty factory restores
// the real browser. Returns the previous factory.
using TBrowserFactory = std::function<std::unique_ptr<TCustomBrowser>(QWidget* parent)>;
TBrowserFactory SetBrowserFactory(TBrowserFactory factory);
std::unique_ptr<TCustomBrowser> CreateBrowser(QWidget* parent);

// The body's inner text and outer HTML as UTF-8; an Exception when no HTML document is shown.
std::string BrowserBodyText(TCustomBrowser& browser);
std::string BrowserBodyHTML(TCustomBrowser& browser);

// Call before the QApplication is created in a program that may show the browser: the engine
// shares OpenGL contexts with the widgets. The engine itself starts only with the first page.
void PrepareBrowserEngine();

} // namespace quillet

#pragma once

#include "core/Global.h"
#include "platform/MessagePump.h"
#include "widgets/Browser.h"
#include "widgets/IECache.h"

#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace quillet::test {

// The engine shares OpenGL contexts with the widgets, which must be said before the
// application object exists; as root its sandbox cannot start.
inline const bool BrowserEnginePrepared = [] {
    PrepareBrowserEngine();
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return true;
}();

// What happened, in order, across the fake browser and the fake cache.
inline std::vector<std::string>& EventLog() {
    static std::vector<std::string> log;
    return log;
}

// A browser that shows what the test loads. Reading the body waits through the event loop as
// the real one does, so handlers (a close, a timer) run during the read.
class FakeBrowser : public TCustomBrowser {
public:
    using TCustomBrowser::TCustomBrowser;

    void Navigate(const QString& url) override {
        Navigations.push_back(url);
        EventLog().push_back("navigate " + url.toStdString());
    }
    QString LocationURL() const override { return m_location; }
    std::optional<QString> BodyInnerText() override { return Answer(m_text); }
    std::optional<QString> BodyOuterHTML() override { return Answer(m_html); }

    // Shows a finished page: its address, body text and body HTML (nullopt: no document).
    void Load(const QString& url, std::optional<QString> text,
              std::optional<QString> html = std::nullopt) {
        m_location = url;
        m_text = std::move(text);
        m_html = std::move(html);
        emit DownloadComplete();
    }

    std::vector<QString> Navigations;
    int Reads = 0;

private:
    std::optional<QString> Answer(std::optional<QString> value) {
        ++Reads;
        // Only a copy is used after the wait: this browser may be gone by then.
        auto wait = std::make_shared<TEventWait>();
        QTimer::singleShot(0, [wait] { wait->Finish(); });
        WaitForEvent(*wait, 5000);
        return value;
    }

    QString m_location;
    std::optional<QString> m_text;
    std::optional<QString> m_html;
};

// The last fake browser the factory made.
inline FakeBrowser*& LastFakeBrowser() {
    static FakeBrowser* browser = nullptr;
    return browser;
}

inline TBrowserFactory FakeBrowserFactory() {
    return [](QWidget* parent) {
        auto browser = std::make_unique<FakeBrowser>(parent);
        LastFakeBrowser() = browser.get();
        return std::unique_ptr<TCustomBrowser>(std::move(browser));
    };
}

// A browser cache with given entries that records deletions.
class FakeCacheStore : public TBrowserCacheStore {
public:
    std::vector<TEntryInfo> Entries() override { return Contents; }
    bool Delete(const std::string& address) override {
        const auto before = Contents.size();
        std::erase_if(Contents, [&](const TEntryInfo& e) { return e.SourceUrlName == address; });
        if (Contents.size() == before)
            return false;
        Deleted.push_back(address);
        EventLog().push_back("delete " + address);
        return true;
    }

    std::vector<TEntryInfo> Contents;
    std::vector<std::string> Deleted;
};

} // namespace quillet::test

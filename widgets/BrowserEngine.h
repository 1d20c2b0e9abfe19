#pragma once

#include "widgets/IECache.h"

#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace quillet {

// What passes between the program and libquillet_browser.so, the module that holds everything
// built on QtWebEngine: the program loads it with dlopen when the first sign-in browser or cache
// purge needs it, so the engine's libraries stay out of start-up. Only these abstract classes
// cross; neither side calls a function of the other by name.

// A page view of the engine. Its widget belongs to whoever lays it out (its Qt parent).
class TEngineView {
public:
    virtual QWidget* Widget() = 0;
    virtual void Navigate(const QUrl& url) = 0;
    virtual QUrl Url() const = 0;
    // Runs Script in the page; Answer gets its value later, or never when the page goes first.
    virtual void RunScript(const QString& script, std::function<void(const QVariant&)> answer) = 0;

protected:
    ~TEngineView() = default;
};

// The sign-in profile: cookies and visited links that survive from one dialog to the next.
class TEngineProfile {
public:
    virtual ~TEngineProfile() = default;
    // A view on this profile; LoadFinished gets the address at every end of a load, successful
    // or not, once the page is recorded as visited.
    virtual TEngineView* CreateView(std::function<void(const QUrl&)> loadFinished) = 0;
    virtual std::vector<TEntryInfo> Entries() = 0;
    // Deletes a "Visited:" entry; false when there is none.
    virtual bool DeleteVisited(const std::string& address) = 0;
    // Starts deleting the cookies of a "Cookie:" address; false when there is none. Confirmed is
    // called once the engine has removed them all (before the profile's first page it may
    // never be).
    virtual bool DeleteCookies(const std::string& address, std::function<void()> confirmed) = 0;
};

// What the module's one entry point returns.
struct TBrowserEngine {
    int Version;
    // Creates the profile (and starts the engine); StorageFolder empty: the engine's own folder.
    TEngineProfile* (*OpenProfile)(const QString& storageFolder);
};

inline constexpr int BrowserEngineVersion = 1;
inline constexpr const char* BrowserEngineEntry = "quillet_browser_engine";
inline constexpr const char* BrowserModuleName = "libquillet_browser.so";
using TBrowserEngineEntry = const TBrowserEngine* (*)();

} // namespace quillet

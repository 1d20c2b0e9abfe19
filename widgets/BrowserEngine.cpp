// libquillet_browser.so: the sign-in browser and its profile over QtWebEngine.
#include "widgets/BrowserEngine.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QSaveFile>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <algorithm>
#include <map>
#include <set>
#include <sqlite3.h>
#include <tuple>
#include <utility>

namespace quillet {

namespace {

// Seconds between 1601-01-01 (the engine's cookie clock) and 1970-01-01.
constexpr qint64 CookieEpochOffset = 11644473600LL;

// A cookie is one per domain, path and name.
using TCookieKey = std::tuple<std::string, std::string, std::string>;

TCookieKey KeyOf(const QNetworkCookie& cookie) {
    return {cookie.domain().toStdString(), cookie.path().toStdString(),
            cookie.name().toStdString()};
}

std::string CookieAddress(const QNetworkCookie& cookie) {
    return std::string(CookiePrefix) + (cookie.domain() + cookie.path()).toStdString();
}

// The persistent cookies the profile will load, read from its own database: the engine's
// cookie store reports only cookies set while the program runs.
std::vector<QNetworkCookie> ReadCookieDatabase(const QString& fileName) {
    std::vector<QNetworkCookie> cookies;
    if (!QFile::exists(fileName))
        return cookies;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(fileName.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return cookies;
    }
    sqlite3_stmt* statement = nullptr;
    const char* sql = "SELECT host_key, path, name, is_secure FROM cookies "
                      "WHERE is_persistent <> 0 AND expires_utc > ?";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        const qint64 now = QDateTime::currentSecsSinceEpoch() + CookieEpochOffset;
        sqlite3_bind_int64(statement, 1, now * 1000000);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto text = [&](int column) {
                return QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
            };
            QNetworkCookie cookie(text(2).toUtf8());
            cookie.setDomain(text(0));
            cookie.setPath(text(1));
            cookie.setSecure(sqlite3_column_int(statement, 3) != 0);
            cookies.push_back(cookie);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return cookies;
}

class TWebEngineView : public QWebEngineView, public TEngineView {
public:
    TWebEngineView(QWebEngineProfile& profile, std::function<void(const QUrl&)> loadFinished) {
        setPage(new QWebEnginePage(&profile, this));
        // Pages asking for a new window get none: the engine opens one only for a view that
        // offers it.
        connect(page(), &QWebEnginePage::loadingChanged, this,
                [loadFinished = std::move(loadFinished)](const QWebEngineLoadingInfo& info) {
                    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                        loadFinished(info.url());
                });
    }

    QWidget* Widget() override { return this; }
    void Navigate(const QUrl& url) override { setUrl(url); }
    QUrl Url() const override { return url(); }
    void RunScript(const QString& script, std::function<void(const QVariant&)> answer) override {
        page()->runJavaScript(script, std::move(answer));
    }
};

// This module links nothing of ours, so the folder is made private here: 0700 for the folder and
// each one made above it, whatever the umask.
void MakeProfileFolder(const QString& folder) {
    const QString absolute = QDir(folder).absolutePath();
    QString made;
    for (const QString& part : absolute.split(u'/', Qt::SkipEmptyParts)) {
        made += u'/' + part;
        if (!QDir(made).exists() && QDir().mkdir(made))
            QFile::setPermissions(made, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
    }
    QFile::setPermissions(absolute,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The engine writes some files of its own (its visited links) readable by all: whatever the
// profile holds is taken back to its user alone.
void MakeProfileFilesPrivate(const QString& folder) {
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.isSymLink())
            continue;
        QFile::setPermissions(entry.filePath(), entry.permissions() & (QFileDevice::ReadOwner |
                                                                       QFileDevice::WriteOwner |
                                                                       QFileDevice::ExeOwner));
    }
}

// The sign-in profile and what it holds: its cookies (tracked from its database and the
// store's signals) and the pages it has loaded, its visited links, which the engine does not
// list, so their addresses are kept in a file beside the profile. Its HTTP cache lives in
// memory only and ends with the program: the engine (6.4) clears a cache only as a whole, and a
// page loading meanwhile never finishes (with no cache at all no page loads).
class TWebEngineProfile : public TEngineProfile {
public:
    explicit TWebEngineProfile(const QString& folder);
    ~TWebEngineProfile() override {
        const QString folder = m_profile->persistentStoragePath();
        delete m_profile;
        MakeProfileFilesPrivate(folder);
    }

    TEngineView* CreateView(std::function<void(const QUrl&)> loadFinished) override;
    std::vector<TEntryInfo> Entries() override;
    bool DeleteVisited(const std::string& address) override;
    bool DeleteCookies(const std::string& address, std::function<void()> confirmed) override;

private:
    void RecordPage(const QUrl& url);
    void OnCookieRemoved(const QNetworkCookie& cookie);
    void LoadAddresses();
    void SaveAddresses();

    QWebEngineProfile* m_profile;
    std::map<TCookieKey, QNetworkCookie> m_cookies;
    // The cookies of the latest deletion the engine has not confirmed yet.
    std::set<TCookieKey> m_removing;
    std::function<void()> m_confirmed;
    std::set<std::string> m_visited;
};

TWebEngineProfile::TWebEngineProfile(const QString& folder)
    : m_profile(new QWebEngineProfile(QStringLiteral("Quillet"))) {
    if (!folder.isEmpty()) {
        MakeProfileFolder(folder);
        m_profile->setPersistentStoragePath(folder);
        m_profile->setCachePath(folder + "/Cache");
    }
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    for (const QNetworkCookie& cookie :
         ReadCookieDatabase(m_profile->persistentStoragePath() + "/Cookies"))
        m_cookies[KeyOf(cookie)] = cookie;
    QWebEngineCookieStore* store = m_profile->cookieStore();
    QObject::connect(store, &QWebEngineCookieStore::cookieAdded, store,
                     [this](const QNetworkCookie& cookie) { m_cookies[KeyOf(cookie)] = cookie; });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, store,
                     [this](const QNetworkCookie& cookie) { OnCookieRemoved(cookie); });
    LoadAddresses();
    MakeProfileFilesPrivate(m_profile->persistentStoragePath());
}

TEngineView* TWebEngineProfile::CreateView(std::function<void(const QUrl&)> loadFinished) {
    return new TWebEngineView(*m_profile,
                              [this, loadFinished = std::move(loadFinished)](const QUrl& url) {
                                  RecordPage(url);
                                  loadFinished(url);
                              });
}

void TWebEngineProfile::OnCookieRemoved(const QNetworkCookie& cookie) {
    const TCookieKey key = KeyOf(cookie);
    m_cookies.erase(key);
    if (m_removing.erase(key) && m_removing.empty() && m_confirmed)
        std::exchange(m_confirmed, nullptr)();
}

void TWebEngineProfile::RecordPage(const QUrl& url) {
    const std::string address = url.toString().toStdString();
    if (address.empty() || url.scheme() == "data" || url.scheme() == "about")
        return;
    if (m_visited.insert(address).second)
        SaveAddresses();
}

std::vector<TEntryInfo> TWebEngineProfile::Entries() {
    std::vector<TEntryInfo> entries;
    for (const auto& [key, cookie] : m_cookies)
        entries.push_back({CookieAddress(cookie), FilterOptionFlags[COOKIE_ENTRY]});
    for (const std::string& url : m_visited)
        entries.push_back({std::string(VisitedPrefix) + url, FilterOptionFlags[URLHISTORY_ENTRY]});
    // Several cookies of one domain and path share one address.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const TEntryInfo& a, const TEntryInfo& b) {
                                  return a.SourceUrlName == b.SourceUrlName;
                              }),
                  entries.end());
    return entries;
}

bool TWebEngineProfile::DeleteVisited(const std::string& address) {
    if (!address.starts_with(VisitedPrefix))
        return false;
    const std::string url = address.substr(VisitedPrefix.size());
    if (!m_visited.erase(url))
        return false;
    m_profile->clearVisitedLinks({QUrl(QString::fromStdString(url))});
    SaveAddresses();
    return true;
}

bool TWebEngineProfile::DeleteCookies(const std::string& address, std::function<void()> confirmed) {
    std::vector<QNetworkCookie> doomed;
    for (const auto& [key, cookie] : m_cookies)
        if (CookieAddress(cookie) == address)
            doomed.push_back(cookie);
    if (doomed.empty())
        return false;
    // An earlier deletion still unconfirmed is no longer reported: its caller's wait runs out.
    m_removing.clear();
    m_confirmed = std::move(confirmed);
    for (const QNetworkCookie& cookie : doomed) {
        m_removing.insert(KeyOf(cookie));
        m_cookies.erase(KeyOf(cookie));
        m_profile->cookieStore()->deleteCookie(cookie);
    }
    return true;
}

void TWebEngineProfile::LoadAddresses() {
    QFile file(m_profile->persistentStoragePath() + "/Visited");
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const std::string line = file.readLine().trimmed().toStdString();
        if (!line.empty())
            m_visited.insert(line);
    }
}

void TWebEngineProfile::SaveAddresses() {
    MakeProfileFolder(m_profile->persistentStoragePath());
    QSaveFile file(m_profile->persistentStoragePath() + "/Visited");
    if (!file.open(QIODevice::WriteOnly))
        return;
    for (const std::string& url : m_visited)
        file.write((url + "\n").c_str());
    // The addresses visited while signing in are the user's business alone.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.commit();
    MakeProfileFilesPrivate(m_profile->persistentStoragePath());
}

TEngineProfile* OpenProfile(const QString& storageFolder) {
    return new TWebEngineProfile(storageFolder);
}

constexpr TBrowserEngine Engine = {BrowserEngineVersion, &OpenProfile};

} // namespace

} // namespace quillet

extern "C" __attribute__((visibility("default"))) const quillet::TBrowserEngine*
quillet_browser_engine() {
    return &quillet::Engine;
}

#include "widgets/IECache.h"

#include "widgets/Browser.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QSaveFile>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <algorithm>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <tuple>
#include <utility>

namespace quillet {

namespace {

// How long a cookie deletion may take to be confirmed by the engine.
constexpr int CookieRemovalTimeoutMs = 3000;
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

// The sign-in profile and what it holds: its cookies (tracked from its database and the
// store's signals) and the pages it has loaded, its visited links, which the engine does not
// list, so their addresses are kept in a file beside the profile. Its HTTP cache lives in
// memory only and ends with the program: the engine (6.4) clears a cache only as a whole, and a
// page loading meanwhile never finishes (with no cache at all no page loads).
class TProfileCacheStore : public TBrowserCacheStore {
public:
    explicit TProfileCacheStore(const QString& folder);
    ~TProfileCacheStore() override { delete m_profile; }

    QWebEngineProfile& Profile() { return *m_profile; }
    void RecordPage(const QUrl& url);

    std::vector<TEntryInfo> Entries() override;
    bool Delete(const std::string& address) override;

private:
    void OnCookieAdded(const QNetworkCookie& cookie);
    void OnCookieRemoved(const QNetworkCookie& cookie);
    bool DeleteCookies(const std::string& address);
    void LoadAddresses();
    void SaveAddresses();

    QWebEngineProfile* m_profile;
    std::map<TCookieKey, QNetworkCookie> m_cookies;
    std::set<TCookieKey> m_removing;
    std::shared_ptr<TEventWait> m_removal;
    std::set<std::string> m_visited;
};

TProfileCacheStore::TProfileCacheStore(const QString& folder)
    : m_profile(new QWebEngineProfile(QStringLiteral("Quillet"))) {
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        m_profile->setPersistentStoragePath(folder);
        m_profile->setCachePath(folder + "/Cache");
    }
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    for (const QNetworkCookie& cookie :
         ReadCookieDatabase(m_profile->persistentStoragePath() + "/Cookies"))
        m_cookies[KeyOf(cookie)] = cookie;
    QWebEngineCookieStore* store = m_profile->cookieStore();
    QObject::connect(store, &QWebEngineCookieStore::cookieAdded, store,
                     [this](const QNetworkCookie& cookie) { OnCookieAdded(cookie); });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, store,
                     [this](const QNetworkCookie& cookie) { OnCookieRemoved(cookie); });
    LoadAddresses();
}

void TProfileCacheStore::OnCookieAdded(const QNetworkCookie& cookie) {
    m_cookies[KeyOf(cookie)] = cookie;
}

void TProfileCacheStore::OnCookieRemoved(const QNetworkCookie& cookie) {
    const TCookieKey key = KeyOf(cookie);
    m_cookies.erase(key);
    if (m_removing.erase(key) && m_removing.empty() && m_removal)
        m_removal->Finish();
}

void TProfileCacheStore::RecordPage(const QUrl& url) {
    const std::string address = url.toString().toStdString();
    if (address.empty() || url.scheme() == "data" || url.scheme() == "about")
        return;
    if (m_visited.insert(address).second)
        SaveAddresses();
}

std::vector<TEntryInfo> TProfileCacheStore::Entries() {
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

bool TProfileCacheStore::Delete(const std::string& address) {
    if (address.starts_with(CookiePrefix))
        return DeleteCookies(address);
    if (!address.starts_with(VisitedPrefix))
        return false;
    const std::string url = address.substr(VisitedPrefix.size());
    if (!m_visited.erase(url))
        return false;
    m_profile->clearVisitedLinks({QUrl(QString::fromStdString(url))});
    SaveAddresses();
    return true;
}

bool TProfileCacheStore::DeleteCookies(const std::string& address) {
    std::vector<QNetworkCookie> doomed;
    for (const auto& [key, cookie] : m_cookies)
        if (CookieAddress(cookie) == address)
            doomed.push_back(cookie);
    if (doomed.empty())
        return false;
    // The deletion is asynchronous: wait for the engine to confirm it, so that the page
    // opened next cannot still send the cookie. Before the profile's first page the engine
    // confirms nothing; the deletion then waits in its queue ahead of that page's requests.
    auto removal = std::make_shared<TEventWait>();
    m_removal = removal;
    for (const QNetworkCookie& cookie : doomed) {
        m_removing.insert(KeyOf(cookie));
        m_profile->cookieStore()->deleteCookie(cookie);
    }
    WaitForEvent(*removal, CookieRemovalTimeoutMs);
    if (m_removal == removal) {
        m_removal.reset();
        m_removing.clear();
    }
    for (const QNetworkCookie& cookie : doomed)
        m_cookies.erase(KeyOf(cookie));
    return true;
}

void TProfileCacheStore::LoadAddresses() {
    QFile file(m_profile->persistentStoragePath() + "/Visited");
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const std::string line = file.readLine().trimmed().toStdString();
        if (!line.empty())
            m_visited.insert(line);
    }
}

void TProfileCacheStore::SaveAddresses() {
    QDir().mkpath(m_profile->persistentStoragePath());
    QSaveFile file(m_profile->persistentStoragePath() + "/Visited");
    if (!file.open(QIODevice::WriteOnly))
        return;
    for (const std::string& url : m_visited)
        file.write((url + "\n").c_str());
    file.commit();
}

QString& StorageFolder() {
    static QString folder;
    return folder;
}

std::unique_ptr<TProfileCacheStore>& ProfileStore() {
    static std::unique_ptr<TProfileCacheStore> store;
    return store;
}

TBrowserCacheStore*& InstalledStore() {
    static TBrowserCacheStore* store = nullptr;
    return store;
}

TProfileCacheStore& OpenProfileStore() {
    std::unique_ptr<TProfileCacheStore>& store = ProfileStore();
    if (!store) {
        store = std::make_unique<TProfileCacheStore>(StorageFolder());
        // The profile must go before the engine, which ends with the application object.
        qAddPostRoutine([] { ProfileStore().reset(); });
    }
    return *store;
}

TBrowserCacheStore& CurrentStore() {
    if (TBrowserCacheStore* store = InstalledStore())
        return *store;
    return OpenProfileStore();
}

} // namespace

TBrowserCacheStore* SetBrowserCacheStore(TBrowserCacheStore* store) {
    return std::exchange(InstalledStore(), store);
}

QWebEngineProfile& BrowserProfile() {
    return OpenProfileStore().Profile();
}

void SetBrowserStorageFolder(const QString& folder) {
    StorageFolder() = folder;
}

void RecordBrowserPage(const QUrl& url) {
    OpenProfileStore().RecordPage(url);
}

TIECache::TIECache() {
    SetFilterOptions({NORMAL_ENTRY, STICKY_ENTRY, COOKIE_ENTRY, URLHISTORY_ENTRY,
                      TRACK_OFFLINE_ENTRY, TRACK_ONLINE_ENTRY});
}

void TIECache::SetFilterOptions(TFilterOptions options) {
    m_filterOptions = std::move(options);
    m_entryFilter = 0;
    for (TFilterOption option : m_filterOptions)
        m_entryFilter += FilterOptionFlags[option];
}

bool TIECache::LibraryFound() {
    // A fake store answers without the engine; the engine needs a GUI application.
    if (!m_libraryFound)
        m_libraryFound = InstalledStore() != nullptr ||
                         qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    return m_libraryFound;
}

bool TIECache::Selected(const TEntryInfo& entry) const {
    if ((entry.EntryType & m_entryFilter) == 0)
        return false;
    const std::string& url = entry.SourceUrlName;
    switch (SearchPattern) {
    case spAll:
        return true;
    case spCookies:
        return url.starts_with(CookiePrefix);
    case spHistory:
        return url.starts_with(VisitedPrefix);
    case spUrl:
        return !url.starts_with(CookiePrefix) && !url.starts_with(VisitedPrefix);
    }
    return false;
}

int TIECache::Step() {
    while (m_walk && m_next < m_walk->size()) {
        const TEntryInfo& entry = (*m_walk)[m_next++];
        if (Selected(entry)) {
            m_entry = entry;
            return 0;
        }
    }
    return ERROR_NO_MORE_ITEMS;
}

int TIECache::FindFirstEntry(std::int64_t /*group*/) {
    // The engine's cache has no groups: every walk covers all entries.
    EndWalk();
    ClearEntry();
    if (!LibraryFound())
        return ERROR_FILE_NOT_FOUND;
    m_walk = CurrentStore().Entries();
    return Step();
}

int TIECache::FindNextEntry() {
    if (!LibraryFound())
        return ERROR_FILE_NOT_FOUND;
    return Step();
}

int TIECache::DeleteEntry(const std::string& address) {
    if (!LibraryFound())
        return 0;
    if (!CurrentStore().Delete(address))
        return ERROR_FILE_NOT_FOUND;
    ClearEntry();
    return 0;
}

void TIECache::ClearEntry() {
    m_entry = {};
}

void TIECache::EndWalk() {
    m_walk.reset();
    m_next = 0;
}

void PurgeCache(TIECache& cache, const std::string& text) {
    // The first entry is examined even when the walk found none: its address is then empty
    // and matches nothing.
    cache.FindFirstEntry(0);
    do {
        const std::string url = cache.Entry().SourceUrlName;
        if (!url.empty() && url.find(text) != std::string::npos)
            cache.DeleteEntry(url);
    } while (cache.FindNextEntry() == 0);
    cache.EndWalk();
}

} // namespace quillet

#include "widgets/IECache.h"

#include "core/Global.h"
#include "widgets/BrowserEngine.h"
#include "widgets/BrowserModule.h"

#include <QApplication>
#include <memory>
#include <utility>

namespace quillet {

namespace {

// How long a cookie deletion may take to be confirmed by the engine.
constexpr int CookieRemovalTimeoutMs = 3000;

// The sign-in profile of the browser module as a walk sees it.
class TProfileCacheStore : public TBrowserCacheStore {
public:
    explicit TProfileCacheStore(TEngineProfile* profile) : m_profile(profile) {}

    TEngineProfile& Profile() { return *m_profile; }

    std::vector<TEntryInfo> Entries() override { return m_profile->Entries(); }
    bool Delete(const std::string& address) override;

private:
    std::unique_ptr<TEngineProfile> m_profile;
};

bool TProfileCacheStore::Delete(const std::string& address) {
    if (!address.starts_with(CookiePrefix))
        return m_profile->DeleteVisited(address);
    // The deletion is asynchronous: wait for the engine to confirm it, so that the page
    // opened next cannot still send the cookie. Before the profile's first page the engine
    // confirms nothing; the deletion then waits in its queue ahead of that page's requests.
    auto removal = std::make_shared<TEventWait>();
    if (!m_profile->DeleteCookies(address, [removal] { removal->Finish(); }))
        return false;
    WaitForEvent(*removal, CookieRemovalTimeoutMs);
    return true;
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
        QString error;
        const TBrowserEngine* engine = LoadBrowserEngine(&error);
        if (!engine)
            throw Exception(error.toStdString());
        store = std::make_unique<TProfileCacheStore>(engine->OpenProfile(StorageFolder()));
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

TEngineProfile& BrowserProfile() {
    return OpenProfileStore().Profile();
}

void SetBrowserStorageFolder(const QString& folder) {
    StorageFolder() = folder;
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
    // A fake store answers without the engine; the engine needs a GUI application and the
    // browser module.
    if (!m_libraryFound)
        m_libraryFound = InstalledStore() != nullptr ||
                         (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
                          LoadBrowserEngine() != nullptr);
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

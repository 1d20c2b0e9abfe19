#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillet {

class TEngineProfile;

// Entry types of the browser cache a walk may return.
enum TFilterOption : std::uint8_t {
    NORMAL_ENTRY,
    STABLE_ENTRY,
    STICKY_ENTRY,
    COOKIE_ENTRY,
    URLHISTORY_ENTRY,
    TRACK_OFFLINE_ENTRY,
    TRACK_ONLINE_ENTRY,
    SPARSE_ENTRY,
    OCX_ENTRY
};
using TFilterOptions = std::set<TFilterOption>;
// The type flag each option selects, by ordinal.
inline constexpr std::array<std::uint32_t, 9> FilterOptionFlags = {
    0x1, 0x2, 0x4, 0x100000, 0x200000, 0x10, 0x20, 0x10000, 0x20000};

// Which addresses a walk returns: all, cookies ("Cookie:..."), visited links ("Visited:...")
// or page addresses only.
enum TSearchPattern : std::uint8_t { spAll, spCookies, spHistory, spUrl };

inline constexpr std::string_view CookiePrefix = "Cookie:";
inline constexpr std::string_view VisitedPrefix = "Visited:";

// Codes the walk returns besides 0.
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_NO_MORE_ITEMS = 259;

struct TEntryInfo {
    std::string SourceUrlName; // "Cookie:domain/path", "Visited:url" or a page's url
    std::uint32_t EntryType = 0;
};

// The browser's cache as a walk sees it. The real one is the sign-in profile's; tests install
// their own.
class TBrowserCacheStore {
public:
    virtual ~TBrowserCacheStore() = default;
    virtual std::vector<TEntryInfo> Entries() = 0;
    // Deletes every entry with this address; false when there is none.
    virtual bool Delete(const std::string& address) = 0;
};

// Installs the store walks read (not owned); nullptr restores the profile's. Returns the
// previous one.
TBrowserCacheStore* SetBrowserCacheStore(TBrowserCacheStore* store);

// Walks the browser cache and deletes entries, one walk at a time.
class TIECache {
public:
    TIECache();

    const TFilterOptions& FilterOptions() const { return m_filterOptions; }
    void SetFilterOptions(TFilterOptions options);
    // The sum of the flags of FilterOptions.
    std::uint32_t EntryFilter() const { return m_entryFilter; }
    TSearchPattern SearchPattern = spAll;

    // Whether this program has a browser cache (a GUI application runs); asked again while
    // the answer is false.
    bool LibraryFound();

    // The current entry, refreshed by each successful step of a walk.
    const TEntryInfo& Entry() const { return m_entry; }

    // 0 when an entry was found (it becomes the current entry), otherwise an error code.
    int FindFirstEntry(std::int64_t group);
    int FindNextEntry();
    // 0 on success (the current entry is then blanked), otherwise an error code.
    int DeleteEntry(const std::string& address);
    void ClearEntry();
    void EndWalk();

private:
    bool Selected(const TEntryInfo& entry) const;
    int Step();

    TFilterOptions m_filterOptions;
    std::uint32_t m_entryFilter = 0;
    bool m_libraryFound = false;
    TEntryInfo m_entry;
    std::optional<std::vector<TEntryInfo>> m_walk;
    std::size_t m_next = 0;
};

// Deletes every cache entry, cookie and visited link whose address contains Text.
void PurgeCache(TIECache& cache, const std::string& text);

// The profile of the sign-in browser, created (the browser module loaded and the engine
// started) on first use; an Exception when the module cannot be loaded.
TEngineProfile& BrowserProfile();
// Where the profile keeps cookies and history; before the first use. Empty: the
// engine's own folder for the profile.
void SetBrowserStorageFolder(const QString& folder);

} // namespace quillet

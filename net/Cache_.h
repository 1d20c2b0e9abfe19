#pragma once

#include "core/Global.h"
#include "platform/WriteQueue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

class TGraphic;
class TNodeDict;

// What is kept of a linked account for a start without the relay: who it is, never its
// credentials.
struct TKeptAccount {
    TAccount_Type Type = atSina;
    std::string Name;
    std::string Id;
    std::string ScreenName;
    std::string UserName;
    std::string SmallPicture;
    std::string LargePicture;
};

// A home timeline kept for reading without the relay, and when the relay gave it.
struct TKeptTimeline {
    std::unique_ptr<TNodeDict> Reply;
    std::chrono::system_clock::time_point Fetched;
};

// Per relay user and per linked account: downloaded pictures (within a disk budget, the oldest
// going first) and recent timeline replies (served for five minutes). Folder names are keyed
// hashes of the user ID and the account (OpaqueName); every folder is 0700 and file 0600. Refuses
// all work with EAbort until a user and an account are set. Otherwise nothing the file system says
// raises: a file or folder that cannot be read is a miss, and a save that cannot be written returns
// false.
class TCache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    void SetUserID(const std::string& id);
    void SetAccountType(TAccount_Type accountType);
    void SetAccountName(const std::string& name);

    std::unique_ptr<TGraphic> LoadPicture(const std::string& key);
    bool SavePicture(const std::string& key, const TGraphic& picture);
    std::unique_ptr<TNodeDict> LoadPublicTimeline();
    bool SavePublicTimeline(const TNodeDict* reply);
    // Forgets the stored home timeline of one account of the current user (a post through it
    // made it old), so that account's next load asks the relay.
    void DropPublicTimeline(TAccount_Type accountType, const std::string& name);
    // True while the current account's stored home timeline is fresh (a load would serve it).
    bool PublicTimelineFresh();
    std::unique_ptr<TNodeDict> LoadTimeline(const std::string& id);
    bool SaveTimeline(const std::string& id, const TNodeDict* reply);

    // The last home timeline the relay gave an account of a relay user, whatever its age, for a
    // start without the relay; a missing or unreadable copy is none. Keeping only queues the
    // write (false for no user or name); reading a kept copy waits for the queued writes.
    bool KeepHomeTimeline(const std::string& userID, TAccount_Type accountType,
                          const std::string& name, const TNodeDict& reply);
    std::optional<TKeptTimeline> KeptHomeTimeline(const std::string& userID,
                                                  TAccount_Type accountType,
                                                  const std::string& name) const;
    // Removes everything kept for an account its user has dropped: pictures, replies and the
    // kept home timeline (after any queued write of it).
    void ForgetAccount(const std::string& userID, TAccount_Type accountType,
                       const std::string& name);
    // The linked accounts of a relay user, kept privately (names and profiles, no secrets).
    // None when nothing is kept or the file cannot be read whole; an unreadable file is left
    // as it is.
    bool KeepAccounts(const std::string& userID, const std::vector<TKeptAccount>& accounts);
    std::optional<std::vector<TKeptAccount>> KeptAccounts(const std::string& userID) const;

    // The status a timeline was last read at ("" for none), kept per relay user in one private
    // file. Timeline and status are one line each: a tab or line break in either is refused.
    std::string LoadReadingPosition(const std::string& timeline) const;
    bool SaveReadingPosition(const std::string& timeline, const std::string& status);

    bool IsStale(const std::string& fileName, int minutes, bool deleteStale);
    // Returns once every queued write of a kept copy is on disk.
    void Settle() const { m_keptWrites.Settle(); }
    std::chrono::system_clock::time_point FileCreationTime(const std::string& fileName) const;

    const std::string& UserID() const { return m_userID; }
    const std::string& PicturesDir() const { return m_picturesDir; }
    const std::string& ContextsDir() const { return m_contextsDir; }
    TAccount_Type AccountType() const { return m_accountType; }
    const std::string& AccountName() const { return m_accountName; }

    // The time the freshness of reply files is measured against; tests move it.
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    // Bytes of pictures kept per account: past it the oldest files go.
    void SetPictureBudget(size_t bytes) { m_pictureBudget = bytes; }
    static constexpr size_t DefaultPictureBudget = 64u << 20;

private:
    void UpdatePaths();
    // The folder of one account of the current user, or of another relay user.
    std::string AccountFolder(TAccount_Type accountType, const std::string& name) const;
    static std::string AccountFolder(const std::string& userID, TAccount_Type accountType,
                                     const std::string& name);
    void CheckCacheReady() const;
    bool IsOlderThan(std::chrono::system_clock::time_point created, int minutes) const;
    std::unique_ptr<TNodeDict> LoadReply(const std::string& fileName);
    bool SaveReply(const std::string& fileName, const TNodeDict* reply);
    void KeepPicturesWithinBudget(size_t added);
    std::string ReadingPositionsFile() const;

    std::string m_userID;
    std::string m_picturesDir;
    std::string m_contextsDir;
    TAccount_Type m_accountType = atSina;
    std::string m_accountName;
    Clock m_clock = [] { return std::chrono::system_clock::now(); };
    size_t m_pictureBudget = DefaultPictureBudget;
    // The pictures folder's size as last counted plus what was saved since; none until counted.
    std::optional<size_t> m_picturesBytes;
    // Last, so that it is destroyed first: its destructor writes what is still queued.
    mutable TWriteQueue m_keptWrites;
};

// The process-wide cache object.
TCache& Cache();

// The name of the cache file for key (a picture's URL, a user ID) followed by suffix:
// FileNameFromURL of the key, or a stable hash of the key when that name would be longer
// than a file name may be.
std::string CacheFileName(std::string_view key, std::string_view suffix = "");

// Minutes a timeline reply file stays fresh.
constexpr int ReplyFreshMinutes = 5;

} // namespace quillet

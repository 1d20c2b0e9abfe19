#pragma once

#include "service/RelayApi.h"

#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The reason given to an entry whose account is no longer linked to its user.
inline constexpr std::string_view OutboxAccountGoneText =
    QT_TRANSLATE_NOOP("quillet", "账号已不在");

class TUser;

// One post waiting to reach the relay: the account it goes through ("network:name"), its text
// and pictures (their bytes, taken when it was queued), and the key the relay knows it by.
struct TOutboxEntry {
    enum class TState { Waiting, Refused };
    std::string Key;
    std::string Account;
    std::string Text;
    std::vector<TPostPicture> Pictures;
    TState State = TState::Waiting;
    std::string Reason;       // the relay's text for a refused entry
    std::int64_t Created = 0; // seconds since the epoch
};

// The points of a send a test can stop the process at: the request about to be made, and the
// relay's reply in hand but not yet written down.
enum class TOutboxStage { BeforeRequest, AfterReply };

// What one SendNext did.
enum class TOutboxSend {
    Idle,        // nothing waiting (or a send is already under way)
    Sent,        // the relay has the entry (posted now or before); it left the file
    Refused,     // the relay refused it; it stays with the reason
    Unreachable, // no answer: it stays waiting, and so do those after it
};

// Posts that could not reach the relay, one file per relay user, sent again in order, each
// under its own "idempotency_key" so the relay never posts one twice. Each change is written
// at once to a temporary file that is synced and renamed over the old one, so a kill at any
// moment leaves the previous or the new list, never half a file. An entry leaves the file only
// once the relay has answered for it.
class TOutbox {
public:
    // What Load found: entries it could not read are kept aside, never dropped.
    struct TLoadReport {
        int Unreadable = 0;
        std::string KeptAt; // the old file's copy holding them
    };

    explicit TOutbox(std::string path);

    // The user's outbox file in the data folder, named by a keyed hash of the user ID.
    static std::string PathFor(const std::string& userID);
    // A fresh key: letters, digits and '-', 36 characters.
    static std::string NewKey();
    static bool IsKey(const std::string& key);

    // Reads the file (none: an empty outbox). Lines that cannot be read are reported, and the
    // file as it was is copied beside it before anything is written over it.
    TLoadReport Load();
    const std::vector<TOutboxEntry>& Entries() const { return m_entries; }
    const std::string& Path() const { return m_path; }

    // Queues a post through account ("network:name"); key is the one a first attempt was made
    // with (so a request that did reach the relay is not posted twice), or empty for a new
    // one. Picture files are read now. Throws EFileError when the post cannot be kept.
    const TOutboxEntry& Add(const std::string& account, const TPostRequest& post);
    // A new text is a new post: it gets a new key and waits again. False when key is unknown
    // or being sent. Throws EFileError when the change cannot be written.
    bool Edit(const std::string& key, const std::string& text);
    bool Cancel(const std::string& key);

    // Sends the first waiting entry through user's account, waiting through the message pump.
    // An entry whose account is gone is refused with OutboxAccountGoneText.
    TOutboxSend SendNext(TUser& user);
    bool Sending() const { return !m_sendingKey.empty(); }
    const std::string& SendingKey() const { return m_sendingKey; }
    // The last failure to reach the relay, for the list to show; empty after an answer.
    const std::string& LastFailure() const { return m_lastFailure; }

    // Called at each stage of a send (tests stop the process there).
    std::function<void(TOutboxStage)> StageHook;

private:
    void Save() const;
    TOutboxEntry* Find(const std::string& key);
    void Stage(TOutboxStage stage) const;

    std::string m_path;
    std::vector<TOutboxEntry> m_entries;
    std::string m_sendingKey;
    std::string m_lastFailure;
};

} // namespace quillet

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::relay {

// Data of the sandbox network, one set per network name ("sina", "twitter", "facebook").
// Pictures are referred to by name; the sandbox turns names into addresses.

struct SandboxUser {
    std::string id; // also the account name its sign-in gives
    std::string screenName;
    std::string gender; // "m", "f" or "n"
    std::string location;
    std::string description;
    std::string website;
    bool verified = false;
    std::string avatarLarge;
    std::string avatarSmall;
    int64_t followCount = 0;   // read only: computed from the follows
    int64_t followerCount = 0; // read only: computed from the follows
};

// A picture posted with a status: its name among the sandbox's pictures and its description.
struct StatusPicture {
    std::string name;
    std::string alt;
};

struct SandboxStatus {
    int64_t id = 0;
    SandboxUser author;
    std::string text;
    std::string pictureLarge; // empty when the status has no picture
    std::string pictureSmall;
    int64_t commentCount = 0; // read only: computed from the comments
    int64_t retweetCount = 0;
    int64_t goodCount = 0;
    int64_t favorCount = 0;
    int64_t createdAt = 0; // seconds since 1970, UTC
    std::string application;
    int64_t retweetOf = 0;               // id of the status this one reposts, 0 for none
    std::vector<StatusPicture> pictures; // posted with it, in order
};

struct SandboxNotification {
    int64_t id = 0;
    std::string type; // "mention_status" or "comment"
    std::string text;
    SandboxStatus object; // the status concerned
};

// What a call reads together with its token, so that it looks at the store once: a notification
// poll whether any are waiting, a home timeline the user's FeedVersion. Nothing else is read.
enum class TokenExtra { none = 0, notificationsWaiting = 1, feedVersion = 2 };

// A token still valid, as a call sees it.
struct SandboxToken {
    std::string userId;
    std::string secretHash;
    bool notificationsWaiting = false; // when asked for with TokenExtra::notificationsWaiting
    int64_t feedVersion = 0;           // when asked for with TokenExtra::feedVersion
};

struct StoredPicture {
    std::string contentType;
    std::string etag;
    std::string bytes;
};

// A new user; its password is already hashed.
struct NewSandboxUser {
    SandboxUser profile;
    std::string passwordHash;
};

// A notification to add with a status or a comment.
struct NewNotification {
    std::string recipientId;
    std::string type;
    std::string text;
    bool delivered = false;
};

struct NamedPicture {
    std::string name;
    StoredPicture picture;
};

struct NewStatus {
    std::string authorId;
    std::string text;
    std::string pictureLarge;
    std::string pictureSmall;
    int64_t retweetCount = 0;
    int64_t goodCount = 0;
    int64_t favorCount = 0;
    int64_t createdAt = 0;
    std::string application;
    std::vector<NewNotification> notifications;
    // Pictures posted with it, stored in the same step: pictures[i] is files[i].
    std::vector<StatusPicture> pictures;
    std::vector<NamedPicture> files;
    // Set by the relay's scheduler: a second post under the same key by the same author is the
    // first one again, so a post sent twice after a relay died mid-send shows once.
    std::string postKey;
    // Demo only: position in DemoNetwork::statuses of an earlier status this one reposts.
    std::optional<size_t> repostOf;
};

struct NewComment {
    size_t statusIndex = 0; // position in DemoNetwork::statuses
    std::string authorId;
    std::string text;
    int64_t createdAt = 0;
    std::string application;
    std::vector<NewNotification> notifications;
};

// A comment a signed-in user writes on a status, with the notifications it brings.
struct NewStatusComment {
    int64_t statusId = 0;
    int64_t replyTo = 0; // the comment of the same status it answers, 0 for none
    std::string authorId;
    std::string text;
    int64_t createdAt = 0;
    std::string application;
    std::vector<NewNotification> notifications;
};

// A comment as stored: the status it belongs to and the comment it answers (0 for none).
struct StoredComment {
    int64_t statusId = 0;
    int64_t replyTo = 0;
    SandboxStatus comment; // in the shape of a status
};

// What a user can mark a status with; each user marks a status at most once of each kind.
enum class SandboxMark { good, favor };

// A status's count of one mark and whether the user has it set, after a change.
struct MarkState {
    int64_t count = 0;
    bool set = false;
};

// Everything the demo puts into one network, written in one go.
struct DemoNetwork {
    std::vector<NewSandboxUser> users;
    std::vector<std::pair<std::string, std::string>> follows; // follower id, followed id
    std::vector<NewStatus> statuses;                          // oldest first
    std::vector<NewComment> comments;
    std::vector<NamedPicture> pictures;
};

// The sandbox's storage. Implementations are safe to call from several threads at once and
// throw TransientStoreError when the store is busy for longer than they wait.
class SandboxStore {
public:
    virtual ~SandboxStore() = default;

    virtual std::optional<SandboxUser> FindUserById(const std::string& network,
                                                    const std::string& id) = 0;
    virtual std::optional<SandboxUser> FindUserByScreenName(const std::string& network,
                                                            const std::string& screenName) = 0;
    // The stored password hash and user id of a screen name.
    virtual std::optional<std::pair<std::string, std::string>>
    FindLogin(const std::string& network, const std::string& screenName) = 0;

    // Adds a user; false when the id or the screen name is taken in that network.
    virtual bool AddUser(const std::string& network, const NewSandboxUser& user) = 0;
    virtual void Follow(const std::string& network, const std::string& followerId,
                        const std::string& followedId) = 0;
    virtual std::vector<SandboxUser> Friends(const std::string& network, const std::string& id,
                                             int limit) = 0;
    virtual std::vector<SandboxUser> Followers(const std::string& network, const std::string& id,
                                               int limit) = 0;

    // Statuses of the user and of the users it follows, newest first.
    virtual std::vector<SandboxStatus> HomeTimeline(const std::string& network,
                                                    const std::string& userId, int limit) = 0;
    // The user's own statuses, newest first.
    virtual std::vector<SandboxStatus> UserTimeline(const std::string& network,
                                                    const std::string& userId, int limit) = 0;
    virtual std::optional<SandboxStatus> FindStatus(const std::string& network, int64_t id) = 0;
    // The statuses of several ids in any order, ids not stored left out; a store overrides it
    // to read them all at once.
    virtual std::vector<SandboxStatus> FindStatuses(const std::string& network,
                                                    const std::vector<int64_t>& ids) {
        std::vector<SandboxStatus> found;
        for (const int64_t id : ids) {
            if (auto status = FindStatus(network, id)) {
                found.push_back(std::move(*status));
            }
        }
        return found;
    }
    // The users of several screen names in any order, names not stored left out; as above.
    virtual std::vector<SandboxUser>
    FindUsersByScreenNames(const std::string& network,
                           const std::vector<std::string>& screenNames) {
        std::vector<SandboxUser> found;
        for (const std::string& name : screenNames) {
            if (auto user = FindUserByScreenName(network, name)) {
                found.push_back(std::move(*user));
            }
        }
        return found;
    }
    // Comments of a status, oldest first, in the shape of statuses.
    virtual std::vector<SandboxStatus> Comments(const std::string& network, int64_t statusId,
                                                int limit) = 0;

    // Adds the status with its notifications in one step, unless the author's latest status has
    // the same text: then nothing is written and the result is empty.
    virtual std::optional<SandboxStatus> PostStatus(const std::string& network,
                                                    const NewStatus& status) = 0;

    // A comment of a network by its id.
    virtual std::optional<StoredComment> FindComment(const std::string& network, int64_t id) = 0;
    // Adds the comment with its notifications in one step; empty when its status is not stored
    // or the comment it answers is not one of that status's.
    virtual std::optional<StoredComment> AddComment(const std::string& network,
                                                    const NewStatusComment& comment) = 0;
    // Sets (on) or clears the user's mark of a status; setting it twice or clearing it when not
    // set changes nothing. Empty when the status is not stored.
    virtual std::optional<MarkState> SetMark(const std::string& network, int64_t statusId,
                                             const std::string& userId, SandboxMark mark,
                                             bool on) = 0;

    // The notifications of a user not yet delivered, oldest first; they count as delivered
    // once returned, so each is handed out once.
    virtual std::vector<SandboxNotification> TakeNotifications(const std::string& network,
                                                               const std::string& userId) = 0;

    // Keeps a token until expiresAt and drops the user's tokens already expired at now.
    virtual void SaveToken(const std::string& tokenHash, const std::string& network,
                           const std::string& userId, const std::string& secretHash,
                           int64_t expiresAt, int64_t now) = 0;
    // A number that grows, in the same transaction, with every write that can change a timeline
    // page the user reads (its home timeline, or its own statuses as others see them).
    virtual int64_t FeedVersion(const std::string& network, const std::string& userId) = 0;
    // True when a poll with the token would be answered from this process's memory alone: the
    // token read before and still valid at now, its user known to have nothing waiting.
    virtual bool KnownIdle(const std::string& /*tokenHash*/, const std::string& /*network*/,
                           int64_t /*now*/) {
        return false;
    }
    // A token still valid at the time now, with the extra the call asks for.
    virtual std::optional<SandboxToken> FindToken(const std::string& tokenHash,
                                                  const std::string& network, int64_t now,
                                                  TokenExtra extra) = 0;

    virtual void SavePicture(const NamedPicture& picture) = 0;
    virtual std::optional<StoredPicture> LoadPicture(const std::string& name) = 0;

    virtual bool IsSeeded(const std::string& network) = 0;
    // Writes the demo of a network unless it is already there; true when it wrote it.
    virtual bool SeedNetwork(const std::string& network, const DemoNetwork& demo) = 0;
};

} // namespace quillet::relay

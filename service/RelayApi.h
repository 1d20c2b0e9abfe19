#pragma once

#include "data/XMLObj.h"

#include <memory>
#include <string>
#include <vector>

namespace quillet {

class TAccount;

// The network functions the relay serves, one call each, made through one account. Nothing
// else in the client names a function on the wire: a new function is a new call here.
// Every call waits for the relay through the message pump, so other handlers run meanwhile;
// failures to reach the relay, an expired account and the rate limit are exceptions, as for
// every checked request.

// What the relay answered to a read: the whole reply (never null), and whether it was a refusal
// ("_error" reply) with the relay's own text.
struct TRelayAnswer {
    std::unique_ptr<TNodeDict> Reply;
    bool Refused = false;
    std::string Refusal;
};

enum class TPostResult { Posted, Repeated, Refused };

// What became of a post or repost. Reply is the posted status when Posted, the refusal
// otherwise; Refusal is the relay's text when the post was not taken.
struct TPostOutcome {
    TPostResult Result = TPostResult::Refused;
    std::unique_ptr<TNodeDict> Reply;
    std::string Refusal;
};

// What the composer sends through one account. Pictures, a time to send and a key that makes a
// retry harmless join the text as the composer learns them.
// One picture posted with a status: its bytes, or the file to read them from when Bytes is
// empty; its MIME type ("image/jpeg", "image/png", "image/gif"); a description for people
// who cannot see it (may be empty).
struct TPostPicture {
    std::string Bytes;
    std::string FilePath;
    std::string MimeType;
    std::string Description;
};

struct TPostRequest {
    std::string Text;
    // Sent as "idempotency_key" when not empty: the relay answers a repeat with its first reply.
    std::string IdempotencyKey{};
    std::vector<TPostPicture> Pictures{}; // at most four
    // When to send, as ISO 8601 in UTC ("2026-12-13T19:05:00Z"); empty sends now. The relay
    // keeps a post with a time and answers with it ("post": id, text, scheduled_at, state).
    std::string ScheduledAt{};
};

// The statuses of the account and those it follows; a fresh stored copy answers first.
TRelayAnswer HomeTimeline(TAccount& account);
// The home timeline as the relay has it now, never a stored copy (the store keeps the current
// account's only): the merged timeline asks each account this way.
TRelayAnswer FreshHomeTimeline(TAccount& account);
// One user's statuses; a fresh stored copy answers first.
TRelayAnswer UserTimeline(TAccount& account, const std::string& userID);
// A new status, with its pictures when it has any (then sent as multipart/form-data). A post
// that is taken drops the account's stored home timeline, which lacks it. A picture file that
// cannot be read raises EFileError before anything is sent.
TPostOutcome PostStatus(TAccount& account, const TPostRequest& post);
// A repost: a new status whose text quotes the original, posted as any status.
TPostOutcome Repost(TAccount& account, const std::string& text);
// A status with its comment thread; the relay refuses with "None" when it has no fresh thread.
TRelayAnswer Comments(TAccount& account, const std::string& statusID);
// A profile, found by Key ("ID" or "screen_name").
TRelayAnswer UserProfile(TAccount& account, const std::string& key, const std::string& value);
TRelayAnswer Friends(TAccount& account, const std::string& userID);
TRelayAnswer Followers(TAccount& account, const std::string& userID);
// The notifications not handed out before.
TRelayAnswer Notifications(TAccount& account);
// A comment on a status, or, with a replyTo comment id, an answer to one of its comments. The
// reply is the new comment. A comment taken drops the account's stored home timeline, whose
// comment counts it changes.
TRelayAnswer PostComment(TAccount& account, const std::string& statusID, const std::string& replyTo,
                         const std::string& text);
// Likes a status, or with undo takes the like back; liking twice counts once. The reply carries
// the status's "good_count" and whether it is "liked" now.
TRelayAnswer Like(TAccount& account, const std::string& statusID, bool undo);
// The same for favourites: "favor_count" and "favourited".
TRelayAnswer Favourite(TAccount& account, const std::string& statusID, bool undo);
// The account's posts the relay keeps to send later ("posts", each a "post": id, text,
// scheduled_at, state and the reason one waits).
TRelayAnswer ScheduledPosts(TAccount& account);
TRelayAnswer CancelScheduled(TAccount& account, const std::string& id);
TRelayAnswer EditScheduled(TAccount& account, const std::string& id, const std::string& text,
                           const std::string& scheduledAt);

} // namespace quillet

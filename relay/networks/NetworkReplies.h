#pragma once

#include "relay/http/Query.h"
#include "relay/networks/SandboxText.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::relay {

class ReplyWriter;

// A call a real network adapter refuses: its text, its "_error_code" (when not negative) and the
// seconds to wait ("_retry_after", when positive).
struct NetworkRefusal {
    std::string text;
    int code = -1;
    int64_t retryAfter = 0;
};

void WriteRefusal(ReplyWriter& out, const NetworkRefusal& refusal);

// A profile and a status as the real networks' answers are read into them before anything is
// written, so that an answer that cannot be read leaves no half reply.
struct NetUser {
    std::string id, screenName, gender, location, description, website, avatarLarge, avatarSmall;
    bool verified = false;
    int64_t friends = 0, followers = 0;
};

struct NetStatus {
    std::string id, text, pictureLarge, pictureSmall, time, application;
    NetUser user;
    int64_t comments = 0, reposts = 0, likes = 0;
    std::shared_ptr<NetStatus> repost;
    // The text's blocks when the network marks them up itself; cut from the text otherwise.
    std::optional<std::vector<TextBlock>> blocks;
};

// The reply nodes the sandbox writes, so the client reads a real network's answers the same way.
// Emotions and the mention resolver are as for CutBlocks.
void WriteNetUser(ReplyWriter& out, const NetUser& user);
void WriteNetStatus(ReplyWriter& out, const NetStatus& status, bool emotions,
                    const MentionResolver& resolve);
// A list of statuses: "result" of "status" for timelines, "comments" of "comment" for a thread.
void WriteNetStatuses(ReplyWriter& out, std::string_view list, std::string_view item,
                      const std::vector<NetStatus>& statuses, bool emotions,
                      const MentionResolver& resolve);
// "result" of "user".
void WriteNetUsers(ReplyWriter& out, const std::vector<NetUser>& users);

// One notification: what the client shows and the status it opens.
struct NetNotify {
    std::string text, type;
    NetStatus object;
};
// The notify reply: "counts" and "notifies".
void WriteNetNotifies(ReplyWriter& out, const std::vector<NetNotify>& items, bool emotions,
                      const MentionResolver& resolve);

// The value of a parameter given at most once (nullptr when absent); a repeated one is refused.
const std::string* OneParam(const Params& params, std::string_view name);
// Refuses a "status" that is missing, empty, not UTF-8 text or longer than limit UTF-16 units,
// before the network is asked.
void CheckStatusText(const std::string* text, size_t limit);
// "limit", from 1, capped at max; fallback when absent. Refuses anything else.
int64_t LimitParam(const Params& params, int64_t fallback, int64_t max);
// Numeric ids as text (above 2^53): whether a comes after b.
bool IdAfter(const std::string& a, const std::string& b);
// "YYYY-MM-DD HH:MM:SS+0000" of an ISO 8601 time ("2026-12-13T12:00:00.000Z", "...+0000");
// empty when it cannot be read.
std::string IsoTime(const std::string& text);

} // namespace quillet::relay

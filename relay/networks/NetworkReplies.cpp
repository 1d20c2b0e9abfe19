/*
 * Writes answers already read from a real network (users, statuses, notifications) into a
 * ReplyWriter as the same nested dicts and lists the sandbox writes. Lists and notifications go
 * through WriteNetStatus, which writes its author through WriteNetUser and calls itself for a
 * repost. The file also checks request parameters before the network is asked, refusing bad input
 * with a NetworkRefusal, and turns ISO 8601 times into the sandbox's time text.
 */
#include "relay/networks/NetworkReplies.h"

#include "relay/networks/SandboxAdapter.h"
#include "relay/xml/ReplyWriter.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace quillet::relay {

namespace {

void WriteImage(ReplyWriter& out, std::string_view key, const std::string& large,
                const std::string& small) {
    out.BeginDict(key);
    out.Str("large_url", large);
    out.Str("small_url", small);
    out.EndDict();
}

} // namespace

void WriteRefusal(ReplyWriter& out, const NetworkRefusal& refusal) {
    out.Error(refusal.text, refusal.code);
    // A zero or negative wait writes no "_retry_after" at all.
    if (refusal.retryAfter > 0) {
        out.Int("_retry_after", refusal.retryAfter);
    }
}

void WriteNetUser(ReplyWriter& out, const NetUser& u) {
    out.Str("id", u.id);
    out.Str("screen_name", u.screenName);
    // The client's "user_name" gets the same value as "screen_name".
    out.Str("user_name", u.screenName);
    out.Str("gender", u.gender);
    out.Str("location", u.location);
    out.Str("description", u.description);
    out.Str("website", u.website);
    out.Bool("verified", u.verified);
    WriteImage(out, "profile_image", u.avatarLarge, u.avatarSmall);
    out.Int("follow_count", u.friends);
    out.Int("follower_count", u.followers);
}

void WriteNetStatus(ReplyWriter& out, const NetStatus& s, bool emotions,
                    const MentionResolver& resolve) {
    out.Str("id", s.id);
    out.BeginDict("text");
    out.Str("text", s.text);
    out.BeginList("blocks");
    // Blocks the network marked up itself are written as given; otherwise they are cut from the
    // text, using the emotions flag and the resolver.
    for (const TextBlock& block : s.blocks ? *s.blocks : CutBlocks(s.text, emotions, resolve)) {
        out.BeginDict("block");
        out.Str("texttype", block.type);
        out.Str("text", block.text);
        out.Str("extra", block.extra);
        out.EndDict();
    }
    out.EndList();
    out.EndDict();
    WriteImage(out, "image", s.pictureLarge, s.pictureSmall);
    out.BeginDict("user");
    WriteNetUser(out, s.user);
    out.EndDict();
    out.Int("comment_count", s.comments);
    out.Int("retweet_count", s.reposts);
    out.Int("good_count", s.likes);
    // Real network statuses carry no favourite count here, so it is always 0.
    out.Int("favor_count", 0);
    out.Str("time", s.time);
    out.Str("application", s.application);
    // A repost is written as a nested "retweet" dict, one level for each status in the chain.
    if (s.repost) {
        out.BeginDict("retweet");
        WriteNetStatus(out, *s.repost, emotions, resolve);
        out.EndDict();
    }
}

void WriteNetStatuses(ReplyWriter& out, std::string_view list, std::string_view item,
                      const std::vector<NetStatus>& statuses, bool emotions,
                      const MentionResolver& resolve) {
    out.BeginList(list);
    for (const NetStatus& status : statuses) {
        out.BeginDict(item);
        WriteNetStatus(out, status, emotions, resolve);
        out.EndDict();
    }
    out.EndList();
}

void WriteNetUsers(ReplyWriter& out, const std::vector<NetUser>& users) {
    out.BeginList("result");
    for (const NetUser& user : users) {
        out.BeginDict("user");
        WriteNetUser(out, user);
        out.EndDict();
    }
    out.EndList();
}

void WriteNetNotifies(ReplyWriter& out, const std::vector<NetNotify>& items, bool emotions,
                      const MentionResolver& resolve) {
    out.BeginDict("counts");
    // The count is the number of notifications in this reply.
    out.Int("count", static_cast<int64_t>(items.size()));
    out.EndDict();
    out.BeginList("notifies");
    for (const NetNotify& item : items) {
        out.BeginDict("notify");
        out.Str("text", item.text);
        out.Str("type", item.type);
        out.Str("object_id", item.object.id);
        out.BeginDict("object");
        WriteNetStatus(out, item.object, emotions, resolve);
        out.EndDict();
        out.EndDict();
    }
    out.EndList();
}

// Checks every parameter, so a second "limit" is refused even when it repeats the first value. The
// pointer returned points into params and is valid only while params lives.
const std::string* OneParam(const Params& params, std::string_view name) {
    const std::string* found = nullptr;
    for (const auto& [key, value] : params) {
        if (key != name) {
            continue;
        }
        if (found) {
            throw NetworkRefusal{"parameter \"" + std::string(name) + "\" given more than once"};
        }
        found = &value;
    }
    return found;
}

void CheckStatusText(const std::string* text, size_t limit) {
    // An absent status (null) and an empty one get the same refusal, before the UTF-8 and length
    // checks.
    if (!text || text->empty()) {
        throw NetworkRefusal{"\"status\" is required and must not be empty"};
    }
    if (!StorableText(*text)) {
        throw NetworkRefusal{"\"status\" is not valid UTF-8 text"};
    }
    // Length is counted in UTF-16 units, so a character outside the Basic Multilingual Plane
    // counts as 2.
    if (Utf16Length(*text) > limit) {
        throw NetworkRefusal{"\"status\" is longer than " + std::to_string(limit) + " characters"};
    }
}

int64_t LimitParam(const Params& params, int64_t fallback, int64_t max) {
    const std::string* text = OneParam(params, "limit");
    if (!text) {
        return fallback;
    }
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // "10x" fails because parsing stops before the end. "0" and "-3" fail the n < 1 check, and an
    // overflow sets ec. A "500" with max 200 returns 200.
    if (text->empty() || ec != std::errc() || end != text->data() + text->size() || n < 1) {
        throw NetworkRefusal{"limit must be a whole number from 1"};
    }
    return std::min(n, max);
}

bool IdAfter(const std::string& a, const std::string& b) {
    // Compares ids as numbers, assuming no leading zeros: a longer id is larger, so "100" comes
    // after "99". Ids of equal length compare character by character.
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

std::string IsoTime(const std::string& text) {
    std::tm tm{};
    int consumed = 0;
    // The call returns 6 only when all six date and time fields are read; %n is not counted, and
    // it records where the suffix starts.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
        return {};
    }
    std::string_view rest = std::string_view(text).substr(static_cast<size_t>(consumed));
    if (rest.starts_with('.')) {
        // Fractional seconds are skipped, so ".000Z" leaves "Z". When only digits follow, npos is
        // capped to the size and everything is dropped.
        rest.remove_prefix(std::min(rest.find_first_not_of("0123456789", 1), rest.size()));
    }
    int64_t offset = 0;
    const bool colon = rest.size() >= 6 && rest[3] == ':';
    // Takes "+05:30" (6 chars) or "+0530" (5 chars). Both give hhmm 530, so 5*3600 + 30*60 = 19800
    // seconds. A "+" zone is ahead of UTC, so the offset is subtracted below.
    if ((rest.starts_with('+') || rest.starts_with('-')) && rest.size() == (colon ? 6u : 5u)) {
        std::string digits(rest.substr(1, 2));
        digits += rest.substr(colon ? 4 : 3, 2);
        int hhmm = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), hhmm);
        offset = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
        offset = rest[0] == '+' ? offset : -offset;
    } else if (rest != "Z" && !rest.empty()) {
        return {};
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, so "12:00:00+01:00" becomes the epoch second of 12:00 UTC
    // minus 3600, which is 11:00 UTC.
    return FormatSandboxTime(static_cast<int64_t>(timegm(&tm)) - offset);
}

} // namespace quillet::relay

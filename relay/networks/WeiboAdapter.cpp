/*
 * Serves the relay's network functions for Weibo on top of RealAdapter. The constructor binds each
 * NetworkFunction to a handler. Each handler checks its parameters, sends requests through Get,
 * Post or PostParts, reads the JSON answer into NetUser and NetStatus values with the local Read
 * helpers, and writes them out with the shared Write functions. Checked turns a response either
 * into its body or into a NetworkRefusal, telling the base class about revoked grants and spent
 * budgets on the way. Sign-in follows the OAuth2 code flow, and the client is handed a token
 * issued by m_grants. An answer missing an expected field ends in a retryable refusal carrying
 * kUnreadable.
 */
#include "relay/networks/WeiboAdapter.h"

#include "relay/networks/NetworkJson.h"
#include "relay/networks/NetworkReplies.h"
#include "relay/networks/SandboxAdapter.h"
#include "relay/networks/SandboxText.h"
#include "relay/upstream/OAuth.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace quillet::relay {

namespace {

// The second argument of a NetworkRefusal: kErrorRetry marks failures worth asking again (Weibo
// down, an answer that cannot be read), kErrorRepeated a status posted twice in a row.
constexpr int kErrorRetry = 1;
constexpr int kErrorRepeated = 4;
// Commenting counts it in UTF-16 units with Utf16Length; the other paths pass it to
// CheckStatusText.
constexpr size_t kTextLimit = 140;

// The one message for every malformed answer, from a missing field to a non-object item.
const char kUnreadable[] = "Weibo sent an answer the relay cannot read; try again";

// Ids come from the string fields: numbers above 2^53 do not survive a double.
std::string IdOf(const Json& j) {
    // Tried in order: idstr, then a string id, then an integer id. An integer goes out through
    // dump(), which prints its exact digits, so 3512345678901234567 stays whole. Any other shape
    // makes the answer unreadable.
    if (j.contains("idstr") && j["idstr"].is_string()) {
        return j["idstr"].get<std::string>();
    }
    if (j.contains("id") && j["id"].is_string()) {
        return j["id"].get<std::string>();
    }
    if (j.contains("id") && j["id"].is_number_integer()) {
        return j["id"].dump();
    }
    throw NetworkRefusal{kUnreadable, kErrorRetry};
}

// A missing key, a boolean, null or a float all count as 0. A numeric string is read with
// from_chars, which stops at the first non-digit and leaves n untouched on failure or overflow:
// "125" gives 125, "12k" gives 12, "abc" gives 0.
int64_t Count(const Json& j, const char* key) {
    if (!j.contains(key)) {
        return 0;
    }
    const Json& v = j[key];
    if (v.is_number_integer()) {
        return v.get<int64_t>();
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        int64_t n = 0;
        std::from_chars(s.data(), s.data() + s.size(), n);
        return n;
    }
    return 0;
}

// The text of an HTML link ("<a href=...>微博 weibo.com</a>"); the text itself when it is none.
std::string LinkText(const std::string& html) {
    std::string out;
    bool inTag = false;
    for (const char c : html) {
        if (c == '<') {
            inTag = true;
        } else if (c == '>') {
            inTag = false;
        } else if (!inTag) {
            out += c;
        }
    }
    return out;
}

NetUser ReadUser(const Json& j) {
    // Anything but an object, including null, is unreadable; a user without any id is refused the
    // same way by IdOf.
    if (!j.is_object()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    NetUser u;
    u.id = IdOf(j);
    u.screenName = JsonText(j, "screen_name");
    u.gender = JsonText(j, "gender");
    u.location = JsonText(j, "location");
    u.description = JsonText(j, "description");
    u.website = JsonText(j, "url");
    u.avatarLarge = JsonText(j, "avatar_large");
    u.avatarSmall = JsonText(j, "profile_image_url");
    u.verified = j.contains("verified") && j["verified"].is_boolean() && j["verified"].get<bool>();
    u.friends = Count(j, "friends_count");
    u.followers = Count(j, "followers_count");
    return u;
}

// withRepost is false only for the embedded retweeted_status, so reading stops one level down and
// a repost of a repost never nests further.
NetStatus ReadStatus(const Json& j, bool withRepost = true) {
    if (!j.is_object()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    NetStatus s;
    s.id = IdOf(j);
    s.text = JsonText(j, "text");
    s.pictureSmall = JsonText(j, "thumbnail_pic");
    s.pictureLarge = JsonText(j, "original_pic");
    if (s.pictureLarge.empty()) {
        s.pictureLarge = JsonText(j, "bmiddle_pic");
    }
    // A date WeiboTime cannot parse becomes an empty string rather than a refusal.
    s.time = WeiboTime(JsonText(j, "created_at"));
    s.application = LinkText(JsonText(j, "source"));
    if (j.contains("user") && j["user"].is_object()) {
        s.user = ReadUser(j["user"]);
    }
    s.comments = Count(j, "comments_count");
    s.reposts = Count(j, "reposts_count");
    s.likes = Count(j, "attitudes_count");
    if (withRepost && j.contains("retweeted_status") && j["retweeted_status"].is_object()) {
        s.repost = std::make_shared<NetStatus>(ReadStatus(j["retweeted_status"], false));
    }
    return s;
}

std::vector<NetStatus> ReadStatuses(const Json& j, const char* key) {
    std::vector<NetStatus> out;
    // A missing or non-array list is refused, and an empty array gives an empty vector. One
    // unreadable item refuses the whole list.
    if (!j.contains(key) || !j[key].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    for (const Json& item : j[key]) {
        out.push_back(ReadStatus(item));
    }
    return out;
}

// A Weibo mention names the screen name itself, which is what the client looks up.
std::optional<std::string> MentionByName(std::string_view name) {
    return std::string(name);
}

void WriteStatus(ReplyWriter& out, const NetStatus& status) {
    WriteNetStatus(out, status, true, MentionByName);
}

void WriteStatuses(ReplyWriter& out, std::string_view list, std::string_view item,
                   const std::vector<NetStatus>& statuses) {
    WriteNetStatuses(out, list, item, statuses, true, MentionByName);
}

// At least 1 and at most 3600 for a non-negative now: 7300 gives 3600 - 100 = 3500, and a time
// right on the hour gives a full 3600, never 0.
int64_t SecondsToNextHour(int64_t now) {
    return 3600 - now % 3600;
}

// Empty when there is no uid. A string is returned as is and a number is printed with dump(), so
// 1234 and "1234" give the same text.
std::string UidOf(const Json& j) {
    if (!j.contains("uid")) {
        return {};
    }
    return j["uid"].is_string() ? j["uid"].get<std::string>() : j["uid"].dump();
}

} // namespace

// Reads the fields as UTC with timegm and then undoes the zone. The sample gives month index 4 and
// an offset of 8 * 3600 + 0 = 28800 seconds, so the result is 17:46:55 minus eight hours, 09:46:55
// UTC. The weekday is read but never checked.
std::string WeiboTime(const std::string& text) {
    // "Tue May 31 17:46:55 +0800 2011"
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {}, month[4] = {}, zone[6] = {};
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    // The widths keep each %s inside its buffer: three characters plus the terminator, and five
    // for the zone. If any of the eight fields is missing, the result is an empty string.
    if (std::sscanf(text.c_str(), "%3s %3s %d %d:%d:%d %5s %d", weekday, month, &day, &hour,
                    &minute, &second, zone, &year) != 8) {
        return {};
    }
    const auto m = std::find_if(std::begin(kMonths), std::end(kMonths),
                                [&](const char* name) { return std::string_view(name) == month; });
    // A zone shorter than five characters leaves a zero byte from the initialiser in its place,
    // which fails the digit check, so "+08" is refused.
    const bool zoneOk =
        (zone[0] == '+' || zone[0] == '-') &&
        std::all_of(zone + 1, zone + 5, [](char c) { return c >= '0' && c <= '9'; });
    if (m == std::end(kMonths) || !zoneOk) {
        return {};
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = static_cast<int>(m - std::begin(kMonths));
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const int offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 +
                       ((zone[3] - '0') * 10 + (zone[4] - '0')) * 60;
    const int64_t local = static_cast<int64_t>(timegm(&tm));
    return FormatSandboxTime(zone[0] == '+' ? local - offset : local + offset);
}

namespace {

// Weibo serves these lists for the signed-in user only.
template <class Request>
void OwnAccountOnly(const Request& request, const char* what) {
    // A request without an ID, or with the signed-in account's own ID, passes; only a different ID
    // is refused, before anything is sent to Weibo.
    const std::string* id = request.Param("ID");
    if (id && *id != request.Account()) {
        throw NetworkRefusal{std::string("Weibo shows ") + what +
                             " of the signed-in user only; other users' are commercial APIs"};
    }
}

} // namespace

WeiboAdapter::WeiboAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
                           Clock clock)
    : RealAdapter("sina", {"Weibo", "Weibo's request budget is spent; try again later"},
                  std::move(config), grants, http, clock) {
    // Both list variants share one handler with a flag: Timeline serves home and user timelines,
    // and Users serves friends and followers. Liking and favouriting get NotCarried with the
    // action's name.
    Serve({
        {NetworkFunction::user, [this](Request& r) { User(r); }},
        {NetworkFunction::homeTimeline, [this](Request& r) { Timeline(r, true); }},
        {NetworkFunction::userTimeline, [this](Request& r) { Timeline(r, false); }},
        {NetworkFunction::updateStatus, [this](Request& r) { UpdateStatus(r); }},
        {NetworkFunction::comment, [this](Request& r) { Comment(r); }},
        {NetworkFunction::friends, [this](Request& r) { Users(r, true); }},
        {NetworkFunction::followers, [this](Request& r) { Users(r, false); }},
        {NetworkFunction::notify, [this](Request& r) { Notify(r); }},
        {NetworkFunction::commenting, [this](Request& r) { Commenting(r); }},
        {NetworkFunction::like, NotCarried("Liking")},
        {NetworkFunction::favourite, NotCarried("Adding to favourites")},
    });
}

// Sends nothing to Weibo and always returns a URL; the caller's state travels in it as the OAuth2
// state parameter.
std::optional<std::string> WeiboAdapter::BeginSignIn(const std::string& state) {
    return m_config.authBase + "/oauth2/authorize?" +
           FormEncode({{"client_id", m_config.clientId},
                       {"redirect_uri", m_config.callback},
                       {"response_type", "code"},
                       {"state", state},
                       {"display", "client"},
                       {"forcelogin", "true"}});
}

std::optional<SignInResult> WeiboAdapter::FinishSignIn(const Params& callback, const std::string&) {
    // A callback without a code ends the sign-in at once, before any request is sent.
    const std::string code = AuthorizationCode(callback);
    if (code.empty()) {
        return std::nullopt;
    }
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.authBase + "/oauth2/access_token";
    request.body = FormEncode({{"client_id", m_config.clientId},
                               {"client_secret", m_config.clientSecret},
                               {"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", m_config.callback}});
    const UpstreamResponse response = ReachAvailable(request);
    // Parsing with exceptions off yields a discarded value for text that is not JSON, so a
    // malformed body is a failed sign-in instead of a throw.
    const Json j = Json::parse(response.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("access_token") ||
        !j["access_token"].is_string() || !j.contains("uid")) {
        return std::nullopt; // a refused or used code answers with an error object
    }
    Grant grant;
    grant.network = m_name;
    // The Weibo uid becomes the account name, the same value Verify later compares with
    // get_token_info's uid.
    grant.accountName = UidOf(j);
    grant.accessToken = j["access_token"].get<std::string>();
    const int64_t now = m_clock();
    // A missing expires_in counts as 0, making the grant expire at now; with now = 1000 and
    // expires_in = 86400 it expires at 87400.
    const int64_t expiresIn = Count(j, "expires_in");
    grant.expiresAt = now + expiresIn;
    SignInResult result;
    result.accountName = grant.accountName;
    // The client is given the token m_grants issues for this grant, not Weibo's access token.
    result.accessToken = m_grants.Issue(grant, now).token;
    result.expireIn = expiresIn;
    return result;
}

std::string WeiboAdapter::Authorization(const Grant& grant) const {
    return "OAuth2 " + grant.accessToken;
}

RealAdapter::TokenCheck WeiboAdapter::Verify(const Grant& grant) {
    // Sent through m_http.Send itself, unlike FinishSignIn's ReachAvailable.
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.authBase + "/oauth2/get_token_info";
    request.body = FormEncode({{"access_token", grant.accessToken}});
    const UpstreamResponse response = m_http.Send(request);
    const Json j = Json::parse(response.body, nullptr, false);
    // No verdict when Weibo is down or answers with something that is not a JSON object; a 4xx
    // with a readable body is still judged below.
    if (response.status >= 500 || j.is_discarded() || !j.is_object()) {
        return TokenCheck::noWord;
    }
    // Any error code from 21300 through 21399 divides to 213 and counts as revoked; other answers
    // are judged by whose uid they carry.
    if (Count(j, "error_code") / 100 == 213) {
        return TokenCheck::revoked;
    }
    return UidOf(j) == grant.accountName ? TokenCheck::good : TokenCheck::otherAccount;
}

std::string WeiboAdapter::Checked(Request& request, const UpstreamResponse& response) {
    // A 5xx is refused as retryable before its body is even parsed.
    if (response.status >= 500) {
        throw NetworkRefusal{"Weibo is not available now; try again", kErrorRetry};
    }
    const Json j = ParseAnswer(kUnreadable, response.body);
    // An answer without error_code is good only below 400; a 4xx that does not say why counts as
    // unreadable.
    if (!j.contains("error_code")) {
        if (response.status >= 400) {
            throw NetworkRefusal{kUnreadable, kErrorRetry};
        }
        return response.body;
    }
    const int64_t code = Count(j, "error_code");
    if (code / 100 == 213) {
        // The code goes on after Revoked returns, so such an answer still ends in the generic
        // refusal at the bottom.
        Revoked(request);
    }
    // These codes call Hold and then still fall through to the generic refusal below.
    if (code == 10022 || code == 10023 || code == 10024) {
        // Weibo's budgets are counted by the hour; a Retry-After, should one come, says better.
        Hold(request, RetryAfter(response, SecondsToNextHour(m_clock())));
    }
    if (code == 20017 || code == 20019) {
        throw NetworkRefusal{"the same status was just posted", kErrorRepeated};
    }
    // Every remaining code, the revoked and budget ones included, ends here with only a message,
    // which carries Weibo's number.
    throw NetworkRefusal{"Weibo refused the request (error " + std::to_string(code) + ")"};
}

void WeiboAdapter::User(Request& request) {
    // ID wins when both ID and screen_name are given; a request with neither is refused before
    // anything is sent.
    const std::string* id = request.Param("ID");
    const std::string* screenName = request.Param("screen_name");
    std::string query;
    if (id) {
        query = FormEncode({{"uid", *id}});
    } else if (screenName) {
        query = FormEncode({{"screen_name", *screenName}});
    } else {
        throw NetworkRefusal{"\"ID\" or \"screen_name\" is required"};
    }
    const NetUser user = ReadUser(
        ParseAnswer(kUnreadable, Get(request, m_config.apiBase + "users/show.json?" + query)));
    WriteNetUser(request.out, user);
}

void WeiboAdapter::Timeline(Request& request, bool home) {
    const int64_t limit = LimitParam(request.params, 20, home ? 100 : 5);
    std::string url;
    if (home) {
        url = m_config.apiBase + "statuses/friends_timeline.json?" +
              FormEncode({{"count", std::to_string(limit)}});
    } else {
        // The user timeline is always fetched for the signed-in account, whose ID is the only one
        // OwnAccountOnly lets through.
        OwnAccountOnly(request, "the timeline");
        url = m_config.apiBase + "statuses/user_timeline.json?" +
              FormEncode({{"uid", request.Account()}, {"count", std::to_string(limit)}});
    }
    WriteStatuses(request.out, "result", "status",
                  ReadStatuses(ParseAnswer(kUnreadable, Get(request, url)), "statuses"));
}

void WeiboAdapter::Users(Request& request, bool friends) {
    // Checked first, so a refused ID costs no request to Weibo.
    OwnAccountOnly(request, friends ? "the friends" : "the followers");
    const int64_t limit = LimitParam(request.params, 5, 5);
    const std::string url =
        m_config.apiBase + (friends ? "friendships/friends.json?" : "friendships/followers.json?") +
        FormEncode({{"uid", request.Account()}, {"count", std::to_string(limit)}});
    const Json j = ParseAnswer(kUnreadable, Get(request, url));
    if (!j.contains("users") || !j["users"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    std::vector<NetUser> users;
    for (const Json& u : j["users"]) {
        users.push_back(ReadUser(u));
    }
    WriteNetUsers(request.out, users);
}

void WeiboAdapter::UpdateStatus(Request& request) {
    const std::string* text = request.Param("status");
    const std::string* replyTo = request.Param("reply_to");
    const std::string* repostOf = request.Param("retweet_id");
    std::vector<const std::string*> pictures;
    // Every pic parameter is collected, since a request can repeat the name; the checks below then
    // allow at most one.
    for (const auto& [name, value] : request.params) {
        if (name == "pic") {
            pictures.push_back(&value);
        }
    }
    // Order of cases: pictures with a comment or repost are refused first, then more than one
    // picture. retweet_id alone makes a repost. reply_to makes a comment even when retweet_id is
    // also given. Anything else is a new status through statuses/share.json.
    if (!pictures.empty() && (replyTo || repostOf)) {
        throw NetworkRefusal{"Weibo takes pictures with a new status only, not with a comment or "
                             "a repost"};
    }
    if (pictures.size() > 1) {
        throw NetworkRefusal{"Weibo takes at most one picture with a status"};
    }
    if (repostOf && !replyTo) {
        return Repost(request, *repostOf, text);
    }
    CheckStatusText(text, kTextLimit);
    Json answer;
    if (replyTo) {
        answer = ParseAnswer(
            kUnreadable,
            Post(request, m_config.apiBase + "comments/create.json",
                 FormEncode({{"comment", *text}, {"id", *replyTo}, {"rip", request.clientIp}})));
    } else {
        // Any block CutBlocks marks as a trend refuses the post before it is sent.
        const auto blocks = CutBlocks(*text, true, {});
        if (std::any_of(blocks.begin(), blocks.end(),
                        [](const TextBlock& b) { return b.type == "trend"; })) {
            throw NetworkRefusal{"Weibo's share function takes no #topic#"};
        }
        // Weibo's share function takes only posts that carry a link on the app's own domain.
        const std::string status = *text + " " + m_config.shareUrl;
        const std::string url = m_config.apiBase + "statuses/share.json";
        // Weibo has no field for a picture's description: "pic_alt" stays with the relay.
        std::string body;
        if (pictures.empty()) {
            // Without a picture the post is a plain form; with one it goes as multipart parts
            // carrying the same status and rip fields.
            body = Post(request, url, FormEncode({{"status", status}, {"rip", request.clientIp}}));
        } else {
            std::vector<UpstreamPart> parts{{"status", status, {}, {}},
                                            {"rip", request.clientIp, {}, {}}};
            parts.push_back(PicturePart("pic", *pictures.front()));
            body = PostParts(request, url, std::move(parts));
        }
        answer = ParseAnswer(kUnreadable, body);
    }
    // The answer of comments/create.json is read as a status too, so a reply comes back in the
    // same shape as a new post.
    WriteStatus(request.out, ReadStatus(answer));
}

void WeiboAdapter::Repost(Request& request, const std::string& id, const std::string* text) {
    // is_comment: 0 a repost only, 1 also a comment on this status, 2 on the original one, 3 on
    // both.
    const std::string* isComment = request.Param("is_comment");
    // Exactly one character from 0 to 3: "2" passes, while "02" and "4" are refused. An absent
    // is_comment is sent as "0".
    if (isComment && (isComment->size() != 1 || (*isComment)[0] < '0' || (*isComment)[0] > '3')) {
        throw NetworkRefusal{"\"is_comment\" must be 0, 1, 2 or 3"};
    }
    OAuthParams form = {{"id", id}, {"is_comment", isComment ? *isComment : "0"}};
    // Without a text Weibo reposts with its own words ("转发微博").
    if (text && !text->empty()) {
        // Only a non-empty text is length-checked and sent; an empty one is treated like none.
        CheckStatusText(text, kTextLimit);
        form.emplace_back("status", *text);
    }
    form.emplace_back("rip", request.clientIp);
    const Json answer = ParseAnswer(
        kUnreadable, Post(request, m_config.apiBase + "statuses/repost.json", FormEncode(form)));
    WriteStatus(request.out, ReadStatus(answer));
}

void WeiboAdapter::Comment(Request& request) {
    const std::string* id = request.Param("ID");
    if (!id || id->empty()) {
        throw NetworkRefusal{"\"ID\" must be a status id"};
    }
    const Json j = ParseAnswer(kUnreadable, Get(request, m_config.apiBase + "comments/show.json?" +
                                                             FormEncode({{"id", *id}})));
    if (!j.contains("comments") || !j["comments"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    // An empty comment list is answered with the refusal "None" rather than an empty reply.
    if (j["comments"].empty()) {
        throw NetworkRefusal{"None"}; // the client shows the status it already has
    }
    // The status comes from the first comment's status field. A comment without one yields an
    // empty object, which IdOf refuses as unreadable, so the whole call fails with kErrorRetry.
    const NetStatus status = ReadStatus(j["comments"][0].value("status", Json::object()));
    const auto comments = ReadStatuses(j, "comments");
    WriteStatus(request.out, status);
    WriteStatuses(request.out, "comments", "comment", comments);
}

void WeiboAdapter::Commenting(Request& request) {
    const std::string* id = request.Param("ID");
    if (!id || id->empty()) {
        throw NetworkRefusal{"\"ID\" must be a status id"};
    }
    const std::string* replyTo = request.Param("reply_to");
    if (replyTo && replyTo->empty()) {
        throw NetworkRefusal{"\"reply_to\" must be a comment id"};
    }
    const std::string* text = request.Param("comment");
    if (!text || text->empty()) {
        throw NetworkRefusal{"\"comment\" is required and must not be empty"};
    }
    // Checks run in order: non-empty, valid UTF-8, then at most 140 UTF-16 units, so a 141-unit
    // comment is refused before any request.
    if (!StorableText(*text)) {
        throw NetworkRefusal{"\"comment\" is not valid UTF-8 text"};
    }
    if (Utf16Length(*text) > kTextLimit) {
        throw NetworkRefusal{"\"comment\" is longer than " + std::to_string(kTextLimit) +
                             " characters"};
    }
    OAuthParams form = {{"id", *id}};
    if (replyTo) {
        form.emplace_back("cid", *replyTo);
    }
    form.emplace_back("comment", *text);
    form.emplace_back("rip", request.clientIp);
    // reply_to switches both the endpoint and the cid field, so the same text either answers a
    // comment or comments on the status.
    const std::string path = replyTo ? "comments/reply.json" : "comments/create.json";
    const Json answer =
        ParseAnswer(kUnreadable, Post(request, m_config.apiBase + path, FormEncode(form)));
    // The comment as a status of its own, with the status it is on and the comment it answers.
    WriteStatus(request.out, ReadStatus(answer, false));
    const Json& on = answer.contains("status") ? answer["status"] : Json();
    // Taken from the answer when it carries a status object; otherwise the requested ID is echoed
    // back.
    request.out.Str("status_id", on.is_object() ? IdOf(on) : *id);
    if (replyTo) {
        const Json& answered = answer.contains("reply_comment") ? answer["reply_comment"] : Json();
        // Likewise the answered comment's id, falling back to the reply_to sent.
        request.out.Str("reply_to", answered.is_object() ? IdOf(answered) : *replyTo);
    }
}

void WeiboAdapter::Notify(Request& request) {
    // Stays empty when no poll is due, so the reply is then an empty list.
    std::vector<NetNotify> items;
    const std::string& account = request.Account();
    // A poll every few seconds asks Weibo at most once a cache period: nothing new between.
    if (m_budget.NotifyDue(account)) {
        const Json unread = ParseAnswer(
            kUnreadable, Get(request, m_config.remindBase + "remind/unread_count.json?" +
                                          FormEncode({{"uid", account}})));
        const auto fetch = [&](const std::string& kind, const std::string& path, const char* key,
                               const auto& describe) {
            // The saved cursor for this kind; an empty one sends no since_id at all.
            const std::string since = Cursor(request, kind);
            OAuthParams query;
            if (!since.empty()) {
                query.emplace_back("since_id", since);
            }
            const Json j = ParseAnswer(
                kUnreadable, Get(request, m_config.apiBase + path + "?" + FormEncode(query)));
            if (!j.contains(key) || !j[key].is_array()) {
                throw NetworkRefusal{kUnreadable, kErrorRetry};
            }
            std::vector<NetStatus> read;
            std::vector<std::string> ids;
            // read is filled in the array's order, so each index Unseen returns points at the same
            // entry in j[key] and in read.
            for (const Json& entry : j[key]) {
                read.push_back(ReadStatus(entry));
                ids.push_back(read.back().id);
            }
            for (const size_t i : Unseen(request, kind, since, ids)) {
                items.push_back(describe(j[key][i], read[i]));
            }
        };
        // Each list is fetched only when the unread counts report something for it, so an idle
        // account costs one request per due poll.
        if (Count(unread, "mention_status") > 0) {
            fetch(
                "mention_status", "statuses/mentions.json", "statuses",
                [](const Json&, const NetStatus& s) {
                    return NetNotify{s.user.screenName + " 在微博中提到了你", "mention_status", s};
                });
        }
        if (Count(unread, "cmt") > 0) {
            // A comment whose status field is missing becomes an empty object, which ReadStatus
            // refuses as unreadable, failing the whole poll.
            fetch("comment", "comments/timeline.json", "comments",
                  [](const Json& entry, const NetStatus& c) {
                      // The notification opens the commented status.
                      NetStatus status = ReadStatus(entry.value("status", Json::object()));
                      return NetNotify{c.user.screenName + " 评论了你的微博：" + c.text, "comment",
                                       std::move(status)};
                  });
        }
    }
    // Written even when no poll was due or nothing was unseen, as an empty list.
    WriteNetNotifies(request.out, items, true, MentionByName);
}

} // namespace quillet::relay

#include "relay/networks/WeiboAdapter.h"

#include "relay/networks/NetworkReplies.h"
#include "relay/networks/SandboxAdapter.h"
#include "relay/networks/SandboxText.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace quillet::relay {

namespace {

using Json = nlohmann::json;

constexpr int kErrorRetry = 1;
constexpr int kErrorExpired = 2;
constexpr int kErrorRateLimit = 3;
constexpr int kErrorRepeated = 4;
constexpr int kTextLimit = 140;

const char kExpiredText[] = "the Weibo authorization has expired or was revoked; sign in again";
const char kRateLimited[] = "Weibo's request budget is spent; try again later";
const char kUnreadable[] = "Weibo sent an answer the relay cannot read; try again";

// Ids come from the string fields: numbers above 2^53 do not survive a double.
std::string IdOf(const Json& j) {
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

std::string Text(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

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
    if (!j.is_object()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    NetUser u;
    u.id = IdOf(j);
    u.screenName = Text(j, "screen_name");
    u.gender = Text(j, "gender");
    u.location = Text(j, "location");
    u.description = Text(j, "description");
    u.website = Text(j, "url");
    u.avatarLarge = Text(j, "avatar_large");
    u.avatarSmall = Text(j, "profile_image_url");
    u.verified = j.contains("verified") && j["verified"].is_boolean() && j["verified"].get<bool>();
    u.friends = Count(j, "friends_count");
    u.followers = Count(j, "followers_count");
    return u;
}

NetStatus ReadStatus(const Json& j, bool withRepost = true) {
    if (!j.is_object()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    NetStatus s;
    s.id = IdOf(j);
    s.text = Text(j, "text");
    s.pictureSmall = Text(j, "thumbnail_pic");
    s.pictureLarge = Text(j, "original_pic");
    if (s.pictureLarge.empty()) {
        s.pictureLarge = Text(j, "bmiddle_pic");
    }
    s.time = WeiboTime(Text(j, "created_at"));
    s.application = LinkText(Text(j, "source"));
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

Json ParseJson(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    return j;
}

int64_t SecondsToNextHour(int64_t now) {
    return 3600 - now % 3600;
}

} // namespace

std::string WeiboTime(const std::string& text) {
    // "Tue May 31 17:46:55 +0800 2011"
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {}, month[4] = {}, zone[6] = {};
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    if (std::sscanf(text.c_str(), "%3s %3s %d %d:%d:%d %5s %d", weekday, month, &day, &hour,
                    &minute, &second, zone, &year) != 8) {
        return {};
    }
    const auto m = std::find_if(std::begin(kMonths), std::end(kMonths),
                                [&](const char* name) { return std::string_view(name) == month; });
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

struct WeiboAdapter::Request {
    const Params& params;
    Grant grant;
    std::string clientIp;
    ReplyWriter& out;
    // Answers fetched for this call, kept for the account only once the whole reply was written
    // from them: an answer the relay could not read is asked for again next time.
    std::vector<std::pair<std::string, std::string>> fresh;

    const std::string* Param(std::string_view name) const { return OneParam(params, name); }

    // Weibo serves these lists for the signed-in user only.
    void OwnAccountOnly(const char* what) const {
        const std::string* id = Param("ID");
        if (id && *id != grant.accountName) {
            throw NetworkRefusal{std::string("Weibo shows ") + what +
                                 " of the signed-in user only; other users' are commercial APIs"};
        }
    }
};

WeiboAdapter::WeiboAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
                           Clock clock)
    : m_config(std::move(config)), m_grants(grants), m_http(http), m_clock(clock),
      m_budget(m_config.cacheTtl, clock) {}

std::optional<SignInResult> WeiboAdapter::SignIn(const std::string&, const std::string&) {
    return std::nullopt; // Weibo signs in on its own page only
}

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
    const auto code = std::find_if(callback.begin(), callback.end(),
                                   [](const auto& p) { return p.first == "code"; });
    if (code == callback.end() || code->second.empty()) {
        return std::nullopt;
    }
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.authBase + "/oauth2/access_token";
    request.body = FormEncode({{"client_id", m_config.clientId},
                               {"client_secret", m_config.clientSecret},
                               {"grant_type", "authorization_code"},
                               {"code", code->second},
                               {"redirect_uri", m_config.callback}});
    UpstreamResponse response;
    try {
        response = m_http.Send(request);
    } catch (const UpstreamError& e) {
        throw std::runtime_error(std::string("Weibo could not be reached (") + e.what() +
                                 "). Please try again.");
    }
    if (response.status >= 500) {
        throw std::runtime_error("Weibo is not available now. Please try again.");
    }
    const Json j = Json::parse(response.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("access_token") ||
        !j["access_token"].is_string() || !j.contains("uid")) {
        return std::nullopt; // a refused or used code answers with an error object
    }
    Grant grant;
    grant.network = m_name;
    grant.accountName = j["uid"].is_string() ? j["uid"].get<std::string>() : j["uid"].dump();
    grant.accessToken = j["access_token"].get<std::string>();
    const int64_t now = m_clock();
    const int64_t expiresIn = Count(j, "expires_in");
    grant.expiresAt = now + expiresIn;
    SignInResult result;
    result.accountName = grant.accountName;
    result.accessToken = m_grants.Issue(grant, now).token;
    result.expireIn = expiresIn;
    return result;
}

bool WeiboAdapter::TokenValid(const std::string& accountName, const Credentials& credentials) {
    const auto grant = m_grants.Find(m_name, credentials.accessToken, credentials.accessSecret);
    if (!grant || grant->accountName != accountName || grant->expiresAt <= m_clock()) {
        return false;
    }
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.authBase + "/oauth2/get_token_info";
    request.body = FormEncode({{"access_token", grant->accessToken}});
    try {
        const UpstreamResponse response = m_http.Send(request);
        const Json j = Json::parse(response.body, nullptr, false);
        if (response.status >= 500 || j.is_discarded() || !j.is_object()) {
            return true; // no word from Weibo: the relay's own record stands
        }
        if (Count(j, "error_code") / 100 == 213) {
            m_grants.Expire(m_name, accountName);
            return false;
        }
        const std::string uid =
            j.contains("uid")
                ? (j["uid"].is_string() ? j["uid"].get<std::string>() : j["uid"].dump())
                : std::string();
        return uid == accountName;
    } catch (const UpstreamError&) {
        return true;
    }
}

bool WeiboAdapter::Call(const std::string& category, const Params& params,
                        const Credentials& credentials, ReplyWriter& out, const Admit& admit,
                        const std::string& clientIp) {
    auto grant = m_grants.Find(m_name, credentials.accessToken, credentials.accessSecret);
    const int64_t now = m_clock();
    if (!grant || grant->expiresAt <= now) {
        out.Error(kExpiredText, kErrorExpired);
        return true;
    }
    if (admit && !admit(grant->accountName)) {
        return false;
    }
    Request request{params, std::move(*grant), clientIp, out, {}};
    try {
        const int64_t wait = m_budget.BlockedFor(request.grant.accountName);
        if (wait > 0) {
            throw NetworkRefusal{kRateLimited, kErrorRateLimit, wait};
        }
        Dispatch(category, request);
        m_budget.Keep(request.grant.accountName, std::move(request.fresh));
    } catch (const NetworkRefusal& refusal) {
        WriteRefusal(out, refusal);
    }
    return true;
}

void WeiboAdapter::Dispatch(const std::string& category, Request& request) {
    if (category == "user") {
        User(request);
    } else if (category == "public_timeline" || category == "timeline") {
        Timeline(request, category == "public_timeline");
    } else if (category == "friends" || category == "followers") {
        Users(request, category == "friends");
    } else if (category == "update_status") {
        UpdateStatus(request);
    } else if (category == "comment") {
        Comment(request);
    } else if (category == "notify") {
        Notify(request);
    } else {
        throw NetworkRefusal{"unknown category"};
    }
}

std::string WeiboAdapter::Checked(Request& request, const UpstreamResponse& response) {
    if (response.status >= 500) {
        throw NetworkRefusal{"Weibo is not available now; try again", kErrorRetry};
    }
    const Json j = ParseJson(response.body);
    if (!j.contains("error_code")) {
        if (response.status >= 400) {
            throw NetworkRefusal{kUnreadable, kErrorRetry};
        }
        return response.body;
    }
    const int64_t code = Count(j, "error_code");
    const std::string& account = request.grant.accountName;
    if (code / 100 == 213) {
        m_grants.Expire(m_name, account);
        m_budget.Forget(account);
        throw NetworkRefusal{kExpiredText, kErrorExpired};
    }
    if (code == 10022 || code == 10023 || code == 10024) {
        // Weibo's budgets are counted by the hour; a Retry-After, should one come, says better.
        const int64_t now = m_clock();
        const std::string retryAfter = response.Header("retry-after");
        const int64_t wait = retryAfter.empty()
                                 ? SecondsToNextHour(now)
                                 : std::max<int64_t>(1, std::atoll(retryAfter.c_str()));
        m_budget.Block(account, now + wait);
        throw NetworkRefusal{kRateLimited, kErrorRateLimit, wait};
    }
    if (code == 20017 || code == 20019) {
        throw NetworkRefusal{"the same status was just posted", kErrorRepeated};
    }
    throw NetworkRefusal{"Weibo refused the request (error " + std::to_string(code) + ")"};
}

std::string WeiboAdapter::Get(Request& request, const std::string& url) {
    const auto kept = m_budget.Cached(request.grant.accountName, url);
    if (kept) {
        return *kept;
    }
    UpstreamRequest upstream;
    upstream.url = url;
    upstream.headers.push_back("Authorization: OAuth2 " + request.grant.accessToken);
    UpstreamResponse response;
    try {
        response = m_http.Send(upstream);
    } catch (const UpstreamError&) {
        throw NetworkRefusal{"Weibo did not answer; try again", kErrorRetry};
    }
    std::string body = Checked(request, response);
    request.fresh.emplace_back(url, body);
    return body;
}

std::string WeiboAdapter::Post(Request& request, const std::string& url, const OAuthParams& form) {
    UpstreamRequest upstream;
    upstream.method = "POST";
    upstream.url = url;
    upstream.headers.push_back("Authorization: OAuth2 " + request.grant.accessToken);
    upstream.body = FormEncode(form);
    UpstreamResponse response;
    try {
        response = m_http.Send(upstream);
    } catch (const UpstreamError&) {
        throw NetworkRefusal{"Weibo did not answer; the post may or may not have been made",
                             kErrorRetry};
    }
    std::string body = Checked(request, response);
    m_budget.Forget(request.grant.accountName); // the next timeline shows the post
    return body;
}

void WeiboAdapter::User(Request& request) {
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
    const NetUser user =
        ReadUser(ParseJson(Get(request, m_config.apiBase + "users/show.json?" + query)));
    WriteNetUser(request.out, user);
}

void WeiboAdapter::Timeline(Request& request, bool home) {
    const int64_t limit = LimitParam(request.params, 20, home ? 100 : 5);
    std::string url;
    if (home) {
        url = m_config.apiBase + "statuses/friends_timeline.json?" +
              FormEncode({{"count", std::to_string(limit)}});
    } else {
        request.OwnAccountOnly("the timeline");
        url = m_config.apiBase + "statuses/user_timeline.json?" +
              FormEncode({{"uid", request.grant.accountName}, {"count", std::to_string(limit)}});
    }
    const auto statuses = ReadStatuses(ParseJson(Get(request, url)), "statuses");
    request.out.BeginList("result");
    for (const NetStatus& status : statuses) {
        request.out.BeginDict("status");
        WriteStatus(request.out, status);
        request.out.EndDict();
    }
    request.out.EndList();
}

void WeiboAdapter::Users(Request& request, bool friends) {
    request.OwnAccountOnly(friends ? "the friends" : "the followers");
    const int64_t limit = LimitParam(request.params, 5, 5);
    const std::string url =
        m_config.apiBase + (friends ? "friendships/friends.json?" : "friendships/followers.json?") +
        FormEncode({{"uid", request.grant.accountName}, {"count", std::to_string(limit)}});
    const Json j = ParseJson(Get(request, url));
    if (!j.contains("users") || !j["users"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    std::vector<NetUser> users;
    for (const Json& u : j["users"]) {
        users.push_back(ReadUser(u));
    }
    request.out.BeginList("result");
    for (const NetUser& user : users) {
        request.out.BeginDict("user");
        WriteNetUser(request.out, user);
        request.out.EndDict();
    }
    request.out.EndList();
}

void WeiboAdapter::UpdateStatus(Request& request) {
    const std::string* text = request.Param("status");
    if (!text || text->empty()) {
        throw NetworkRefusal{"\"status\" is required and must not be empty"};
    }
    if (!StorableText(*text)) {
        throw NetworkRefusal{"\"status\" is not valid UTF-8 text"};
    }
    if (Utf16Length(*text) > kTextLimit) {
        throw NetworkRefusal{"\"status\" is longer than " + std::to_string(kTextLimit) +
                             " characters"};
    }
    const std::string* replyTo = request.Param("reply_to");
    const std::string* repostOf = request.Param("retweet_id");
    Json answer;
    if (replyTo) {
        answer = ParseJson(Post(request, m_config.apiBase + "comments/create.json",
                                {{"comment", *text}, {"id", *replyTo}, {"rip", request.clientIp}}));
    } else if (repostOf) {
        const std::string* isComment = request.Param("is_comment");
        answer = ParseJson(Post(request, m_config.apiBase + "statuses/repost.json",
                                {{"id", *repostOf},
                                 {"status", *text},
                                 {"is_comment", isComment ? *isComment : "0"},
                                 {"rip", request.clientIp}}));
    } else {
        const auto blocks = CutBlocks(*text, true, {});
        if (std::any_of(blocks.begin(), blocks.end(),
                        [](const TextBlock& b) { return b.type == "trend"; })) {
            throw NetworkRefusal{"Weibo's share function takes no #topic#"};
        }
        // Weibo's share function takes only posts that carry a link on the app's own domain.
        answer = ParseJson(
            Post(request, m_config.apiBase + "statuses/share.json",
                 {{"status", *text + " " + m_config.shareUrl}, {"rip", request.clientIp}}));
    }
    WriteStatus(request.out, ReadStatus(answer));
}

void WeiboAdapter::Comment(Request& request) {
    const std::string* id = request.Param("ID");
    if (!id || id->empty()) {
        throw NetworkRefusal{"\"ID\" must be a status id"};
    }
    const Json j = ParseJson(
        Get(request, m_config.apiBase + "comments/show.json?" + FormEncode({{"id", *id}})));
    if (!j.contains("comments") || !j["comments"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    if (j["comments"].empty()) {
        throw NetworkRefusal{"None"}; // the client shows the status it already has
    }
    const NetStatus status = ReadStatus(j["comments"][0].value("status", Json::object()));
    const auto comments = ReadStatuses(j, "comments");
    WriteStatus(request.out, status);
    request.out.BeginList("comments");
    for (const NetStatus& comment : comments) {
        request.out.BeginDict("comment");
        WriteStatus(request.out, comment);
        request.out.EndDict();
    }
    request.out.EndList();
}

void WeiboAdapter::Notify(Request& request) {
    struct Item {
        std::string text, type;
        NetStatus object;
    };
    std::vector<Item> items;
    const std::string& account = request.grant.accountName;
    // A poll every few seconds asks Weibo at most once a cache period: nothing new between.
    if (m_budget.NotifyDue(account)) {
        const Json unread =
            ParseJson(Get(request, m_config.remindBase + "remind/unread_count.json?" +
                                       FormEncode({{"uid", account}})));
        const auto fetch = [&](const std::string& kind, const std::string& path, const char* key,
                               const auto& describe) {
            const std::string since = m_grants.Cursor(m_name, account, kind);
            OAuthParams query;
            if (!since.empty()) {
                query.emplace_back("since_id", since);
            }
            const Json j =
                ParseJson(Get(request, m_config.apiBase + path + "?" + FormEncode(query)));
            if (!j.contains(key) || !j[key].is_array()) {
                throw NetworkRefusal{kUnreadable, kErrorRetry};
            }
            std::string newest = since;
            for (const Json& entry : j[key]) {
                const NetStatus read = ReadStatus(entry);
                if (!since.empty() && !IdAfter(read.id, since)) {
                    continue; // delivered before
                }
                if (IdAfter(read.id, newest)) {
                    newest = read.id;
                }
                items.push_back(describe(entry, read));
            }
            if (newest != since) {
                m_grants.SetCursor(m_name, account, kind, newest);
            }
        };
        if (Count(unread, "mention_status") > 0) {
            fetch("mention_status", "statuses/mentions.json", "statuses",
                  [](const Json&, const NetStatus& s) {
                      return Item{s.user.screenName + " 在微博中提到了你", "mention_status", s};
                  });
        }
        if (Count(unread, "cmt") > 0) {
            fetch("comment", "comments/timeline.json", "comments",
                  [](const Json& entry, const NetStatus& c) {
                      // The notification opens the commented status.
                      NetStatus status = ReadStatus(entry.value("status", Json::object()));
                      return Item{c.user.screenName + " 评论了你的微博：" + c.text, "comment",
                                  std::move(status)};
                  });
        }
    }
    ReplyWriter& out = request.out;
    out.BeginDict("counts");
    out.Int("count", static_cast<int64_t>(items.size()));
    out.EndDict();
    out.BeginList("notifies");
    for (const Item& item : items) {
        out.BeginDict("notify");
        out.Str("text", item.text);
        out.Str("type", item.type);
        out.Str("object_id", item.object.id);
        out.BeginDict("object");
        WriteStatus(out, item.object);
        out.EndDict();
        out.EndDict();
    }
    out.EndList();
}

} // namespace quillet::relay

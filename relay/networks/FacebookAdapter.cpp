#include "relay/networks/FacebookAdapter.h"

#include "relay/networks/NetworkReplies.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace quillet::relay {

namespace {

using Json = nlohmann::json;

constexpr int kErrorRetry = 1;
constexpr int kErrorExpired = 2;
constexpr int kErrorRateLimit = 3;
constexpr int kErrorRepeated = 4;
// Facebook names no reset time: an account it throttled waits this long.
constexpr int64_t kBackOff = 300;

const char kExpiredText[] = "the Facebook authorization has expired or was revoked; sign in again";
const char kRateLimited[] = "Facebook's rate limit for this account is reached; try again later";
const char kUnreadable[] = "Facebook sent an answer the relay cannot read; try again";
const char kNoPosting[] = "Facebook lets no app post to a personal profile (since 2018); share "
                          "from Facebook itself";

const std::string kPostFields = "fields=id,message,created_time,full_picture,from,shares,"
                                "comments.limit(0).summary(true),reactions.limit(0).summary(true)";

Json ParseJson(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    return j;
}

std::string Text(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// "total_count" of a summary ("comments", "reactions"), or "count" of "shares".
int64_t Total(const Json& j, const char* edge, const char* summary, const char* key) {
    if (!j.contains(edge) || !j[edge].is_object()) {
        return 0;
    }
    const Json& e = summary ? j[edge].value(summary, Json::object()) : j[edge];
    return e.contains(key) && e[key].is_number_integer() ? e[key].get<int64_t>() : 0;
}

std::string IdOf(const Json& j) {
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    return j["id"].get<std::string>();
}

NetUser ReadUser(const Json& j) {
    NetUser u;
    u.id = IdOf(j);
    u.screenName = Text(j, "name");
    u.gender = "n";
    if (j.contains("picture") && j["picture"].is_object()) {
        u.avatarSmall = Text(j["picture"].value("data", Json::object()), "url");
        u.avatarLarge = u.avatarSmall;
    }
    return u;
}

NetStatus ReadPost(const Json& j) {
    NetStatus s;
    s.id = IdOf(j);
    s.text = Text(j, "message");
    s.time = IsoTime(Text(j, "created_time"));
    s.pictureLarge = Text(j, "full_picture");
    s.pictureSmall = s.pictureLarge;
    if (j.contains("from") && j["from"].is_object()) {
        s.user = ReadUser(j["from"]);
    }
    s.comments = Total(j, "comments", "summary", "total_count");
    s.likes = Total(j, "reactions", "summary", "total_count");
    s.reposts = Total(j, "shares", nullptr, "count");
    return s;
}

// Mentions on Facebook carry no name the client could look up: they stay plain text.
std::optional<std::string> NoMention(std::string_view) {
    return std::nullopt;
}

void WriteStatus(ReplyWriter& out, const NetStatus& status) {
    WriteNetStatus(out, status, false, NoMention);
}

} // namespace

struct FacebookAdapter::Request {
    const Params& params;
    Grant grant;
    ReplyWriter& out;
    std::vector<std::pair<std::string, std::string>> fresh;

    const std::string* Param(std::string_view name) const { return OneParam(params, name); }

    void OwnProfileOnly(const char* what) const {
        const std::string* id = Param("ID");
        if (id && *id != grant.accountName && *id != "me") {
            throw NetworkRefusal{std::string("Facebook shows ") + what +
                                 " of the signed-in person only"};
        }
    }
};

FacebookAdapter::FacebookAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
                                 Clock clock)
    : m_config(std::move(config)), m_grants(grants), m_http(http), m_clock(clock),
      m_budget(m_config.cacheTtl, clock) {}

std::optional<SignInResult> FacebookAdapter::SignIn(const std::string&, const std::string&) {
    return std::nullopt; // Facebook signs in on its own page only
}

std::optional<std::string> FacebookAdapter::BeginSignIn(const std::string& state) {
    return m_config.authBase + "/" + m_config.graphVersion + "/dialog/oauth?" +
           FormEncode({{"client_id", m_config.clientId},
                       {"redirect_uri", m_config.callback},
                       {"state", state},
                       {"scope", m_config.scopes}});
}

std::optional<std::pair<std::string, int64_t>> FacebookAdapter::Token(const OAuthParams& form) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.apiBase + "oauth/access_token";
    request.body = FormEncode(form);
    UpstreamResponse response;
    try {
        response = m_http.Send(request);
    } catch (const UpstreamError& e) {
        throw std::runtime_error(std::string("Facebook could not be reached (") + e.what() +
                                 "). Please try again.");
    }
    if (response.status >= 500) {
        throw std::runtime_error("Facebook is not available now. Please try again.");
    }
    const Json j = Json::parse(response.body, nullptr, false);
    if (response.status != 200 || j.is_discarded() || !j.is_object() ||
        Text(j, "access_token").empty()) {
        return std::nullopt;
    }
    const int64_t expiresIn = j.contains("expires_in") && j["expires_in"].is_number_integer()
                                  ? j["expires_in"].get<int64_t>()
                                  : 0;
    return std::pair{Text(j, "access_token"), expiresIn};
}

std::optional<SignInResult> FacebookAdapter::FinishSignIn(const Params& callback,
                                                          const std::string&) {
    const auto code = std::find_if(callback.begin(), callback.end(),
                                   [](const auto& p) { return p.first == "code"; });
    if (code == callback.end() || code->second.empty()) {
        return std::nullopt;
    }
    const auto shortLived = Token({{"client_id", m_config.clientId},
                                   {"redirect_uri", m_config.callback},
                                   {"client_secret", m_config.clientSecret},
                                   {"code", code->second}});
    if (!shortLived) {
        return std::nullopt;
    }
    // The dialog's token lasts hours; the long-lived one about 60 days.
    const auto longLived = Token({{"grant_type", "fb_exchange_token"},
                                  {"client_id", m_config.clientId},
                                  {"client_secret", m_config.clientSecret},
                                  {"fb_exchange_token", shortLived->first}});
    if (!longLived) {
        return std::nullopt;
    }
    UpstreamRequest me;
    me.url = m_config.apiBase + "me?fields=id";
    me.headers.push_back("Authorization: Bearer " + longLived->first);
    Grant grant;
    try {
        const UpstreamResponse response = m_http.Send(me);
        const Json j = Json::parse(response.body, nullptr, false);
        if (response.status != 200 || j.is_discarded()) {
            throw std::runtime_error("Facebook did not tell who signed in. Please try again.");
        }
        grant.accountName = IdOf(j);
    } catch (const UpstreamError& e) {
        throw std::runtime_error(std::string("Facebook could not be reached (") + e.what() +
                                 "). Please try again.");
    } catch (const NetworkRefusal&) {
        throw std::runtime_error("Facebook did not tell who signed in. Please try again.");
    }
    const int64_t now = m_clock();
    grant.network = m_name;
    grant.accessToken = longLived->first;
    grant.expiresAt = now + longLived->second;
    return SignInResult{grant.accountName, m_grants.Issue(grant, now).token, "", longLived->second};
}

bool FacebookAdapter::TokenValid(const std::string& accountName, const Credentials& credentials) {
    const auto grant = m_grants.Find(m_name, credentials.accessToken, credentials.accessSecret);
    if (!grant || grant->accountName != accountName || grant->expiresAt <= m_clock()) {
        return false;
    }
    UpstreamRequest me;
    me.url = m_config.apiBase + "me?fields=id";
    me.headers.push_back("Authorization: Bearer " + grant->accessToken);
    try {
        const UpstreamResponse response = m_http.Send(me);
        const Json j = Json::parse(response.body, nullptr, false);
        if (j.is_object() && j.contains("error")) {
            const Json& e = j["error"];
            const int64_t code =
                e.contains("code") && e["code"].is_number_integer() ? e["code"].get<int64_t>() : 0;
            if (code == 190 || code == 102) {
                m_grants.Expire(m_name, accountName);
                return false;
            }
            return true;
        }
        return response.status != 200 || j.is_discarded() || Text(j, "id") == accountName;
    } catch (const UpstreamError&) {
        return true; // no word from Facebook: the relay's own record stands
    }
}

bool FacebookAdapter::Call(const std::string& category, const Params& params,
                           const Credentials& credentials, ReplyWriter& out, const Admit& admit,
                           const std::string&) {
    auto grant = m_grants.Find(m_name, credentials.accessToken, credentials.accessSecret);
    if (!grant || grant->expiresAt <= m_clock()) {
        out.Error(kExpiredText, kErrorExpired);
        return true;
    }
    if (admit && !admit(grant->accountName)) {
        return false;
    }
    Request request{params, std::move(*grant), out, {}};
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

void FacebookAdapter::Dispatch(const std::string& category, Request& request) {
    if (category == "user") {
        User(request);
    } else if (category == "public_timeline" || category == "timeline") {
        Feed(request);
    } else if (category == "comment") {
        Comment(request);
    } else if (category == "friends") {
        Friends(request);
    } else if (category == "followers") {
        // Personal profiles have no followers in the Graph API.
        request.out.BeginList("result");
        request.out.EndList();
    } else if (category == "update_status") {
        throw NetworkRefusal{kNoPosting};
    } else if (category == "notify") {
        // No notifications since Graph API v2.4: nothing is ever waiting.
        request.out.BeginDict("counts");
        request.out.Int("count", 0);
        request.out.EndDict();
        request.out.BeginList("notifies");
        request.out.EndList();
    } else {
        throw NetworkRefusal{"unknown category"};
    }
}

std::string FacebookAdapter::Checked(Request& request, const UpstreamResponse& response) {
    const std::string& account = request.grant.accountName;
    const Json j = Json::parse(response.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        throw NetworkRefusal{response.status >= 500 ? "Facebook is not available now; try again"
                                                    : kUnreadable,
                             kErrorRetry};
    }
    if (!j.contains("error")) {
        if (response.status >= 400) {
            throw NetworkRefusal{kUnreadable, kErrorRetry};
        }
        return response.body;
    }
    const Json& e = j["error"];
    const int64_t code = e.is_object() && e.contains("code") && e["code"].is_number_integer()
                             ? e["code"].get<int64_t>()
                             : 0;
    if (code == 190 || code == 102) {
        m_grants.Expire(m_name, account);
        m_budget.Forget(account);
        throw NetworkRefusal{kExpiredText, kErrorExpired};
    }
    if (code == 4 || code == 17 || code == 32 || code == 341 || code == 613) {
        const std::string retryAfter = response.Header("retry-after");
        const int64_t wait =
            retryAfter.empty() ? kBackOff : std::max<int64_t>(1, std::atoll(retryAfter.c_str()));
        m_budget.Block(account, m_clock() + wait);
        throw NetworkRefusal{kRateLimited, kErrorRateLimit, wait};
    }
    if (code == 506) {
        throw NetworkRefusal{"the same status was just posted", kErrorRepeated};
    }
    if (code == 1 || code == 2 || response.status >= 500) {
        throw NetworkRefusal{"Facebook is not available now; try again", kErrorRetry};
    }
    const std::string message = e.is_object() ? Text(e, "message") : std::string();
    throw NetworkRefusal{"Facebook refused the request" + (message.empty() ? "" : ": " + message)};
}

std::string FacebookAdapter::Get(Request& request, const std::string& url) {
    const auto kept = m_budget.Cached(request.grant.accountName, url);
    if (kept) {
        return *kept;
    }
    UpstreamRequest upstream;
    upstream.url = url;
    upstream.headers.push_back("Authorization: Bearer " + request.grant.accessToken);
    UpstreamResponse response;
    try {
        response = m_http.Send(upstream);
    } catch (const UpstreamError&) {
        throw NetworkRefusal{"Facebook did not answer; try again", kErrorRetry};
    }
    std::string body = Checked(request, response);
    request.fresh.emplace_back(url, body);
    return body;
}

void FacebookAdapter::User(Request& request) {
    const std::string* id = request.Param("ID");
    const std::string who = id ? *id : "me";
    const Json j =
        ParseJson(Get(request, m_config.apiBase + PercentEncode(who) + "?fields=id,name,picture"));
    WriteNetUser(request.out, ReadUser(j));
}

void FacebookAdapter::Feed(Request& request) {
    request.OwnProfileOnly("the posts");
    const int64_t limit = LimitParam(request.params, 20, 100);
    const Json j = ParseJson(Get(request, m_config.apiBase + "me/feed?" + kPostFields +
                                              "&limit=" + std::to_string(limit)));
    if (!j.contains("data") || !j["data"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    std::vector<NetStatus> posts;
    for (const Json& p : j["data"]) {
        posts.push_back(ReadPost(p));
    }
    request.out.BeginList("result");
    for (const NetStatus& post : posts) {
        request.out.BeginDict("status");
        WriteStatus(request.out, post);
        request.out.EndDict();
    }
    request.out.EndList();
}

void FacebookAdapter::Comment(Request& request) {
    const std::string* id = request.Param("ID");
    if (!id || id->empty()) {
        throw NetworkRefusal{"\"ID\" must be a post id"};
    }
    const NetStatus post = ReadPost(
        ParseJson(Get(request, m_config.apiBase + PercentEncode(*id) + "?" + kPostFields)));
    const Json j = ParseJson(Get(request, m_config.apiBase + PercentEncode(*id) +
                                              "/comments?summary=true&fields=id,message,"
                                              "created_time,from"));
    if (!j.contains("data") || !j["data"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    if (j["data"].empty()) {
        throw NetworkRefusal{"None"}; // the client shows the post it already has
    }
    std::vector<NetStatus> comments;
    for (const Json& c : j["data"]) {
        comments.push_back(ReadPost(c));
    }
    WriteStatus(request.out, post);
    request.out.BeginList("comments");
    for (const NetStatus& comment : comments) {
        request.out.BeginDict("comment");
        WriteStatus(request.out, comment);
        request.out.EndDict();
    }
    request.out.EndList();
}

void FacebookAdapter::Friends(Request& request) {
    request.OwnProfileOnly("the friends");
    const int64_t limit = LimitParam(request.params, 100, 100);
    const Json j = ParseJson(
        Get(request,
            m_config.apiBase + "me/friends?fields=id,name,picture&limit=" + std::to_string(limit)));
    if (!j.contains("data") || !j["data"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    std::vector<NetUser> friends;
    for (const Json& u : j["data"]) {
        friends.push_back(ReadUser(u));
    }
    request.out.BeginList("result");
    for (const NetUser& u : friends) {
        request.out.BeginDict("user");
        WriteNetUser(request.out, u);
        request.out.EndDict();
    }
    request.out.EndList();
}

} // namespace quillet::relay

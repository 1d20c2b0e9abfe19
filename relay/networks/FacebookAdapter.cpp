/*
 * Serves the relay's network functions from Facebook's Graph API on a personal profile, read-only.
 * The constructor's Serve table maps each function to a handler, a fixed refusal or a fixed empty
 * reply. Sign-in is an OAuth dialog: BeginSignIn builds the dialog address. FinishSignIn trades
 * the callback's code for a short-lived token, then that token for a long-lived one, asks the
 * Graph API for the account's id and issues a relay token for the grant. Handlers fetch with Get
 * and parse with ParseAnswer, then turn Graph objects into NetStatus and NetUser through ReadPost
 * and ReadUser before writing replies. Checked maps a Graph answer to its body or to a
 * NetworkRefusal.
 */
#include "relay/networks/FacebookAdapter.h"

#include "relay/networks/NetworkJson.h"
#include "relay/networks/NetworkReplies.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace quillet::relay {

namespace {

// The codes carried by NetworkRefusal: kErrorRetry for answers worth trying again, kErrorRepeated
// for a status refused as just posted.
constexpr int kErrorRetry = 1;
constexpr int kErrorRepeated = 4;
// Facebook names no reset time: an account it throttled waits this long.
constexpr int64_t kBackOff = 300;

// Used both as the refusal for unreadable ids in ReadUser and ReadPost and as the refusal
// ParseAnswer is given.
const char kUnreadable[] = "Facebook sent an answer the relay cannot read; try again";
const char kNoPosting[] = "Facebook lets no app post to a personal profile (since 2018); share "
                          "from Facebook itself";

// Each edge asks for zero items plus a summary, so Total can read the counts without any comments
// or reactions being sent.
const std::string kPostFields = "fields=id,message,created_time,full_picture,from,shares,"
                                "comments.limit(0).summary(true),reactions.limit(0).summary(true)";

// "total_count" of a summary ("comments", "reactions"), or "count" of "shares".
int64_t Total(const Json& j, const char* edge, const char* summary, const char* key) {
    // A missing or non-object edge counts as 0. {"shares":{"count":3}} with no summary gives 3,
    // and {"comments":{"summary":{"total_count":5}}} gives 5.
    if (!j.contains(edge) || !j[edge].is_object()) {
        return 0;
    }
    const Json& e = summary ? j[edge].value(summary, Json::object()) : j[edge];
    return e.contains(key) && e[key].is_number_integer() ? e[key].get<int64_t>() : 0;
}

// Gender is always "n", and the one picture URL Facebook sends fills both avatar sizes.
NetUser ReadUser(const Json& j) {
    NetUser u;
    u.id = JsonStringId(kUnreadable, j);
    u.screenName = JsonText(j, "name");
    u.gender = "n";
    if (j.contains("picture") && j["picture"].is_object()) {
        u.avatarSmall = JsonText(j["picture"].value("data", Json::object()), "url");
        u.avatarLarge = u.avatarSmall;
    }
    return u;
}

// Comments are read with ReadPost too. Since a comment has no such edges, its comment, like and
// repost counts stay 0.
NetStatus ReadPost(const Json& j) {
    NetStatus s;
    s.id = JsonStringId(kUnreadable, j);
    s.text = JsonText(j, "message");
    s.time = IsoTime(JsonText(j, "created_time"));
    s.pictureLarge = JsonText(j, "full_picture");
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

void WriteStatuses(ReplyWriter& out, std::string_view list, std::string_view item,
                   const std::vector<NetStatus>& statuses) {
    WriteNetStatuses(out, list, item, statuses, false, NoMention);
}

// The "code" of a Graph API error object; 0 when it has none.
int64_t ErrorCode(const Json& error) {
    return error.is_object() && error.contains("code") && error["code"].is_number_integer()
               ? error["code"].get<int64_t>()
               : 0;
}

// Verify reports these codes as a revoked token, and Checked marks the request's account revoked.
bool Revoking(int64_t code) {
    return code == 190 || code == 102;
}

// No "ID", the signed-in account's own id or "me" passes. With ID "123" while signed in as "456",
// Feed refuses with "Facebook shows the posts of the signed-in person only".
template <class Request>
void OwnProfileOnly(const Request& request, const char* what) {
    const std::string* id = request.Param("ID");
    if (id && *id != request.Account() && *id != "me") {
        throw NetworkRefusal{std::string("Facebook shows ") + what +
                             " of the signed-in person only"};
    }
}

} // namespace

FacebookAdapter::FacebookAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
                                 Clock clock)
    : RealAdapter(
          "facebook",
          {"Facebook", "Facebook's rate limit for this account is reached; try again later"},
          std::move(config), grants, http, clock) {
    // Commenting, liking and adding to favourites get NotCarried rows. Posting always refuses with
    // kNoPosting, so a client hears why instead of failing silently.
    Serve({
        {NetworkFunction::user, [this](Request& r) { User(r); }},
        // Only the person's own posts: there is no News Feed to read.
        {NetworkFunction::homeTimeline, [this](Request& r) { Feed(r); }},
        {NetworkFunction::userTimeline, [this](Request& r) { Feed(r); }},
        {NetworkFunction::updateStatus, [](Request&) { throw NetworkRefusal{kNoPosting}; }},
        {NetworkFunction::comment, [this](Request& r) { Comment(r); }},
        {NetworkFunction::friends, [this](Request& r) { Friends(r); }},
        // Personal profiles have no followers in the Graph API.
        {NetworkFunction::followers, [](Request& r) { WriteNetUsers(r.out, {}); }},
        // No notifications since Graph API v2.4: nothing is ever waiting.
        {NetworkFunction::notify, [](Request& r) { WriteNetNotifies(r.out, {}, false, {}); }},
        {NetworkFunction::commenting, NotCarried("Commenting")},
        {NetworkFunction::like, NotCarried("Liking")},
        {NetworkFunction::favourite, NotCarried("Adding to favourites")},
    });
}

// The state rides through the dialog and comes back on the callback. The redirect_uri here must
// match the one sent again when the code is exchanged.
std::optional<std::string> FacebookAdapter::BeginSignIn(const std::string& state) {
    return m_config.authBase + "/" + m_config.graphVersion + "/dialog/oauth?" +
           FormEncode({{"client_id", m_config.clientId},
                       {"redirect_uri", m_config.callback},
                       {"state", state},
                       {"scope", m_config.scopes}});
}

// The answer is parsed without exceptions (nullptr, false), so a bad body becomes nothing rather
// than a throw. A missing "expires_in" gives 0.
std::optional<std::pair<std::string, int64_t>> FacebookAdapter::Token(const OAuthParams& form) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.apiBase + "oauth/access_token";
    request.body = FormEncode(form);
    const UpstreamResponse response = ReachAvailable(request);
    const Json j = Json::parse(response.body, nullptr, false);
    if (response.status != 200 || j.is_discarded() || !j.is_object() ||
        JsonText(j, "access_token").empty()) {
        return std::nullopt;
    }
    const int64_t expiresIn = j.contains("expires_in") && j["expires_in"].is_number_integer()
                                  ? j["expires_in"].get<int64_t>()
                                  : 0;
    return std::pair{JsonText(j, "access_token"), expiresIn};
}

std::optional<SignInResult> FacebookAdapter::FinishSignIn(const Params& callback,
                                                          const std::string&) {
    // An empty code means the person refused or the callback carried none, which ends the sign-in
    // with nothing.
    const std::string code = AuthorizationCode(callback);
    if (code.empty()) {
        return std::nullopt;
    }
    const auto shortLived = Token({{"client_id", m_config.clientId},
                                   {"redirect_uri", m_config.callback},
                                   {"client_secret", m_config.clientSecret},
                                   {"code", code}});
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
    // The long-lived token asks who signed in. Both a non-200 answer and a NetworkRefusal from
    // Reach become the runtime_error with a plain sentence that FinishSignIn promises.
    UpstreamRequest me;
    me.url = m_config.apiBase + "me?fields=id";
    Grant grant;
    grant.accessToken = longLived->first;
    me.headers.push_back("Authorization: " + Authorization(grant));
    try {
        const UpstreamResponse response = Reach(me);
        const Json j = Json::parse(response.body, nullptr, false);
        if (response.status != 200 || j.is_discarded()) {
            throw std::runtime_error("Facebook did not tell who signed in. Please try again.");
        }
        grant.accountName = JsonStringId(kUnreadable, j);
    } catch (const NetworkRefusal&) {
        throw std::runtime_error("Facebook did not tell who signed in. Please try again.");
    }
    // The expiry is absolute: with "expires_in" 5184000 it is now + 5184000. The result carries no
    // secret and the same seconds as expireIn.
    const int64_t now = m_clock();
    grant.network = m_name;
    grant.expiresAt = now + longLived->second;
    return SignInResult{grant.accountName, m_grants.Issue(grant, now).token, "", longLived->second};
}

// Sends through m_http.Send directly, so a Graph error body arrives here to be read. Codes in
// Revoking give revoked, any other error gives noWord, and a 200 for a different id gives
// otherAccount.
RealAdapter::TokenCheck FacebookAdapter::Verify(const Grant& grant) {
    UpstreamRequest me;
    me.url = m_config.apiBase + "me?fields=id";
    me.headers.push_back("Authorization: " + Authorization(grant));
    const UpstreamResponse response = m_http.Send(me);
    const Json j = Json::parse(response.body, nullptr, false);
    if (j.is_object() && j.contains("error")) {
        return Revoking(ErrorCode(j["error"])) ? TokenCheck::revoked : TokenCheck::noWord;
    }
    if (response.status != 200 || j.is_discarded()) {
        return TokenCheck::noWord;
    }
    return JsonText(j, "id") == grant.accountName ? TokenCheck::good : TokenCheck::otherAccount;
}

// An unreadable body is refused as retryable, with the "not available" sentence when the status is
// 500 or above.
std::string FacebookAdapter::Checked(Request& request, const UpstreamResponse& response) {
    const Json j = Json::parse(response.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        throw NetworkRefusal{response.status >= 500 ? "Facebook is not available now; try again"
                                                    : kUnreadable,
                             kErrorRetry};
    }
    // A body without "error" but with a status of 400 or more is still refused.
    if (!j.contains("error")) {
        if (response.status >= 400) {
            throw NetworkRefusal{kUnreadable, kErrorRetry};
        }
        return response.body;
    }
    const Json& e = j["error"];
    const int64_t code = ErrorCode(e);
    // Revoked and Hold run before any refusal is chosen, so the account is marked first. If they
    // return, the later checks pick the refusal: a code of 4 with message "x" ends in "Facebook
    // refused the request: x".
    if (Revoking(code)) {
        Revoked(request);
    }
    if (code == 4 || code == 17 || code == 32 || code == 341 || code == 613) {
        // Facebook names no reset time, so RetryAfter gets kBackOff, 300 seconds, as the wait to
        // use when the response names none.
        Hold(request, RetryAfter(response, kBackOff));
    }
    if (code == 506) {
        throw NetworkRefusal{"the same status was just posted", kErrorRepeated};
    }
    // Codes 1 and 2, and any 5xx, are refused as retryable.
    if (code == 1 || code == 2 || response.status >= 500) {
        throw NetworkRefusal{"Facebook is not available now; try again", kErrorRetry};
    }
    const std::string message = e.is_object() ? JsonText(e, "message") : std::string();
    throw NetworkRefusal{"Facebook refused the request" + (message.empty() ? "" : ": " + message)};
}

void FacebookAdapter::User(Request& request) {
    const std::string* id = request.Param("ID");
    // Without "ID" the signed-in person's profile is read through "me". A given id is
    // percent-encoded into the path.
    const std::string who = id ? *id : "me";
    const Json j = ParseAnswer(kUnreadable, Get(request, m_config.apiBase + PercentEncode(who) +
                                                             "?fields=id,name,picture"));
    WriteNetUser(request.out, ReadUser(j));
}

// Both timelines read the person's own feed, so a request for another profile is refused before
// Facebook is asked.
void FacebookAdapter::Feed(Request& request) {
    OwnProfileOnly(request, "the posts");
    const int64_t limit = LimitParam(request.params, 20, 100);
    const Json j =
        ParseAnswer(kUnreadable, Get(request, m_config.apiBase + "me/feed?" + kPostFields +
                                                  "&limit=" + std::to_string(limit)));
    // A missing "data" array is refused as retryable rather than answered with an empty list.
    if (!j.contains("data") || !j["data"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    std::vector<NetStatus> posts;
    for (const Json& p : j["data"]) {
        posts.push_back(ReadPost(p));
    }
    WriteStatuses(request.out, "result", "status", posts);
}

// The post is fetched first, then its comments, so each request makes two Graph calls. A post
// fetch that fails throws before the comments are asked for.
void FacebookAdapter::Comment(Request& request) {
    const std::string* id = request.Param("ID");
    if (!id || id->empty()) {
        throw NetworkRefusal{"\"ID\" must be a post id"};
    }
    const NetStatus post = ReadPost(ParseAnswer(
        kUnreadable, Get(request, m_config.apiBase + PercentEncode(*id) + "?" + kPostFields)));
    const Json j =
        ParseAnswer(kUnreadable, Get(request, m_config.apiBase + PercentEncode(*id) +
                                                  "/comments?summary=true&fields=id,message,"
                                                  "created_time,from"));
    if (!j.contains("data") || !j["data"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    // No comments answers "None" even though the post was fetched. The reply then carries no
    // status at all.
    if (j["data"].empty()) {
        throw NetworkRefusal{"None"}; // the client shows the post it already has
    }
    std::vector<NetStatus> comments;
    for (const Json& c : j["data"]) {
        comments.push_back(ReadPost(c));
    }
    // The post and its comments go into one reply, the post first.
    WriteStatus(request.out, post);
    WriteStatuses(request.out, "comments", "comment", comments);
}

void FacebookAdapter::Friends(Request& request) {
    OwnProfileOnly(request, "the friends");
    // The friends list comes from the signed-in person's "me/friends", with the count passed on
    // through LimitParam.
    const int64_t limit = LimitParam(request.params, 100, 100);
    const Json j = ParseAnswer(
        kUnreadable, Get(request, m_config.apiBase + "me/friends?fields=id,name,picture&limit=" +
                                      std::to_string(limit)));
    if (!j.contains("data") || !j["data"].is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    std::vector<NetUser> friends;
    for (const Json& u : j["data"]) {
        friends.push_back(ReadUser(u));
    }
    WriteNetUsers(request.out, friends);
}

} // namespace quillet::relay

/*
 * Carries the relay's network functions over X's API, and signs a person in with either OAuth 2.0
 * and PKCE or OAuth 1.0a, chosen by the config's oauth1 flag. Answers flow from Get, Post or
 * PostParts through Checked, which turns failures into NetworkRefusal, into ParseAnswer, and then
 * into Posts or ReadUser, which build the NetStatus and NetUser values the reply writers emit.
 * OAuth 1.0a sign-ins keep their request tokens in m_pending, guarded by m_pendingMutex, from
 * BeginOAuth1 until a callback or a PIN takes them. OAuth 2.0 grants are refreshed under
 * m_refreshing when they have expired, so that a refresh token is spent only once.
 */
#include "relay/networks/XAdapter.h"

#include "relay/Random.h"
#include "relay/networks/NetworkJson.h"
#include "relay/networks/NetworkReplies.h"
#include "relay/networks/SandboxAdapter.h"
#include "relay/networks/SandboxText.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

namespace quillet::relay {

namespace {

// Codes passed along with a NetworkRefusal: kErrorRetry where asking again may succeed, and
// kErrorRepeated for a post X refused as a duplicate.
constexpr int kErrorRetry = 1;
constexpr int kErrorRepeated = 4;
// The post text limit is handed to CheckStatusText, and the alt-text limit is measured with
// Utf16Length.
constexpr size_t kTextLimit = 280;
constexpr size_t kAltLimit = 1000;

// OAuth 1.0a: X's tokens never end (until revoked); the client is told ten years.
constexpr int64_t kNeverEnds = std::numeric_limits<int64_t>::max();
// Ten years of 365 days, 315,360,000 seconds, reported to the client while the stored grant itself
// uses kNeverEnds.
constexpr int64_t kOAuth1Lifetime = 10LL * 365 * 86400;
// A request token waits for its callback as long as the relay's sign-in state lasts.
constexpr int64_t kRequestTokenLifetime = 600;
// Upper bound on m_pending; once it is reached, BeginOAuth1 evicts the entry that expires soonest.
constexpr size_t kPendingSignIns = 1000;
// How many of the newest sign-ins a PIN shown by X is tried on.
constexpr size_t kPinTries = 3;

// Message used wherever X's answer is missing an expected part or cannot be parsed.
const char kUnreadable[] = "X sent an answer the relay cannot read; try again";

// Every post asked for with what the client shows: author, pictures, the post it quotes or
// reposts, and the mentions' ids.
const std::string kPostFields =
    "tweet.fields=created_at,public_metrics,referenced_tweets,attachments,entities,author_id&"
    "expansions=author_id,attachments.media_keys,referenced_tweets.id,referenced_tweets.id."
    "author_id&media.fields=url,preview_image_url&user.fields=profile_image_url,public_metrics,"
    "description,location,url,verified";
// Appended to single-user and user-list lookups so that ReadUser finds every field it reads.
const std::string kUserFields =
    "user.fields=profile_image_url,public_metrics,description,location,url,verified";

// Gives 0 when the key is absent or is not an integer, so missing metrics read as zero rather than
// failing.
int64_t Count(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : 0;
}

// X has no gender field, so "n" is set; the missing follower and following counts stay at their
// defaults.
NetUser ReadUser(const Json& j) {
    NetUser u;
    u.id = JsonStringId(kUnreadable, j);
    u.screenName = JsonText(j, "username");
    u.gender = "n";
    u.location = JsonText(j, "location");
    u.description = JsonText(j, "description");
    u.website = JsonText(j, "url");
    u.verified = j.contains("verified") && j["verified"].is_boolean() && j["verified"].get<bool>();
    u.avatarSmall = JsonText(j, "profile_image_url");
    u.avatarLarge = u.avatarSmall;
    // The large avatar is the small URL with its last "_normal" swapped for "_400x400", e.g.
    // "a_normal.jpg" becomes "a_400x400.jpg"; without that suffix both URLs are the same.
    const size_t normal = u.avatarLarge.rfind("_normal");
    if (normal != std::string::npos) {
        u.avatarLarge.replace(normal, 7, "_400x400");
    }
    if (j.contains("public_metrics") && j["public_metrics"].is_object()) {
        u.friends = Count(j["public_metrics"], "following_count");
        u.followers = Count(j["public_metrics"], "followers_count");
    }
    return u;
}

// An answer's posts with their "includes" joined by id.
class Posts {
public:
    // The maps hold pointers into answer, so a Posts must not outlive the Json it was built from.
    explicit Posts(const Json& answer) {
        if (answer.contains("includes") && answer["includes"].is_object()) {
            const Json& inc = answer["includes"];
            Index(inc, "users", "id", m_users);
            Index(inc, "media", "media_key", m_media);
            Index(inc, "tweets", "id", m_tweets);
        }
    }

    // The author comes from the includes when it is present; otherwise only author_id is kept.
    // reposts adds retweet_count and quote_count together, e.g. 3 and 2 give 5.
    NetStatus Read(const Json& t, bool withRepost = true) {
        NetStatus s;
        s.id = JsonStringId(kUnreadable, t);
        s.text = JsonText(t, "text");
        s.time = IsoTime(JsonText(t, "created_at"));
        const auto author = m_users.find(JsonText(t, "author_id"));
        if (author != m_users.end()) {
            s.user = ReadUser(*author->second);
        } else {
            s.user.id = JsonText(t, "author_id");
            s.user.gender = "n";
        }
        if (t.contains("public_metrics") && t["public_metrics"].is_object()) {
            const Json& m = t["public_metrics"];
            s.comments = Count(m, "reply_count");
            s.reposts = Count(m, "retweet_count") + Count(m, "quote_count");
            s.likes = Count(m, "like_count");
        }
        ReadPicture(t, s);
        // Mentions gather across every post read by this Posts, which is why Resolver covers a
        // whole page.
        ReadMentions(t);
        if (withRepost && t.contains("referenced_tweets") && t["referenced_tweets"].is_array()) {
            for (const Json& ref : t["referenced_tweets"]) {
                const std::string type = JsonText(ref, "type");
                const auto found = m_tweets.find(JsonText(ref, "id"));
                if ((type == "retweeted" || type == "quoted") && found != m_tweets.end()) {
                    // The first retweeted or quoted post found in the includes becomes the repost.
                    // It is read with withRepost false, so nesting stops at one level.
                    s.repost = std::make_shared<NetStatus>(Read(*found->second, false));
                    break;
                }
            }
        }
        return s;
    }

    // A mention's "extra" is the user's id on X.
    MentionResolver Resolver() const {
        // The lambda captures this, so the resolver is good only while this Posts lives.
        return [this](std::string_view name) -> std::optional<std::string> {
            const auto it = m_mentions.find(std::string(name));
            return it == m_mentions.end() ? std::nullopt : std::optional(it->second);
        };
    }

private:
    static void Index(const Json& inc, const char* list, const char* key,
                      std::map<std::string, const Json*>& into) {
        if (!inc.contains(list) || !inc[list].is_array()) {
            return;
        }
        for (const Json& item : inc[list]) {
            // emplace keeps the first item for a key, so a duplicated id in the includes resolves
            // to its first occurrence.
            into.emplace(JsonText(item, key), &item);
        }
    }

    // Only the first media key is used, because a NetStatus carries one picture. Each of url and
    // preview falls back to the other when it is empty.
    void ReadPicture(const Json& t, NetStatus& s) const {
        if (!t.contains("attachments") || !t["attachments"].contains("media_keys") ||
            !t["attachments"]["media_keys"].is_array() || t["attachments"]["media_keys"].empty()) {
            return;
        }
        const Json& key = t["attachments"]["media_keys"][0];
        const auto media = m_media.find(key.is_string() ? key.get<std::string>() : "");
        if (media == m_media.end()) {
            return;
        }
        const std::string url = JsonText(*media->second, "url");
        const std::string preview = JsonText(*media->second, "preview_image_url");
        s.pictureLarge = url.empty() ? preview : url;
        s.pictureSmall = preview.empty() ? url : preview;
    }

    void ReadMentions(const Json& t) {
        if (!t.contains("entities") || !t["entities"].contains("mentions") ||
            !t["entities"]["mentions"].is_array()) {
            return;
        }
        for (const Json& m : t["entities"]["mentions"]) {
            if (!JsonText(m, "username").empty() && !JsonText(m, "id").empty()) {
                // Only mentions that have both a username and an id are kept; a repeated username
                // keeps its first id.
                m_mentions.emplace(JsonText(m, "username"), JsonText(m, "id"));
            }
        }
    }

    std::map<std::string, const Json*> m_users, m_media, m_tweets;
    std::map<std::string, std::string> m_mentions;
};

} // namespace

XAdapter::XAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http, Verifier verifier,
                   Clock clock)
    : RealAdapter("twitter", {"X", "X's rate limit for this account is reached; try again later"},
                  std::move(config), grants, http, clock),
      m_verifier(std::move(verifier)) {
    // Every network function is bound here. The three that X lacks refuse through NotCarried, and
    // comment threads refuse with "None".
    Serve({
        {NetworkFunction::user, [this](Request& r) { User(r); }},
        {NetworkFunction::homeTimeline, [this](Request& r) { Timeline(r, true); }},
        {NetworkFunction::userTimeline, [this](Request& r) { Timeline(r, false); }},
        {NetworkFunction::updateStatus, [this](Request& r) { UpdateStatus(r); }},
        // X has no comment threads: the client shows the post.
        {NetworkFunction::comment, [](Request&) { throw NetworkRefusal{"None"}; }},
        {NetworkFunction::friends, [this](Request& r) { Users(r, true); }},
        {NetworkFunction::followers, [this](Request& r) { Users(r, false); }},
        {NetworkFunction::notify, [this](Request& r) { Notify(r); }},
        {NetworkFunction::commenting, NotCarried("Commenting")},
        {NetworkFunction::like, NotCarried("Liking")},
        {NetworkFunction::favourite, NotCarried("Adding to favourites")},
    });
}

std::optional<std::string> XAdapter::BeginSignIn(const std::string& state) {
    // With OAuth 1.0a, a request token has to be fetched from X before the person can be sent
    // anywhere.
    if (m_config.oauth1) {
        return BeginOAuth1(state);
    }
    return m_config.authBase + "/i/oauth2/authorize?" +
           FormEncode({{"response_type", "code"},
                       {"client_id", m_config.clientId},
                       {"redirect_uri", m_config.callback},
                       {"scope", m_config.scopes},
                       {"state", state},
                       {"code_challenge", PkceChallenge(m_verifier(state))},
                       {"code_challenge_method", "S256"}});
}

// Gives the raw body only when it is a 200 JSON object with a non-empty access_token, so callers
// may parse it again without checking. Any other answer gives nullopt.
std::optional<std::string> XAdapter::TokenRequest(const OAuthParams& form) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.apiBase + "oauth2/token";
    request.body = FormEncode(form);
    if (!m_config.clientSecret.empty()) {
        // A confidential client proves itself with Basic authentication.
        request.headers.push_back("Authorization: Basic " +
                                  Base64(m_config.clientId + ":" + m_config.clientSecret));
    }
    const UpstreamResponse response = ReachAvailable(request);
    // Parsing without exceptions yields a discarded value for a body that is not JSON, and that is
    // then treated as a failed exchange.
    const Json j = Json::parse(response.body, nullptr, false);
    if (response.status != 200 || j.is_discarded() || !j.is_object() ||
        JsonText(j, "access_token").empty()) {
        return std::nullopt;
    }
    return response.body;
}

std::optional<SignInResult> XAdapter::FinishSignIn(const Params& callback,
                                                   const std::string& state) {
    if (m_config.oauth1) {
        const std::string* token = FindParam(callback, "oauth_token");
        const std::string* verifier = FindParam(callback, "oauth_verifier");
        // The request token is removed even when the state then fails to match, so a callback is
        // never good twice.
        const auto request = token ? TakeRequestToken(*token) : std::nullopt;
        if (!request || !verifier || request->state != state) {
            return std::nullopt;
        }
        return ExchangeOAuth1(*token, *request, *verifier);
    }
    const std::string code = AuthorizationCode(callback);
    if (code.empty()) {
        return std::nullopt;
    }
    const auto answer = TokenRequest({{"code", code},
                                      {"grant_type", "authorization_code"},
                                      {"client_id", m_config.clientId},
                                      {"redirect_uri", m_config.callback},
                                      {"code_verifier", m_verifier(state)}});
    if (!answer) {
        return std::nullopt;
    }
    // Parsing that may throw is used here because TokenRequest has already checked the body.
    const Json token = Json::parse(*answer);
    Grant grant;
    grant.network = m_name;
    grant.accessToken = JsonText(token, "access_token");
    grant.refreshToken = JsonText(token, "refresh_token");
    const int64_t now = m_clock();
    // A missing expires_in counts as 0, making expiresAt equal to now. For example, now 1000 with
    // expires_in 7200 gives 8200.
    const int64_t expiresIn = Count(token, "expires_in");
    grant.expiresAt = now + expiresIn;
    // The account is the signed-in user's id, which the token answer does not carry.
    UpstreamRequest me;
    me.url = m_config.apiBase + "users/me";
    // Authorize signs the request, so it has to run after the URL is set.
    Authorize(me, grant);
    try {
        const UpstreamResponse response = Reach(me);
        const Json j = Json::parse(response.body, nullptr, false);
        if (response.status != 200 || j.is_discarded() || !j.contains("data")) {
            throw std::runtime_error("X did not tell who signed in. Please try again.");
        }
        grant.accountName = JsonStringId(kUnreadable, j["data"]);
    } catch (const NetworkRefusal&) {
        throw std::runtime_error("X did not tell who signed in. Please try again.");
    }
    // The client gets the relay's own token and secret from Issue; X's token stays in the store.
    const GrantStore::Issued issued = m_grants.Issue(grant, now, true);
    return SignInResult{grant.accountName, issued.token, issued.secret, expiresIn};
}

std::optional<std::string> XAdapter::BeginOAuth1(const std::string& state) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = m_config.authBase + "/oauth/request_token";
    request.headers.push_back(
        "Authorization: " + OAuth1Field(request, {m_config.clientId, m_config.clientSecret, {}, {}},
                                        {{"oauth_callback", m_config.callback}}));
    const UpstreamResponse response = ReachAvailable(request);
    const OAuthParams answer = DecodeForm(response.body);
    const std::string* token = FindParam(answer, "oauth_token");
    const std::string* secret = FindParam(answer, "oauth_token_secret");
    const std::string* confirmed = FindParam(answer, "oauth_callback_confirmed");
    // X must confirm the callback with "true"; any other answer, or a missing or empty token,
    // aborts the sign-in.
    if (response.status != 200 || !token || token->empty() || !secret || !confirmed ||
        *confirmed != "true") {
        throw std::runtime_error("X refused to begin the sign-in. Please try again.");
    }
    const int64_t now = m_clock();
    const std::lock_guard lock(m_pendingMutex);
    // Expired request tokens are only swept here, when a new sign-in begins.
    std::erase_if(m_pending, [now](const auto& p) { return p.second.expiresAt <= now; });
    // All entries share the same lifetime, so the soonest to expire is the oldest. The 1000th
    // pending sign-in pushes out the earliest one begun.
    if (m_pending.size() >= kPendingSignIns) {
        m_pending.erase(
            std::min_element(m_pending.begin(), m_pending.end(), [](const auto& a, const auto& b) {
                return a.second.expiresAt < b.second.expiresAt;
            }));
    }
    // The token secret is kept for signing the access-token exchange, and the state is kept for
    // matching the callback.
    m_pending[*token] = {*secret, state, now + kRequestTokenLifetime};
    return m_config.authBase + "/oauth/authorize?oauth_token=" + PercentEncode(*token);
}

std::optional<XAdapter::RequestToken> XAdapter::TakeRequestToken(const std::string& token) {
    const std::lock_guard lock(m_pendingMutex);
    const auto it = m_pending.find(token);
    // An expired entry is refused here but left in place until BeginOAuth1 sweeps it.
    if (it == m_pending.end() || it->second.expiresAt <= m_clock()) {
        return std::nullopt;
    }
    RequestToken taken = std::move(it->second);
    m_pending.erase(it);
    return taken;
}

// Only looks the entry up without taking it, so FinishSignIn can still take it once the state has
// been checked.
std::optional<std::string> XAdapter::CallbackState(const Params& callback) {
    // X comes back with oauth_token and oauth_verifier, or with denied=<token> when the person
    // said no.
    const std::string* token = FindParam(callback, "oauth_token");
    if (!token) {
        token = FindParam(callback, "denied");
    }
    if (!m_config.oauth1 || !token) {
        return std::nullopt;
    }
    const std::lock_guard lock(m_pendingMutex);
    const auto it = m_pending.find(*token);
    if (it == m_pending.end() || it->second.expiresAt <= m_clock()) {
        return std::nullopt;
    }
    return it->second.state;
}

std::optional<SignInResult> XAdapter::FinishSignInWithPin(const std::string& pin) {
    // A PIN only arises with the out-of-band callback "oob"; any other setup refuses.
    if (!m_config.oauth1 || m_config.callback != "oob") {
        return std::nullopt;
    }
    // The PIN names no request token: it is tried on the newest sign-ins begun here, which X
    // tells apart (a PIN is good for its own token only).
    std::vector<std::pair<std::string, RequestToken>> newest;
    {
        // Candidates are copied under the lock and exchanged after it is released, so no network
        // call holds m_pendingMutex.
        const std::lock_guard lock(m_pendingMutex);
        const int64_t now = m_clock();
        for (const auto& p : m_pending) {
            if (p.second.expiresAt > now) {
                newest.push_back(p);
            }
        }
    }
    // Because every lifetime is equal, sorting by expiresAt in descending order puts the sign-ins
    // begun most recently first.
    std::sort(newest.begin(), newest.end(),
              [](const auto& a, const auto& b) { return a.second.expiresAt > b.second.expiresAt; });
    // At most kPinTries exchanges are made. For example, five live sign-ins lead to tries on the
    // newest three only.
    newest.resize(std::min(newest.size(), kPinTries));
    for (const auto& [token, request] : newest) {
        auto result = ExchangeOAuth1(token, request, pin);
        if (result) {
            // The used request token is dropped; the result is ignored because another call may
            // already have taken it.
            TakeRequestToken(token);
            return result;
        }
    }
    return std::nullopt;
}

std::optional<SignInResult> XAdapter::ExchangeOAuth1(const std::string& token,
                                                     const RequestToken& request,
                                                     const std::string& verifier) {
    UpstreamRequest exchange;
    exchange.method = "POST";
    exchange.url = m_config.authBase + "/oauth/access_token";
    exchange.headers.push_back(
        "Authorization: " +
        OAuth1Field(exchange, {m_config.clientId, m_config.clientSecret, token, request.secret},
                    {{"oauth_verifier", verifier}}));
    const UpstreamResponse response = ReachAvailable(exchange);
    const OAuthParams answer = DecodeForm(response.body);
    const std::string* access = FindParam(answer, "oauth_token");
    const std::string* secret = FindParam(answer, "oauth_token_secret");
    const std::string* user = FindParam(answer, "user_id");
    // user_id must be non-empty and all digits, because it becomes the account name.
    if (response.status != 200 || !access || access->empty() || !secret || secret->empty() ||
        !user || user->empty() || user->find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    Grant grant;
    grant.network = m_name;
    grant.accountName = *user;
    grant.accessToken = *access;
    // The token's secret signs every call; it is sealed in the store like a refresh token.
    grant.refreshToken = *secret;
    // kNeverEnds keeps expiresAt above any clock value, so CurrentGrant never tries to refresh an
    // OAuth 1.0a grant.
    grant.expiresAt = kNeverEnds;
    const GrantStore::Issued issued = m_grants.Issue(grant, m_clock(), true);
    return SignInResult{grant.accountName, issued.token, issued.secret, kOAuth1Lifetime};
}

std::string XAdapter::OAuth1Field(const UpstreamRequest& request, const OAuth1Keys& keys,
                                  const OAuthParams& extra) {
    // Only a form body's parameters are signed; a JSON body is not.
    const bool form =
        request.method == "POST" && request.contentType == "application/x-www-form-urlencoded";
    // Each signature gets a fresh random nonce and the current clock as its timestamp, so a header
    // is built for one send only.
    return OAuth1Authorization(request.method, request.url, form ? request.body : "", keys, extra,
                               RandomHex(16), m_clock());
}

void XAdapter::Authorize(UpstreamRequest& request, const Grant& grant) {
    if (!m_config.oauth1) {
        // OAuth 2.0 grants take the base class's header.
        return RealAdapter::Authorize(request, grant);
    }
    // The signature covers the method, URL and form body, so these must be final before this call.
    // grant.refreshToken holds the token secret here.
    request.headers.push_back("Authorization: " +
                              OAuth1Field(request,
                                          {m_config.clientId, m_config.clientSecret,
                                           grant.accessToken, grant.refreshToken},
                                          {}));
}

std::optional<Grant> XAdapter::CurrentGrant(const Credentials& credentials) {
    auto grant = m_grants.Find(m_name, credentials.accessToken, credentials.accessSecret);
    const int64_t now = m_clock();
    // A grant that is unknown or still valid is returned without taking the lock.
    if (!grant || grant->expiresAt > now) {
        return grant;
    }
    // A refresh token works once: calls arriving together refresh one at a time, and a call that
    // waited finds the grant its predecessor renewed.
    const std::lock_guard lock(m_refreshing);
    // The grant is looked up again under the lock; if a call that waited finds it renewed, that
    // grant is returned as is.
    grant = m_grants.Find(m_name, credentials.accessToken, credentials.accessSecret);
    if (!grant || grant->expiresAt > now) {
        return grant;
    }
    // A grant with expiresAt of 0, or with no refresh token, cannot be renewed, so the call gets
    // nullopt.
    if (grant->expiresAt == 0 || grant->refreshToken.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> answer;
    try {
        answer = TokenRequest({{"refresh_token", grant->refreshToken},
                               {"grant_type", "refresh_token"},
                               {"client_id", m_config.clientId}});
    } catch (const std::runtime_error&) {
        // A network failure during the refresh leaves the grant untouched and asks the client to
        // retry.
        throw NetworkRefusal{"X did not answer; try again", kErrorRetry};
    }
    if (!answer) {
        // A refresh X refused expires the account's grant, so later calls fail without asking X
        // again.
        m_grants.Expire(m_name, grant->accountName);
        return std::nullopt;
    }
    const Json token = Json::parse(*answer);
    grant->accessToken = JsonText(token, "access_token");
    // X hands out a new refresh token with each refresh; the old one no longer works.
    if (!JsonText(token, "refresh_token").empty()) {
        grant->refreshToken = JsonText(token, "refresh_token");
    }
    grant->expiresAt = now + Count(token, "expires_in");
    // The store is keyed by the client's relay token, which stays the same while X's tokens change
    // underneath it.
    m_grants.Renew(credentials.accessToken, *grant);
    return grant;
}

RealAdapter::TokenCheck XAdapter::Verify(const Grant& grant) {
    UpstreamRequest me;
    me.url = m_config.apiBase + "users/me";
    Authorize(me, grant);
    // Sent with m_http directly rather than Reach, so Checked's refusals and holds do not apply;
    // every outcome maps to a TokenCheck.
    const UpstreamResponse response = m_http.Send(me);
    if (response.status == 401) {
        return TokenCheck::revoked;
    }
    const Json j = Json::parse(response.body, nullptr, false);
    if (response.status != 200 || j.is_discarded() || !j.contains("data")) {
        return TokenCheck::noWord;
    }
    // A token that works but belongs to a different user id gives otherAccount.
    return JsonText(j["data"], "id") == grant.accountName ? TokenCheck::good
                                                          : TokenCheck::otherAccount;
}

std::string XAdapter::Checked(Request& request, const UpstreamResponse& response) {
    if (response.status >= 500) {
        throw NetworkRefusal{"X is not available now; try again", kErrorRetry};
    }
    if (response.status == 401) {
        // A signature X did not accept (32) or a clock out of step (135) is the relay's fault,
        // not the token's: the grant stands.
        const Json j = Json::parse(response.body, nullptr, false);
        if (j.is_object() && j.contains("errors") && j["errors"].is_array() &&
            !j["errors"].empty() && j["errors"][0].is_object()) {
            // Only the first error's code is consulted; any other 401 goes to Revoked.
            const int64_t code = Count(j["errors"][0], "code");
            if (code == 32 || code == 135) {
                throw NetworkRefusal{"X did not accept the relay's signature; try again",
                                     kErrorRetry};
            }
        }
        Revoked(request);
    }
    if (response.status == 429) {
        const std::string reset = response.Header("x-rate-limit-reset");
        // X's windows are 15 minutes.
        const int64_t untilReset =
            reset.empty() ? 900 : std::max<int64_t>(1, std::atoll(reset.c_str()) - m_clock());
        Hold(request, RetryAfter(response, untilReset));
    }
    const Json j = ParseAnswer(kUnreadable, response.body);
    // X can answer 200 with errors and no data, and that is refused like an HTTP error.
    if (response.status >= 400 || (!j.contains("data") && j.contains("errors"))) {
        // The top-level detail is preferred, with the first error's detail as the fallback.
        std::string detail = JsonText(j, "detail");
        if (detail.empty() && j.contains("errors") && j["errors"].is_array() &&
            !j["errors"].empty()) {
            detail = JsonText(j["errors"][0], "detail");
        }
        if (detail.find("duplicate") != std::string::npos) {
            throw NetworkRefusal{"the same status was just posted", kErrorRepeated};
        }
        throw NetworkRefusal{"X refused the request" + (detail.empty() ? "" : ": " + detail)};
    }
    return response.body;
}

void XAdapter::User(Request& request) {
    const std::string* id = request.Param("ID");
    const std::string* screenName = request.Param("screen_name");
    std::string url;
    // ID wins over screen_name when both are given.
    if (id) {
        url = m_config.apiBase + "users/" + PercentEncode(*id) + "?" + kUserFields;
    } else if (screenName) {
        url = m_config.apiBase + "users/by/username/" + PercentEncode(*screenName) + "?" +
              kUserFields;
    } else {
        throw NetworkRefusal{"\"ID\" or \"screen_name\" is required"};
    }
    const Json j = ParseAnswer(kUnreadable, Get(request, url));
    // A missing data member becomes an empty object, so ReadUser gets an object in every case.
    WriteNetUser(request.out, ReadUser(j.value("data", Json::object())));
}

void XAdapter::Timeline(Request& request, bool home) {
    const std::string* id = request.Param("ID");
    // The home timeline is always the signed-in account's, so any ID is ignored there.
    const std::string user = home || !id ? request.Account() : *id;
    // The user timeline takes 5 to 100 a page, the home timeline 1 to 100.
    const int64_t limit = std::max<int64_t>(home ? 1 : 5, LimitParam(request.params, 20, 100));
    const std::string url = m_config.apiBase + "users/" + PercentEncode(user) +
                            (home ? "/timelines/reverse_chronological?" : "/tweets?") +
                            "max_results=" + std::to_string(limit) + "&" + kPostFields;
    const Json j = ParseAnswer(kUnreadable, Get(request, url));
    Posts posts(j);
    std::vector<NetStatus> statuses;
    // No data member means an empty page; data that is not an array is refused as unreadable.
    if (j.contains("data")) {
        if (!j["data"].is_array()) {
            throw NetworkRefusal{kUnreadable, kErrorRetry};
        }
        for (const Json& t : j["data"]) {
            statuses.push_back(posts.Read(t));
        }
    }
    WriteNetStatuses(request.out, "result", "status", statuses, false, posts.Resolver());
}

void XAdapter::Users(Request& request, bool friends) {
    const std::string* id = request.Param("ID");
    // Without ID, the lists are the signed-in account's.
    const std::string user = id ? *id : request.Account();
    const int64_t limit = LimitParam(request.params, 100, 1000);
    const std::string url = m_config.apiBase + "users/" + PercentEncode(user) +
                            (friends ? "/following?" : "/followers?") +
                            "max_results=" + std::to_string(limit) + "&" + kUserFields;
    const Json j = ParseAnswer(kUnreadable, Get(request, url));
    std::vector<NetUser> users;
    if (j.contains("data")) {
        if (!j["data"].is_array()) {
            throw NetworkRefusal{kUnreadable, kErrorRetry};
        }
        for (const Json& u : j["data"]) {
            users.push_back(ReadUser(u));
        }
    }
    WriteNetUsers(request.out, users);
}

void XAdapter::UpdateStatus(Request& request) {
    const std::string* text = request.Param("status");
    const std::string* repostOf = request.Param("retweet_id");
    const std::string* replyTo = request.Param("reply_to");
    const std::string& me = request.Account();
    const size_t pictures = CountParam(request.params, "pic");
    // Checked before anything is sent, so a refused repost uploads no pictures.
    if (pictures > 0 && repostOf) {
        throw NetworkRefusal{"X takes pictures with a new post or a reply only, not with a repost"};
    }
    // A missing or empty text with retweet_id makes a plain repost; text with retweet_id makes a
    // quote post instead.
    if (repostOf && (!text || text->empty())) {
        // A plain repost: X answers only that it was made, so the reposted post is shown.
        Post(request, m_config.apiBase + "users/" + PercentEncode(me) + "/retweets",
             Json{{"tweet_id", *repostOf}}.dump(), "application/json");
        const Json j = ParseAnswer(kUnreadable,
                                   Get(request, m_config.apiBase + "tweets/" +
                                                    PercentEncode(*repostOf) + "?" + kPostFields));
        Posts posts(j);
        WriteNetStatus(request.out, posts.Read(j.value("data", Json::object())), false,
                       posts.Resolver());
        return;
    }
    // The text is checked before any upload, so a text that is too long uploads no pictures.
    CheckStatusText(text, kTextLimit);
    Json body{{"text", *text}};
    // quote_tweet_id takes precedence: if both retweet_id and reply_to are given, the reply is not
    // sent.
    if (repostOf) {
        body["quote_tweet_id"] = *repostOf;
    } else if (replyTo) {
        body["reply"] = {{"in_reply_to_tweet_id", *replyTo}};
    }
    if (pictures > 0) {
        body["media"] = {{"media_ids", UploadPictures(request)}};
    }
    const Json j = ParseAnswer(
        kUnreadable, Post(request, m_config.apiBase + "tweets", body.dump(), "application/json"));
    // X answers with the new post's id and text only.
    NetStatus status;
    status.id = JsonStringId(kUnreadable, j.value("data", Json::object()));
    status.text = JsonText(j["data"], "text");
    // The time is the relay's clock, since X's answer has no time, and the author is only the
    // account id.
    status.time = FormatSandboxTime(m_clock());
    status.user.id = me;
    status.user.gender = "n";
    WriteNetStatus(request.out, status, false, {});
}

std::vector<std::string> XAdapter::UploadPictures(Request& request) {
    std::vector<UpstreamPart> pictures;
    std::vector<std::string> alts;
    // Pictures and alt texts pair by their order: the i-th pic_alt describes the i-th pic, and alt
    // texts beyond the picture count are still length-checked.
    for (const auto& [name, value] : request.params) {
        if (name == "pic") {
            pictures.push_back(PicturePart("media", value));
        } else if (name == "pic_alt") {
            alts.push_back(value);
        }
    }
    const bool gif = std::any_of(pictures.begin(), pictures.end(), [](const UpstreamPart& p) {
        return p.contentType == "image/gif";
    });
    // A GIF is refused only when other pictures come with it; every check runs before the first
    // upload.
    if (gif && pictures.size() > 1) {
        throw NetworkRefusal{"X takes a GIF only alone, without other pictures in the post"};
    }
    for (const std::string& alt : alts) {
        if (Utf16Length(alt) > kAltLimit) {
            throw NetworkRefusal{"X takes a picture's description of at most " +
                                 std::to_string(kAltLimit) + " characters"};
        }
    }
    // Media nobody posts ends at X by itself a day later: a post refused after its uploads
    // leaves nothing behind.
    std::vector<std::string> ids;
    for (size_t i = 0; i < pictures.size(); ++i) {
        // The type is copied before pictures[i] is moved into the upload.
        const std::string type = pictures[i].contentType;
        const Json j = ParseAnswer(
            kUnreadable, PostParts(request, m_config.apiBase + "media/upload",
                                   {std::move(pictures[i]),
                                    {"media_category", gif ? "tweet_gif" : "tweet_image", {}, {}},
                                    {"media_type", type, {}, {}}}));
        ids.push_back(JsonStringId(kUnreadable, j.value("data", Json::object())));
        // An empty or absent alt text sends no metadata call for that picture.
        if (i < alts.size() && !alts[i].empty()) {
            Post(request, m_config.apiBase + "media/metadata",
                 Json{{"id", ids.back()}, {"metadata", {{"alt_text", {{"text", alts[i]}}}}}}.dump(),
                 "application/json");
        }
    }
    return ids;
}

void XAdapter::Notify(Request& request) {
    const std::string& me = request.Account();
    std::vector<NetNotify> mentions;
    std::optional<Posts> posts;
    // A poll every few seconds asks X at most once a cache period: nothing new between.
    if (m_budget.NotifyDue(me)) {
        const std::string since = Cursor(request, "mention");
        std::string url =
            m_config.apiBase + "users/" + PercentEncode(me) + "/mentions?" + kPostFields;
        if (!since.empty()) {
            // With a stored cursor, only mentions newer than it are asked for.
            url += "&since_id=" + PercentEncode(since);
        }
        const Json j = ParseAnswer(kUnreadable, Get(request, url));
        posts.emplace(j);
        std::vector<NetStatus> read;
        std::vector<std::string> ids;
        if (j.contains("data") && j["data"].is_array()) {
            for (const Json& t : j["data"]) {
                // read and ids are filled in step, so the indices from Unseen index into read.
                read.push_back(posts->Read(t));
                ids.push_back(read.back().id);
            }
        }
        for (const size_t i : Unseen(request, "mention", since, ids)) {
            // The notice text is the author's screen name followed by a fixed phrase.
            mentions.push_back(
                {read[i].user.screenName + " 在推文中提到了你", "mention_status", read[i]});
        }
    }
    // The Posts behind the resolver lives in this scope, so the resolver stays valid while the
    // reply is written.
    WriteNetNotifies(request.out, mentions, false, posts ? posts->Resolver() : MentionResolver{});
}

} // namespace quillet::relay

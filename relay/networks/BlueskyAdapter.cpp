#include "relay/networks/BlueskyAdapter.h"

#include "relay/db/StoreError.h"
#include "relay/networks/BlueskyText.h"
#include "relay/networks/NetworkJson.h"
#include "relay/networks/NetworkReplies.h"
#include "relay/networks/SandboxAdapter.h"
#include "relay/upstream/OAuth.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace quillet::relay {

namespace {

constexpr int kErrorRetry = 1;
constexpr int kErrorExpired = 2;
constexpr int kErrorRateLimit = 3;
constexpr int kErrorRepeated = 4;
// Refreshed this long before the access token ends, so a call never carries a dying one.
constexpr int64_t kRefreshAhead = 60;
// The same text again from the same account within this time is taken for a double send.
constexpr int64_t kRepeatWindow = 600;
// The network's own limit: 300 characters as a person counts them, 3000 bytes.
constexpr size_t kMaxBytes = 3000;

const char kExpiredText[] = "the Bluesky session has expired or its app password was revoked; "
                            "sign in again";
const char kRateLimited[] = "Bluesky's rate limit is reached; try again later";
const char kUnreadable[] = "Bluesky sent an answer the relay cannot read; try again";
const char kNoAnswer[] = "Bluesky did not answer; try again";

// The network answered that the access token is no longer good: refresh it and ask again.
struct StaleToken {};

// Seconds until a 429's "ratelimit-reset" (Unix time); five minutes, the network's window, when
// it sent none.
int64_t ResetWait(const UpstreamResponse& response, int64_t now) {
    const std::string reset = response.Header("ratelimit-reset");
    return reset.empty() ? 300 : std::max<int64_t>(1, std::atoll(reset.c_str()) - now);
}

int64_t Count(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>()
                                                                          : 0;
}

const Json& Field(const Json& j, const char* key) {
    static const Json none;
    return j.is_object() && j.contains(key) ? j[key] : none;
}

// The "exp" claim of a JWT, read without checking it: the network checks its own tokens.
int64_t JwtExpiry(const std::string& jwt) {
    const size_t first = jwt.find('.');
    const size_t second = first == std::string::npos ? first : jwt.find('.', first + 1);
    if (second == std::string::npos) {
        return 0;
    }
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string payload;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = first + 1; i < second; ++i) {
        const size_t v = alphabet.find(jwt[i]);
        if (v == std::string::npos) {
            return 0;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            payload += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    const Json claims = Json::parse(payload, nullptr, false);
    return claims.is_object() ? Count(claims, "exp") : 0;
}

std::string NowIso(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return text;
}

// The app view's avatar address and its small version.
void Avatar(NetUser& u, const std::string& url) {
    u.avatarLarge = url;
    u.avatarSmall = url;
    const size_t at = url.find("/img/avatar/");
    if (at != std::string::npos) {
        u.avatarSmall.replace(at, 12, "/img/avatar_thumbnail/");
    }
}

NetUser ReadUser(const Json& j) {
    NetUser u;
    u.id = JsonText(j, "did");
    if (u.id.empty()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    u.screenName = JsonText(j, "handle");
    u.gender = "n";
    u.description = JsonText(j, "description");
    Avatar(u, JsonText(j, "avatar"));
    u.friends = Count(j, "followsCount");
    u.followers = Count(j, "followersCount");
    return u;
}

std::vector<ShownFacet> ReadFacets(const Json& record) {
    std::vector<ShownFacet> shown;
    const Json& facets = Field(record, "facets");
    if (!facets.is_array()) {
        return shown;
    }
    for (const Json& f : facets) {
        const Json& index = Field(f, "index");
        const Json& features = Field(f, "features");
        if (!features.is_array() || features.empty() || !index.is_object()) {
            continue;
        }
        const Json& feature = features[0];
        const std::string type = JsonText(feature, "$type");
        ShownFacet s{{Facet::Kind::link,
                      static_cast<size_t>(Count(index, "byteStart")),
                      static_cast<size_t>(Count(index, "byteEnd")),
                      {}},
                     {}};
        if (type == "app.bsky.richtext.facet#link") {
            s.facet.value = JsonText(feature, "uri");
        } else if (type == "app.bsky.richtext.facet#mention") {
            s.facet.kind = Facet::Kind::mention;
            s.did = JsonText(feature, "did");
        } else if (type == "app.bsky.richtext.facet#tag") {
            s.facet.kind = Facet::Kind::tag;
            s.facet.value = JsonText(feature, "tag");
        } else {
            continue;
        }
        shown.push_back(std::move(s));
    }
    return shown;
}

} // namespace

BlueskyAdapter::BlueskyAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
                               PostId postId, Clock clock)
    : RealAdapter("bluesky", {"Bluesky", kRateLimited}, std::move(config), grants, http, clock),
      m_postId(std::move(postId)) {
    Serve({
        {NetworkFunction::user, Renewing(&BlueskyAdapter::User)},
        {NetworkFunction::homeTimeline, Renewing(&BlueskyAdapter::HomeTimeline)},
        {NetworkFunction::userTimeline, Renewing(&BlueskyAdapter::UserTimeline)},
        {NetworkFunction::updateStatus, Renewing(&BlueskyAdapter::UpdateStatus)},
        {NetworkFunction::comment, Renewing(&BlueskyAdapter::Comment)},
        {NetworkFunction::friends, Renewing(&BlueskyAdapter::Friends)},
        {NetworkFunction::followers, Renewing(&BlueskyAdapter::Followers)},
        {NetworkFunction::notify, Renewing(&BlueskyAdapter::Notify)},
        {NetworkFunction::commenting, NotCarried("Commenting")},
        {NetworkFunction::like, NotCarried("Liking")},
        {NetworkFunction::favourite, NotCarried("Adding to favourites")},
    });
}

std::string BlueskyAdapter::Xrpc(const std::string& method, const std::string& query) const {
    return m_config.service + "/xrpc/" + method + (query.empty() ? "" : "?" + query);
}

std::optional<SignInResult> BlueskyAdapter::SignIn(const std::string& handle,
                                                   const std::string& appPassword) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = Xrpc("com.atproto.server.createSession");
    request.contentType = "application/json";
    request.body = Json{{"identifier", handle}, {"password", appPassword}}.dump();
    const UpstreamResponse response = ReachAvailable(request);
    if (response.status == 429) {
        throw std::runtime_error("Bluesky allows only a few sign-ins per account in a while. "
                                 "Please try again later.");
    }
    const Json j = Json::parse(response.body, nullptr, false);
    if (response.status != 200 || !j.is_object() || JsonText(j, "accessJwt").empty() ||
        JsonText(j, "did").empty()) {
        return std::nullopt;
    }
    Grant grant;
    grant.network = m_name;
    grant.accountName = JsonText(j, "did");
    grant.accessToken = JsonText(j, "accessJwt");
    grant.refreshToken = JsonText(j, "refreshJwt");
    const int64_t now = m_clock();
    grant.expiresAt = std::max(now + 1, JwtExpiry(grant.accessToken));
    // The relay refreshes the session for as long as the refresh token lives.
    const int64_t refreshEnd = JwtExpiry(grant.refreshToken);
    const GrantStore::Issued issued = m_grants.Issue(grant, now);
    return SignInResult{grant.accountName,
                        issued.token,
                        {},
                        std::max<int64_t>(refreshEnd - now, grant.expiresAt - now)};
}

bool BlueskyAdapter::Refresh(const std::string& relayToken, Grant& grant) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = Xrpc("com.atproto.server.refreshSession");
    request.contentType.clear(); // the call takes no input, and refuses a form
    request.headers.push_back("Authorization: Bearer " + grant.refreshToken);
    UpstreamResponse response;
    try {
        response = m_http.Send(request);
    } catch (const UpstreamError&) {
        throw NetworkRefusal{kNoAnswer, kErrorRetry};
    }
    if (response.status >= 500) {
        throw NetworkRefusal{kNoAnswer, kErrorRetry};
    }
    if (response.status == 429) {
        const int64_t wait = RetryAfter(response, ResetWait(response, m_clock()));
        m_budget.Block(grant.accountName, m_clock() + wait);
        try {
            m_grants.Hold(m_name, grant.accountName, m_clock() + wait);
        } catch (const StoreError&) {
            // This relay holds the account back all the same.
        }
        throw NetworkRefusal{kRateLimited, kErrorRateLimit, wait};
    }
    const Json j = Json::parse(response.body, nullptr, false);
    const std::string error = j.is_object() ? JsonText(j, "error") : std::string();
    // Only a refusal of the session itself ends it; any other answer leaves it for next time.
    if (response.status == 401 || error == "ExpiredToken" || error == "InvalidToken" ||
        error == "AuthMissing") {
        m_grants.Expire(m_name, grant.accountName);
        m_budget.Forget(grant.accountName);
        return false;
    }
    if (response.status != 200 || !j.is_object() || JsonText(j, "accessJwt").empty() ||
        JsonText(j, "refreshJwt").empty()) {
        throw NetworkRefusal{"Bluesky did not renew the session; try again", kErrorRetry};
    }
    grant.accessToken = JsonText(j, "accessJwt");
    // Each refresh hands out a new refresh token; the old one no longer works.
    grant.refreshToken = JsonText(j, "refreshJwt");
    grant.expiresAt = std::max(m_clock() + 1, JwtExpiry(grant.accessToken));
    m_grants.Renew(relayToken, grant);
    return true;
}

std::optional<Grant> BlueskyAdapter::Current(const std::string& relayToken,
                                             const std::string& stale) {
    const auto usable = [&](const std::optional<Grant>& g) {
        return g->expiresAt > m_clock() + kRefreshAhead &&
               (stale.empty() || g->accessToken != stale);
    };
    auto grant = m_grants.Find(m_name, relayToken);
    if (!grant || grant->expiresAt == 0) {
        return std::nullopt;
    }
    // A held account asks nothing before its reset, not even for a new access token; the base
    // refuses the call then.
    if (usable(grant) || m_budget.BlockedFor(grant->accountName) > 0 ||
        grant->heldUntil > m_clock()) {
        return grant;
    }
    // A refresh token works once: calls arriving together refresh one at a time, and a call that
    // waited finds the grant its predecessor renewed.
    const std::lock_guard lock(m_refreshing);
    grant = m_grants.Find(m_name, relayToken);
    if (!grant || grant->expiresAt == 0) {
        return std::nullopt;
    }
    if (usable(grant)) {
        return grant;
    }
    if (!Refresh(relayToken, *grant)) {
        return std::nullopt;
    }
    return grant;
}

std::optional<Grant> BlueskyAdapter::CurrentGrant(const Credentials& credentials) {
    return Current(credentials.accessToken);
}

RealAdapter::TokenCheck BlueskyAdapter::Verify(const Grant&) {
    // The grant was just found or renewed: the network vouched for the session then.
    return TokenCheck::good;
}

RealAdapter::Handler BlueskyAdapter::Renewing(void (BlueskyAdapter::*function)(Request&)) {
    return [this, function](Request& request) {
        try {
            (this->*function)(request);
            return;
        } catch (const StaleToken&) {
        }
        request.fresh.clear();
        auto grant = Current(request.relayToken, request.grant.accessToken);
        if (!grant) {
            Revoked(request);
        }
        request.grant = std::move(*grant);
        try {
            (this->*function)(request);
        } catch (const StaleToken&) {
            Revoked(request);
        }
    };
}

std::string BlueskyAdapter::Checked(Request& request, const UpstreamResponse& response) {
    if (response.status >= 500) {
        throw NetworkRefusal{"Bluesky is not available now; try again", kErrorRetry};
    }
    if (response.status == 429) {
        Hold(request, RetryAfter(response, ResetWait(response, m_clock())));
    }
    // Some calls (updateSeen) answer with no body at all.
    const Json j = response.body.empty() && response.status < 300
                       ? Json::object()
                       : Json::parse(response.body, nullptr, false);
    const std::string error = j.is_object() ? JsonText(j, "error") : std::string();
    if (response.status == 401 || error == "ExpiredToken" || error == "InvalidToken") {
        throw StaleToken{};
    }
    if (response.status >= 400) {
        const std::string message = j.is_object() ? JsonText(j, "message") : std::string();
        throw NetworkRefusal{"Bluesky refused the request" +
                             (message.empty() ? std::string() : ": " + message)};
    }
    if (j.is_discarded() || !j.is_object()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    return response.body.empty() ? "{}" : response.body;
}

std::string BlueskyAdapter::PostJson(Request& request, const std::string& method,
                                     const std::string& json) {
    return Post(request, Xrpc(method), json, "application/json");
}

// Kept under the account that saw the post, so they go when its grants are purged.
std::string BlueskyAdapter::Remember(const std::string& account, const std::string& uri,
                                     const std::string& cid) {
    const std::string id = m_postId(uri);
    std::string known = account;
    known += '\0';
    known += id + " " + cid;
    {
        const std::lock_guard lock(m_knownMutex);
        if (m_known.contains(known)) {
            return id;
        }
    }
    m_grants.SetCursor(m_name, account, "post " + id, uri + "\n" + cid);
    const std::lock_guard lock(m_knownMutex);
    if (m_known.size() > 100000) {
        m_known.clear();
    }
    m_known.insert(known);
    return id;
}

BlueskyAdapter::PostRef BlueskyAdapter::Recall(const std::string& account, const std::string& id) {
    const std::string kept =
        id.empty() ? std::string() : m_grants.Cursor(m_name, account, "post " + id);
    const size_t nl = kept.find('\n');
    if (nl == std::string::npos) {
        throw NetworkRefusal{"no such status"};
    }
    return {kept.substr(0, nl), kept.substr(nl + 1)};
}

namespace {

// A post as the app view shows it (postView), with the post it quotes.
NetStatus ReadPost(const Json& post, const std::function<std::string(const Json&)>& remember,
                   bool withQuote = true) {
    NetStatus s;
    const Json& record = Field(post, "record").is_object() ? post["record"] : Field(post, "value");
    s.id = remember(post);
    s.text = JsonText(record, "text");
    s.blocks = BlocksOfFacets(s.text, ReadFacets(record));
    s.time = IsoTime(JsonText(record, "createdAt"));
    if (s.time.empty()) {
        s.time = IsoTime(JsonText(post, "indexedAt"));
    }
    s.user = ReadUser(Field(post, "author"));
    s.comments = Count(post, "replyCount");
    s.reposts = Count(post, "repostCount") + Count(post, "quoteCount");
    s.likes = Count(post, "likeCount");
    const Json& embed = Field(post, "embed").is_object() ? post["embed"] : Field(post, "embeds");
    const Json& view = embed.is_array() && !embed.empty() ? embed[0] : embed;
    const std::string type = JsonText(view, "$type");
    const Json& media = type == "app.bsky.embed.recordWithMedia#view" ? Field(view, "media") : view;
    const Json& images = Field(media, "images");
    if (images.is_array() && !images.empty()) {
        s.pictureLarge = JsonText(images[0], "fullsize");
        s.pictureSmall = JsonText(images[0], "thumb");
    }
    const Json& quoted = type == "app.bsky.embed.recordWithMedia#view"
                             ? Field(Field(view, "record"), "record")
                             : Field(view, "record");
    if (withQuote && JsonText(quoted, "$type") == "app.bsky.embed.record#viewRecord") {
        s.repost = std::make_shared<NetStatus>(ReadPost(quoted, remember, false));
    }
    return s;
}

} // namespace

void BlueskyAdapter::User(Request& request) {
    const std::string* id = request.Param("ID");
    const std::string* handle = request.Param("screen_name");
    const std::string actor = id ? *id : handle ? *handle : request.grant.accountName;
    const Json j = ParseAnswer(kUnreadable, Get(request, Xrpc("app.bsky.actor.getProfile",
                                                              FormEncode({{"actor", actor}}))));
    WriteNetUser(request.out, ReadUser(j));
}

void BlueskyAdapter::Timeline(Request& request, bool home) {
    const std::string* id = request.Param("ID");
    const int64_t limit = LimitParam(request.params, 20, 100);
    const Json j = ParseAnswer(
        kUnreadable,
        home ? Get(request, Xrpc("app.bsky.feed.getTimeline",
                                 FormEncode({{"limit", std::to_string(limit)}})))
             : Get(request, Xrpc("app.bsky.feed.getAuthorFeed",
                                 FormEncode({{"actor", id ? *id : request.grant.accountName},
                                             {"limit", std::to_string(limit)}}))));
    const Json& feed = Field(j, "feed");
    if (!feed.is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    const auto remember = [this, &request](const Json& post) {
        return Remember(request.Account(), JsonText(post, "uri"), JsonText(post, "cid"));
    };
    std::vector<NetStatus> statuses;
    for (const Json& item : feed) {
        NetStatus post = ReadPost(Field(item, "post"), remember);
        const Json& reason = Field(item, "reason");
        if (JsonText(reason, "$type") != "app.bsky.feed.defs#reasonRepost") {
            statuses.push_back(std::move(post));
            continue;
        }
        // A repost shows as the reposter's status carrying the post.
        NetStatus repost;
        repost.user = ReadUser(Field(reason, "by"));
        repost.id =
            JsonText(reason, "uri").empty()
                ? m_postId(post.id + " " + repost.user.id)
                : Remember(request.Account(), JsonText(reason, "uri"), JsonText(reason, "cid"));
        repost.time = IsoTime(JsonText(reason, "indexedAt"));
        repost.blocks.emplace();
        repost.repost = std::make_shared<NetStatus>(std::move(post));
        statuses.push_back(std::move(repost));
    }
    WriteNetStatuses(request.out, "result", "status", statuses, false, {});
}

void BlueskyAdapter::HomeTimeline(Request& request) {
    Timeline(request, true);
}

void BlueskyAdapter::UserTimeline(Request& request) {
    Timeline(request, false);
}

void BlueskyAdapter::Users(Request& request, bool friends) {
    const std::string* id = request.Param("ID");
    const int64_t limit = LimitParam(request.params, 50, 100);
    const Json j = ParseAnswer(
        kUnreadable,
        Get(request, Xrpc(friends ? "app.bsky.graph.getFollows" : "app.bsky.graph.getFollowers",
                          FormEncode({{"actor", id ? *id : request.grant.accountName},
                                      {"limit", std::to_string(limit)}}))));
    const Json& list = Field(j, friends ? "follows" : "followers");
    if (!list.is_array()) {
        throw NetworkRefusal{kUnreadable, kErrorRetry};
    }
    std::vector<NetUser> users;
    for (const Json& u : list) {
        users.push_back(ReadUser(u));
    }
    WriteNetUsers(request.out, users);
}

void BlueskyAdapter::Friends(Request& request) {
    Users(request, true);
}

void BlueskyAdapter::Followers(Request& request) {
    Users(request, false);
}

void BlueskyAdapter::UpdateStatus(Request& request) {
    const std::string* text = request.Param("status");
    const std::string* repostOf = request.Param("retweet_id");
    const std::string* replyTo = request.Param("reply_to");
    const std::string& me = request.grant.accountName;
    const std::string now = NowIso(m_clock());
    const auto remember = [this, &request](const Json& post) {
        return Remember(request.Account(), JsonText(post, "uri"), JsonText(post, "cid"));
    };
    // Everything the post needs is read before it is made, so a refused token never repeats it.
    const auto fetchPost = [&](const PostRef& ref) {
        const Json j = ParseAnswer(
            kUnreadable,
            Get(request, Xrpc("app.bsky.feed.getPosts", FormEncode({{"uris", ref.uri}}))));
        const Json& posts = Field(j, "posts");
        if (!posts.is_array() || posts.empty()) {
            throw NetworkRefusal{"no such status"};
        }
        return posts[0];
    };
    if (repostOf && (!text || text->empty())) {
        const PostRef ref = Recall(request.Account(), *repostOf);
        const Json original = fetchPost(ref);
        PostJson(request, "com.atproto.repo.createRecord",
                 Json{{"repo", me},
                      {"collection", "app.bsky.feed.repost"},
                      {"record",
                       {{"$type", "app.bsky.feed.repost"},
                        {"subject", {{"uri", ref.uri}, {"cid", ref.cid}}},
                        {"createdAt", now}}}}
                     .dump());
        WriteNetStatus(request.out, ReadPost(original, remember), false, {});
        return;
    }
    if (!text || text->empty()) {
        throw NetworkRefusal{"\"status\" is required and must not be empty"};
    }
    if (!StorableText(*text)) {
        throw NetworkRefusal{"\"status\" is not valid UTF-8 text"};
    }
    if (text->size() > kMaxBytes) {
        throw NetworkRefusal{"\"status\" is longer than Bluesky takes"};
    }
    const std::string fingerprint = m_postId(*text);
    const std::string last = m_grants.Cursor(m_name, me, "last post");
    const size_t space = last.find(' ');
    if (space != std::string::npos && last.substr(space + 1) == fingerprint &&
        m_clock() - std::atoll(last.c_str()) < kRepeatWindow) {
        throw NetworkRefusal{"the same status was just posted", kErrorRepeated};
    }
    Json record{{"$type", "app.bsky.feed.post"}, {"text", *text}, {"createdAt", now}};
    std::shared_ptr<NetStatus> quoted;
    if (repostOf) {
        const PostRef ref = Recall(request.Account(), *repostOf);
        quoted = std::make_shared<NetStatus>(ReadPost(fetchPost(ref), remember));
        record["embed"] = {{"$type", "app.bsky.embed.record"},
                           {"record", {{"uri", ref.uri}, {"cid", ref.cid}}}};
    } else if (replyTo) {
        const PostRef parent = Recall(request.Account(), *replyTo);
        const Json post = fetchPost(parent);
        const Json& root = Field(Field(Field(post, "record"), "reply"), "root");
        record["reply"] = {{"root", root.is_object() && !JsonText(root, "uri").empty()
                                        ? root
                                        : Json{{"uri", parent.uri}, {"cid", parent.cid}}},
                           {"parent", {{"uri", parent.uri}, {"cid", parent.cid}}}};
    }
    std::vector<ShownFacet> shown;
    Json facets = Json::array();
    for (const Facet& f : FindFacets(*text)) {
        Json feature;
        std::string did;
        switch (f.kind) {
        case Facet::Kind::link:
            feature = {{"$type", "app.bsky.richtext.facet#link"}, {"uri", f.value}};
            break;
        case Facet::Kind::tag:
            feature = {{"$type", "app.bsky.richtext.facet#tag"}, {"tag", f.value}};
            break;
        case Facet::Kind::mention: {
            // A handle nobody holds stays plain text.
            try {
                const Json j =
                    ParseAnswer(kUnreadable, Get(request, Xrpc("com.atproto.identity.resolveHandle",
                                                               FormEncode({{"handle", f.value}}))));
                did = JsonText(j, "did");
            } catch (const NetworkRefusal& refusal) {
                if (refusal.code >= 0) {
                    throw;
                }
            }
            if (did.empty()) {
                continue;
            }
            feature = {{"$type", "app.bsky.richtext.facet#mention"}, {"did", did}};
            break;
        }
        }
        facets.push_back({{"index", {{"byteStart", f.byteStart}, {"byteEnd", f.byteEnd}}},
                          {"features", Json::array({feature})}});
        shown.push_back({f, did});
    }
    if (!facets.empty()) {
        record["facets"] = facets;
    }
    const Json answer = ParseAnswer(
        kUnreadable,
        PostJson(
            request, "com.atproto.repo.createRecord",
            Json{{"repo", me}, {"collection", "app.bsky.feed.post"}, {"record", record}}.dump()));
    m_grants.SetCursor(m_name, me, "last post", std::to_string(m_clock()) + " " + fingerprint);
    NetStatus status;
    status.id = Remember(request.Account(), JsonText(answer, "uri"), JsonText(answer, "cid"));
    status.text = *text;
    status.blocks = BlocksOfFacets(*text, shown);
    status.time = FormatSandboxTime(m_clock());
    status.user.id = me;
    status.user.gender = "n";
    status.repost = quoted;
    WriteNetStatus(request.out, status, false, {});
}

void BlueskyAdapter::Comment(Request& request) {
    const std::string* id = request.Param("ID");
    if (!id || id->empty()) {
        throw NetworkRefusal{"\"ID\" must be a status id"};
    }
    const auto remember = [this, &request](const Json& post) {
        return Remember(request.Account(), JsonText(post, "uri"), JsonText(post, "cid"));
    };
    const PostRef ref = Recall(request.Account(), *id);
    Json j = ParseAnswer(
        kUnreadable,
        Get(request, Xrpc("app.bsky.feed.getPostThread",
                          FormEncode({{"uri", ref.uri}, {"depth", "6"}, {"parentHeight", "0"}}))));
    // The comments of a reply are those of its whole thread, under the thread's first post.
    const std::string root = JsonText(
        Field(Field(Field(Field(Field(j, "thread"), "post"), "record"), "reply"), "root"), "uri");
    if (!root.empty() && root != ref.uri) {
        j = ParseAnswer(
            kUnreadable,
            Get(request, Xrpc("app.bsky.feed.getPostThread",
                              FormEncode({{"uri", root}, {"depth", "6"}, {"parentHeight", "0"}}))));
    }
    const Json& thread = Field(j, "thread");
    if (JsonText(thread, "$type") != "app.bsky.feed.defs#threadViewPost") {
        throw NetworkRefusal{"no such status"};
    }
    const NetStatus status = ReadPost(Field(thread, "post"), remember);
    std::vector<NetStatus> comments;
    const std::function<void(const Json&)> collect = [&](const Json& node) {
        const Json& replies = Field(node, "replies");
        if (!replies.is_array()) {
            return;
        }
        for (const Json& reply : replies) {
            if (JsonText(reply, "$type") == "app.bsky.feed.defs#threadViewPost" &&
                comments.size() < 200) {
                comments.push_back(ReadPost(Field(reply, "post"), remember));
                collect(reply);
            }
        }
    };
    collect(thread);
    if (comments.empty()) {
        throw NetworkRefusal{"None"}; // the client shows the status it already has
    }
    WriteNetStatus(request.out, status, false, {});
    WriteNetStatuses(request.out, "comments", "comment", comments, false, {});
}

void BlueskyAdapter::TellSeen(Request& request, const std::string& account) {
    std::string seenAt;
    {
        const std::lock_guard lock(m_seenMutex);
        const auto found = m_seenToTell.find(account);
        if (found == m_seenToTell.end()) {
            return;
        }
        seenAt = found->second;
    }
    PostJson(request, "app.bsky.notification.updateSeen", Json{{"seenAt", seenAt}}.dump());
    const std::lock_guard lock(m_seenMutex);
    const auto told = m_seenToTell.find(account);
    if (told != m_seenToTell.end() && told->second == seenAt) {
        m_seenToTell.erase(told);
    }
}

void BlueskyAdapter::Notify(Request& request) {
    std::vector<NetNotify> items;
    const std::string& me = request.grant.accountName;
    const auto remember = [this, &request](const Json& post) {
        return Remember(request.Account(), JsonText(post, "uri"), JsonText(post, "cid"));
    };
    // A poll every few seconds asks the network at most once a cache period; the unread count
    // alone when nothing is new.
    if (m_budget.NotifyDue(me)) {
        TellSeen(request, me);
        const Json unread =
            ParseAnswer(kUnreadable, Get(request, Xrpc("app.bsky.notification.getUnreadCount")));
        if (Count(unread, "count") > 0) {
            const Json j = ParseAnswer(kUnreadable,
                                       Get(request, Xrpc("app.bsky.notification.listNotifications",
                                                         FormEncode({{"limit", "50"}}))));
            const Json& list = Field(j, "notifications");
            if (!list.is_array()) {
                throw NetworkRefusal{kUnreadable, kErrorRetry};
            }
            const std::string since = m_grants.Cursor(m_name, me, "notify");
            std::string newest = since;
            bool unseenDelivered = false;
            for (const Json& n : list) {
                const std::string at = JsonText(n, "indexedAt");
                newest = std::max(newest, at);
                const std::string reason = JsonText(n, "reason");
                if (at <= since) {
                    const auto read = n.find("isRead");
                    unseenDelivered |= read == n.end() || !read->is_boolean() || !read->get<bool>();
                    continue; // delivered before
                }
                if (reason != "mention" && reason != "reply") {
                    continue; // not a kind the client shows
                }
                NetStatus post = ReadPost(n, remember);
                const std::string who = post.user.screenName;
                if (reason == "mention") {
                    items.push_back({who + " 在 Bluesky 上提到了你", "mention_status", post});
                } else {
                    items.push_back({who + " 回复了你：" + post.text, "comment", post});
                }
            }
            // Delivered, yet unseen on the network (a relay restarted before telling it).
            if (unseenDelivered) {
                PostJson(request, "app.bsky.notification.updateSeen",
                         Json{{"seenAt", since}}.dump());
            }
            if (newest != since) {
                // Only a reply written moves past what it carries; a lost one comes again.
                request.out.OnDelivered([this, me, newest] {
                    // A poll answered meanwhile may have moved it further: it never moves back.
                    if (m_grants.Cursor(m_name, me, "notify") < newest) {
                        m_grants.SetCursor(m_name, me, "notify", newest);
                    }
                    const std::lock_guard lock(m_seenMutex);
                    std::string& tell = m_seenToTell[me];
                    tell = std::max(tell, newest);
                });
            }
        }
    }
    WriteNetNotifies(request.out, items, false, {});
}

} // namespace quillet::relay

// The relay binary with a real network adapter pointed at a fake of the network on 127.0.0.1:
// the OAuth round trip a browser makes, the state's checks, the client's calls with the relay's
// own token, and no network secret anywhere the relay writes or answers.
#include "FakeNetwork.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/TestStore.h"
#include "tests/support/WorkFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace quillet::test;

namespace {

// The Weibo fake answers the timeline and share calls only when the relay's request carries this
// value after "OAuth2 ". The first test then requires that it appears nowhere in the relay's log,
// its store or any text the relay answered.
const std::string kNetworkToken = "2.00NetworkTokenOfAlice9f3";
// Written as client_secret into every section of the networks file. The Weibo token endpoint also
// demands it as a parameter, so a relay that leaves it out cannot finish a Weibo sign-in.
const std::string kAppSecret = "app-secret-5d1f";
// The single code that every fake sign-in page hands back. Only the Weibo and X token endpoints
// compare it, and every secret check below searches for it.
const std::string kCode = "weibo-code-77a1";

// The X fake accepts /x/2/users/me only with "Bearer " plus this token. The PKCE test lists this
// token and the refresh token among the texts that must not leak.
const std::string kXToken = "X-access-token-one-81c2";
const std::string kXRefresh = "X-refresh-token-one-5e07";

// X's side of the same fake: its sign-in page, token endpoint and the signed-in user.
FakeReply X(const FakeRequest& r) {
    // Plays the authorize page. It requires the S256 challenge method, then redirects straight to
    // the client's redirect_uri with the fixed code. The state is URL-encoded so that it survives
    // the query string unchanged.
    if (r.path == "/i/oauth2/authorize") {
        EXPECT_EQ(r.Param("code_challenge_method"), "S256");
        FakeReply back(302);
        back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=" + kCode +
                                                  "&state=" + UrlEncode(r.Param("state")));
        return back;
    }
    // The token exchange succeeds only with the right code and some non-empty code_verifier. A
    // relay that skipped PKCE gets a 400 here and cannot sign in.
    if (r.path == "/x/2/oauth2/token") {
        return r.Param("code") == kCode && !r.Param("code_verifier").empty()
                   ? FakeReply(200, ReadFixture("twitter/token.json"))
                   : FakeReply(400, "{\"error\":\"invalid_request\"}");
    }
    // count() is tested before at() because at() throws on a missing key, and not every request
    // sends an Authorization header.
    if (r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + kXToken &&
        r.path == "/x/2/users/me") {
        return {200, ReadFixture("twitter/users_me.json")};
    }
    // Any other path, or a missing or wrong bearer, falls through to a 401.
    return {401, "{\"title\":\"Unauthorized\",\"status\":401}"};
}

// X's OAuth 1.0a legs under "/x1/" (the adapter's tests recompute the signatures): its
// authorize page sends the browser back with a verifier, or shows a PIN when there is no
// callback.
const std::string kX1Request = "x1-request-token-3";
const std::string kX1Verifier = "x1-verifier-8b";
const std::string kX1Pin = "5520931";
const std::string kX1Access = "x1-access-token-41";
const std::string kX1Secret = "x1-token-secret-0f";

// Checks no signatures: it only looks at which tokens and verifiers appear quoted inside the
// Authorization header.
FakeReply X1(const FakeRequest& r) {
    // Empty when no header was sent, so every find() below fails and such a request ends in the
    // final 401.
    const std::string auth =
        r.headers.count("authorization") ? r.headers.at("authorization") : std::string();
    // Hands out the same request token to any caller, form-encoded rather than JSON, as the OAuth
    // 1.0a request-token leg answers.
    if (r.path == "/x1/oauth/request_token") {
        return {200, "oauth_token=" + kX1Request +
                         "&oauth_token_secret=x1-request-secret&oauth_callback_confirmed=true"};
    }
    // Only the request token issued above is accepted. The redirect goes to the fixed relay
    // callback address rather than to a parameter, and the oob case never visits this page.
    if (r.path == "/x1/oauth/authorize" && r.Param("oauth_token") == kX1Request) {
        FakeReply back(302);
        back.headers.emplace_back("Location", "http://relay.example/intf/twitter/callback?"
                                              "oauth_token=" +
                                                  kX1Request + "&oauth_verifier=" + kX1Verifier);
        return back;
    }
    // Accepts either the verifier from the callback or the fixed PIN, so both the callback flow
    // and the oob flow reach an access token.
    if (r.path == "/x1/oauth/access_token") {
        const bool good =
            auth.find("oauth_verifier=\"" + kX1Verifier + "\"") != std::string::npos ||
            auth.find("oauth_verifier=\"" + kX1Pin + "\"") != std::string::npos;
        // Any other verifier gets a 401, which is what the wrong-PIN check in the OAuth 1.0a test
        // relies on.
        return good ? FakeReply(200, "oauth_token=" + kX1Access +
                                         "&oauth_token_secret=" + kX1Secret + "&user_id=2244994945")
                    : FakeReply(401, "Invalid request token.");
    }
    // The OAuth 1.0a form of the user call: the access token must appear as the quoted oauth_token
    // in the header.
    if (r.path == "/x/2/users/me" &&
        auth.find("oauth_token=\"" + kX1Access + "\"") != std::string::npos) {
        return {200, ReadFixture("twitter/users_me.json")};
    }
    return {401, "{\"errors\":[{\"code\":89,\"message\":\"Invalid or expired token.\"}]}"};
}

// The only bearer the Graph fake accepts for /me and /me/feed. The Facebook test checks that it
// never shows in the log, the store, replies or metrics.
const std::string kFacebookToken = "EAAB-long-lived-token-22";

// The Graph API's side: the Login dialog, the token exchanges, the person and the feed.
FakeReply Facebook(const FakeRequest& r) {
    // The Login dialog lives under a versioned path below /fb, which is the auth_base that
    // WriteNetworksFile gives Facebook.
    if (r.path == "/fb/v26.0/dialog/oauth") {
        FakeReply back(302);
        back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=" + kCode +
                                                  "&state=" + UrlEncode(r.Param("state")));
        return back;
    }
    // Both legs answer 200. A fb_exchange_token grant gets the long-lived fixture and any other
    // grant gets the short one, so the code exchange and the exchange for a long-lived token both
    // succeed.
    if (r.path == "/fb/graph/oauth/access_token") {
        return r.Param("grant_type") == "fb_exchange_token"
                   ? FakeReply(200, ReadFixture("facebook/access_token_long.json"))
                   : FakeReply(200, ReadFixture("facebook/access_token_short.json"));
    }
    // Worked out once, because both Graph reads below need the same bearer.
    const bool bearer = r.headers.count("authorization") &&
                        r.headers.at("authorization") == "Bearer " + kFacebookToken;
    if (bearer && r.path == "/fb/graph/me") {
        return {200, ReadFixture("facebook/me.json")};
    }
    if (bearer && r.path == "/fb/graph/me/feed") {
        return {200, ReadFixture("facebook/feed.json")};
    }
    // Graph's error shape, code 190, with status 400.
    return {400, "{\"error\":{\"message\":\"Invalid OAuth access token.\",\"code\":190}}"};
}

// Weibo's sign-in page approves at once and sends the browser back with a code.
FakeReply Weibo(const FakeRequest& r) {
    // This is the handler for the whole fake, so it routes by path first. OAuth 1.0a is tested
    // before the rest because /x/2/users/me is shared by both X flows. Only an Authorization
    // header starting with "OAuth " sends such a request to X1.
    if (r.path.starts_with("/x1/") ||
        (r.path.starts_with("/x/") && r.headers.count("authorization") &&
         r.headers.at("authorization").starts_with("OAuth "))) {
        return X1(r);
    }
    // Remaining X paths, whether with a bearer or with no header at all, go to the OAuth 2.0
    // handler.
    if (r.path.starts_with("/i/") || r.path.starts_with("/x/")) {
        return X(r);
    }
    if (r.path.starts_with("/fb/")) {
        return Facebook(r);
    }
    // Weibo's sign-in page approves at once, exactly as the X page does, carrying the state back
    // URL-encoded.
    if (r.path == "/oauth2/authorize") {
        FakeReply back(302);
        back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=" + kCode +
                                                  "&state=" + UrlEncode(r.Param("state")));
        return back;
    }
    // Unlike X, Weibo checks the app secret here as well as the code, so a wrong client_secret
    // gets the invalid_grant 400.
    if (r.path == "/oauth2/access_token") {
        const bool good = r.Param("code") == kCode && r.Param("client_secret") == kAppSecret;
        return good ? FakeReply(200, ReadFixture("sina/access_token.json"))
                    : FakeReply(400, "{\"error_code\":21325,\"error\":\"invalid_grant\"}");
    }
    // The uid here is the account_name the first test expects, and it is answered to any caller
    // without a token check.
    if (r.path == "/oauth2/get_token_info") {
        return {200, "{\"uid\":1404376560,\"appkey\":\"app123\",\"expire_in\":86000}"};
    }
    // Weibo's scheme is "OAuth2 " plus the token, not "Bearer ".
    const bool weiboToken = r.headers.count("authorization") &&
                            r.headers.at("authorization") == "OAuth2 " + kNetworkToken;
    if (weiboToken && r.path == "/2/statuses/friends_timeline.json") {
        return {200, ReadFixture("sina/friends_timeline.json")};
    }
    // Sharing requires POST. The rip test reads this request back from the fake to check its rip
    // parameter.
    if (weiboToken && r.path == "/2/statuses/share.json" && r.method == "POST") {
        return {200, ReadFixture("sina/share.json")};
    }
    // Anything else, including a right path with a wrong token, reads as an expired token.
    return {401, "{\"error_code\":21327,\"error\":\"expired_token\"}"};
}

// Writes the Weibo, X and Facebook sections, each pointing at the fake under the prefixes that the
// Weibo dispatcher routes on: /2/, /x/2/ and /fb/graph/. The callbacks name relay.example, which
// Authorize re-bases onto the running relay. The mode is applied after writing; it is 0600
// everywhere except the config test's 0644.
std::string WriteNetworksFile(const std::string& folder, const std::string& fake, mode_t mode) {
    // Always the same name in the folder, so a later call overwrites the earlier file.
    const std::string path = folder + "/networks.conf";
    std::ofstream(path) << "[sina]\nadapter = real\nclient_id = app123\nclient_secret = "
                        << kAppSecret << "\ncallback = http://relay.example/intf/sina/callback\n"
                        << "api_base = " << fake << "/2/\nauth_base = " << fake
                        << "\nremind_base = " << fake
                        << "/rm/2/\nshare_url = http://quillet.example/s\n"
                        << "[twitter]\nadapter = real\nclient_id = xapp\nclient_secret = "
                        << kAppSecret << "\ncallback = http://relay.example/intf/twitter/callback\n"
                        << "api_base = " << fake << "/x/2/\nauth_base = " << fake << "\n"
                        << "[facebook]\nadapter = real\nclient_id = fbapp\nclient_secret = "
                        << kAppSecret
                        << "\ncallback = http://relay.example/intf/facebook/callback\n"
                        << "api_base = " << fake << "/fb/graph/\nauth_base = " << fake << "/fb\n";
    ::chmod(path.c_str(), mode);
    return path;
}

// The path and query of an absolute URL.
std::string PathOf(const std::string& url) {
    const size_t scheme = url.find("://");
    return url.substr(url.find('/', scheme + 3));
}

// Each test gets a fresh work folder, a fresh fake and its own relay process, started with the
// networks file at mode 0600.
class RealNetworksHttp : public ::testing::Test {
protected:
    // m_folder and m_fake are declared before m_relay, so both already exist when this body writes
    // the file and starts the relay with the fake's URL.
    RealNetworksHttp() : m_fake(Weibo) {
        m_relay = std::make_unique<RelayProcess>(RelayOptions(
            {"--networks", WriteNetworksFile(m_folder.Path().string(), m_fake.Url(), 0600)}));
    }

    std::string Url(const std::string& path) const { return m_relay->BaseUrl() + path; }

    // Starts a sign-in in the browser and plays Weibo's page: the callback address it sends the
    // browser back to, on the relay.
    std::string Authorize(HttpClient& browser, const std::string& network = "sina") {
        // The relay must redirect to the network and set a SameSite=Lax cookie, which a browser
        // still sends on the top-level redirect back from the network. The HttpClient is reused
        // through the whole flow because the state checks depend on that cookie.
        const HttpResult start = browser.Get(Url("/intf/" + network + "/oauth"));
        EXPECT_EQ(start.status, 302);
        EXPECT_NE(start.Header("set-cookie").find("SameSite=Lax"), std::string::npos);
        const std::string to = start.Header("location");
        // Any network other than sina or twitter is taken to be Facebook.
        const std::string signInPage = network == "sina"      ? "/oauth2/authorize?"
                                       : network == "twitter" ? "/i/oauth2/authorize?"
                                                              : "/fb/v26.0/dialog/oauth?";
        // rfind with position 0 matches only at the start, so this is a starts-with check on the
        // fake's sign-in page.
        EXPECT_EQ(to.rfind(m_fake.Url() + signInPage, 0), 0u) << to;
        const HttpResult page = browser.Get(to);
        EXPECT_EQ(page.status, 302);
        // The fake's redirect names the configured relay.example callback. PathOf keeps the path
        // and query, which carry the code and state, and Url puts them onto the relay under test.
        return Url(PathOf(page.Header("location")));
    }

    WorkFolder m_folder{"quillet-real-networks"};
    FakeNetwork m_fake;
    std::unique_ptr<RelayProcess> m_relay;
    // Only the first test fills this.
    std::vector<std::string> m_answers; // every text the relay sent, for the secret check
};

TEST_F(RealNetworksHttp, SignInThroughWeibosPagesThenCallWithTheRelaysToken) {
    HttpClient browser;
    const std::string callback = Authorize(browser);
    // The callback exchanges the code and redirects to a relay-local path, hence the Url() around
    // its location.
    const HttpResult landing = browser.Get(callback);
    ASSERT_EQ(landing.status, 302) << landing.body;
    const std::string reply = browser.Get(Url(landing.Header("location"))).body;
    m_answers.push_back(reply);
    EXPECT_EQ(Field(reply, "account_name"), "1404376560");
    EXPECT_EQ(Field(reply, "account_type"), "sina");
    EXPECT_EQ(Field(reply, "expire_in"), "86400");
    const std::string token = Field(reply, "access_token");
    // 64 characters: the relay hands out a token of its own rather than the network's token.
    ASSERT_EQ(token.size(), 64u) << reply;

    // Used once: the same callback again is refused, and Weibo is not asked a second time.
    const HttpResult again = browser.Get(callback);
    // The state is spent by the first use, so the relay refuses the repeat before asking Weibo
    // again, and the token endpoint's count stays at 1.
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(m_fake.Count("/oauth2/access_token"), 1);

    // The client links the account and reads its timeline with the relay's token.
    const std::string id = Field(HttpGet(Url("/user/operate?method=create")).body, "ID");
    const HttpResult added = HttpPost(Url("/user/operate"), "method=add&ID=" + id +
                                                                "&account_type=sina&account_name="
                                                                "1404376560&access_token=" +
                                                                token + "&expire_in=86400");
    EXPECT_FALSE(IsError(added.body)) << added.body;
    // The fake serves the timeline only for the network token, so finding the status id proves the
    // relay swapped its own token for the stored network token.
    const std::string timeline =
        HttpPost(Url("/intf/smart"), "sns=sina&category=public_timeline&access_token=" + token)
            .body;
    m_answers.push_back(timeline);
    EXPECT_NE(timeline.find("<id type=\"str\">11488058246549990</id>"), std::string::npos)
        << timeline;
    m_answers.push_back(HttpPost(Url("/user/query"), "ID=" + id).body);

    // Neither the network's token, nor the app secret, nor the code, anywhere.
    m_relay->Stop();
    std::vector<std::string> places = {m_relay->ReadLog(), StoreBytes(m_relay->Store())};
    places.insert(places.end(), m_answers.begin(), m_answers.end());
    for (const std::string& text : places) {
        // The code is searched for as well as the two secrets, since it is also a one-time secret
        // of the sign-in.
        for (const std::string& secret : {kNetworkToken, kAppSecret, kCode}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(RealNetworksHttp, XSignsInWithPkceAndEndsWithTheRelaysPin) {
    HttpClient browser;
    // The client's Twitter sign-in ends with a PIN on the authorization page, as on the sandbox.
    const HttpResult back = browser.Get(Authorize(browser, "twitter"));
    ASSERT_EQ(back.status, 302) << back.body;
    const std::string shown = back.Header("location");
    EXPECT_EQ(shown.rfind("/oauth/authorize?pin_page=", 0), 0u) << shown;
    const HttpResult page = browser.Get(Url(shown));
    ASSERT_EQ(page.status, 200) << page.body;
    // The PIN page opens once; a second visit with the same link is refused.
    EXPECT_EQ(browser.Get(Url(shown)).status, 403); // shown once
    std::smatch pin;
    // The PIN is seven digits inside a code element.
    ASSERT_TRUE(std::regex_search(page.body, pin, std::regex("<code>([0-9]{7})</code>")))
        << page.body;
    // Exchanged without the browser's cookie, through a plain client, as an app would type the PIN
    // in.
    const std::string reply = HttpGet(Url("/intf/twitter/callback?pincode=" + pin[1].str())).body;
    EXPECT_EQ(Field(reply, "account_name"), "2244994945");
    EXPECT_EQ(Field(reply, "expire_in"), "7200");
    const std::string token = Field(reply, "access_token");
    const std::string secret = Field(reply, "access_secret");
    EXPECT_EQ(token.size(), 64u) << reply;
    EXPECT_EQ(secret.size(), 64u) << reply;
    // Linking proves the account with the relay's token and secret.
    const std::string id = Field(HttpGet(Url("/user/operate?method=create")).body, "ID");
    const HttpResult added =
        HttpPost(Url("/user/operate"), "method=add&ID=" + id +
                                           "&account_type=twitter&account_name=2244994945"
                                           "&access_token=" +
                                           token + "&access_secret=" + secret + "&expire_in=7200");
    EXPECT_FALSE(IsError(added.body)) << added.body;
    m_relay->Stop();
    for (const std::string& text : {m_relay->ReadLog(), StoreBytes(m_relay->Store()), reply}) {
        // The refresh token is searched for too: it must stay on the relay's side.
        for (const std::string& hidden : {kXToken, kXRefresh, kAppSecret, kCode}) {
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
        }
    }
}

TEST_F(RealNetworksHttp, FacebookSignsInAndReadsTheOwnFeed) {
    HttpClient browser;
    const HttpResult landing = browser.Get(Authorize(browser, "facebook"));
    ASSERT_EQ(landing.status, 302) << landing.body;
    const std::string reply = browser.Get(Url(landing.Header("location"))).body;
    EXPECT_EQ(Field(reply, "account_name"), "10158000000000001");
    EXPECT_EQ(Field(reply, "expire_in"), "5183944");
    const std::string token = Field(reply, "access_token");
    const std::string feed =
        HttpPost(Url("/intf/smart"), "sns=facebook&category=timeline&access_token=" + token).body;
    EXPECT_NE(feed.find("Hello from Facebook"), std::string::npos) << feed;
    // Facebook takes no pictures here: a status with one is refused in plain words.
    std::string form;
    // Appends one multipart part with the fixed b0undary boundary; the closing delimiter is added
    // at the post.
    const auto part = [&form](const std::string& name, const std::string& value) {
        form += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                value + "\r\n";
    };
    part("sns", "facebook");
    part("category", "update_status");
    part("access_token", token);
    part("status", "with a picture");
    // An explicit length is given because the bytes contain NULs, which a plain C string would cut
    // short.
    part("pic",
         std::string("GIF89a\x01\0\x01\0\0\0\0\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3B",
                     29));
    const std::string refused = HttpPost(Url("/intf/smart"), form + "--b0undary--\r\n",
                                         "multipart/form-data; boundary=b0undary")
                                    .body;
    // The refusal is a readable _error message rather than a network failure.
    EXPECT_EQ(Field(refused, "_error"), "facebook takes no pictures with a status") << refused;
    // The metrics text is added to the texts that must hold no secret.
    const std::string metrics = HttpGet(Url("/metrics")).body;
    m_relay->Stop();
    for (const std::string& text :
         {m_relay->ReadLog(), StoreBytes(m_relay->Store()), reply, feed, metrics}) {
        for (const std::string& hidden : {kFacebookToken, kAppSecret, kCode}) {
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
        }
    }
}

TEST_F(RealNetworksHttp, TheStateBelongsToOneBrowserAndNeedsOneOfOurs) {
    HttpClient browser;
    const std::string callback = Authorize(browser);
    // Another browser brought the link: refused, and its state is not spent for the first.
    HttpClient other;
    // A browser without the first browser's cookie is refused. The last line of the test shows
    // that this refusal did not spend the state.
    EXPECT_EQ(other.Get(callback).status, 403);
    // A state the relay never issued is refused even in the right browser.
    const std::string forged =
        Url("/intf/sina/callback?code=" + kCode + "&state=" + std::string(112, 'a'));
    EXPECT_EQ(browser.Get(forged).status, 403);
    // No state at all is a malformed request, 400, rather than a refused one.
    EXPECT_EQ(browser.Get(Url("/intf/sina/callback?code=" + kCode)).status, 400);
    // None of the three attempts reached Weibo's token endpoint.
    EXPECT_EQ(m_fake.Count("/oauth2/access_token"), 0);
    EXPECT_EQ(browser.Get(callback).status, 302);
}

// Weibo's rip is the person's address: a proxy's X-Forwarded-For counts only when the relay
// trusts that proxy, and then only back to the first address it does not trust.
TEST_F(RealNetworksHttp, WeibosRipIsTheClientsAddressNeverOneAClientMadeUp) {
    const struct {
        const char* trusted; // --trusted-proxy, none when empty
        const char* forwardedFor;
        const char* rip;
    } cases[] = {
        {"", "", "127.0.0.1"},
        {"", "203.0.113.9", "127.0.0.1"},
        {"10.0.0.0/8", "203.0.113.9", "127.0.0.1"}, // trusted proxies, but not this peer
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.9", "203.0.113.9"},
        {"127.0.0.1", "198.51.100.7, 203.0.113.9", "203.0.113.9"},
        {"127.0.0.1", "203.0.113.9, 127.0.0.1", "203.0.113.9"},
        {"127.0.0.1", "not-an-address", "127.0.0.1"},
        {"127.0.0.1", "2001:DB8:0::5", "2001:db8::5"},
        {"127.0.0.1", "::ffff:203.0.113.9", "203.0.113.9"},
        {"127.0.0.1", "203.0.113.9:5555", "127.0.0.1"}, // a port: no address, not believed
    };
    // A value no case uses, so the first case always starts a relay. Cases are grouped by trusted,
    // so the relay restarts only when that changes.
    std::string trusted = "none yet";
    std::string token;
    for (const auto& c : cases) {
        // std::string compared with a const char* compares contents, not pointers.
        if (c.trusted != trusted) {
            trusted = c.trusted;
            std::vector<std::string> args = {
                "--networks", WriteNetworksFile(m_folder.Path().string(), m_fake.Url(), 0600)};
            if (!trusted.empty()) {
                args.insert(args.end(), {"--trusted-proxy", trusted});
            }
            // Each new relay needs a new sign-in, so a fresh token is taken for the cases that
            // follow.
            m_relay = std::make_unique<RelayProcess>(RelayOptions(args));
            HttpClient browser;
            const HttpResult landing = browser.Get(Authorize(browser));
            token = Field(browser.Get(Url(landing.Header("location"))).body, "access_token");
            ASSERT_EQ(token.size(), 64u);
        }
        std::vector<std::string> headers;
        // An empty C string means the request carries no X-Forwarded-For header at all.
        if (*c.forwardedFor) {
            headers.push_back(std::string("X-Forwarded-For: ") + c.forwardedFor);
        }
        const std::string reply = HttpGet(Url("/intf/smart?sns=sina&category=update_status"
                                              "&status=hi&access_token=" +
                                              token),
                                          headers)
                                      .body;
        EXPECT_FALSE(IsError(reply)) << reply;
        // The last request the fake saw is the relay's share post for this case.
        const FakeRequest posted = m_fake.Requests().back();
        EXPECT_EQ(posted.path, "/2/statuses/share.json");
        EXPECT_EQ(posted.Param("rip"), c.rip) << trusted << " / " << c.forwardedFor;
    }
}

// A picture through the relay reaches Weibo cleaned of its metadata, in a multipart body; a
// second picture is refused in plain words before Weibo is asked.
TEST_F(RealNetworksHttp, WeiboGetsOnePictureCleanedOfItsMetadata) {
    HttpClient browser;
    const HttpResult landing = browser.Get(Authorize(browser));
    const std::string token =
        Field(browser.Get(Url(landing.Header("location"))).body, "access_token");
    ASSERT_EQ(token.size(), 64u);
    // A 1x1 GIF carrying a comment block.
    const std::string gif("GIF89a\x01\0\x01\0\0\0\0"
                          "\x21\xFE\x0Esecret-comment\0"
                          "\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3B",
                          47);
    // Builds the update form with the given number of pic parts, so the same fields serve both the
    // accepted post and the refused one.
    const auto form = [&token, &gif](int pictures) {
        std::string body;
        const auto part = [&body](const std::string& name, const std::string& value) {
            body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                    value + "\r\n";
        };
        part("sns", "sina");
        part("category", "update_status");
        part("access_token", token);
        part("status", "with a picture");
        for (int i = 0; i < pictures; ++i) {
            part("pic", gif);
        }
        return body + "--b0undary--\r\n";
    };
    const std::string posted =
        HttpPost(Url("/intf/smart"), form(1), "multipart/form-data; boundary=b0undary").body;
    EXPECT_FALSE(IsError(posted)) << posted;
    const FakeRequest sent = m_fake.Requests().back();
    EXPECT_EQ(sent.path, "/2/statuses/share.json");
    // The relay re-encodes the picture as multipart toward Weibo rather than as a form-encoded
    // post.
    EXPECT_TRUE(sent.headers.at("content-type").starts_with("multipart/form-data")) << sent.body;
    EXPECT_NE(sent.body.find("name=\"pic\""), std::string::npos) << sent.body;
    EXPECT_NE(sent.body.find("GIF89a"), std::string::npos);
    // The picture survived but its comment text did not.
    EXPECT_EQ(sent.body.find("secret-comment"), std::string::npos);

    // The count is taken before the two-picture post, so an unchanged count shows the relay
    // refused without asking Weibo.
    const int before = m_fake.Count("/2/statuses/share.json");
    const std::string refused =
        HttpPost(Url("/intf/smart"), form(2), "multipart/form-data; boundary=b0undary").body;
    EXPECT_EQ(Field(refused, "_error"), "Weibo takes at most one picture with a status") << refused;
    EXPECT_EQ(m_fake.Count("/2/statuses/share.json"), before);
}

// X with OAuth 1.0a through the relay: back from X's page with a verifier, ending on the
// relay's PIN as the clients expect; without a callback, the PIN X shows.
TEST_F(RealNetworksHttp, XSignsInWithOAuth1ByCallbackAndByXsPin) {
    // One pass with a callback address and one with "oob". Each pass writes its own file and
    // starts its own relay.
    for (const std::string callback : {"http://relay.example/intf/twitter/callback", "oob"}) {
        // auth = oauth1 switches the adapter to 1.0a, and the /x1 auth_base makes the dispatcher
        // hand these legs to X1.
        const std::string path = m_folder.Path().string() + "/x1.conf";
        std::ofstream(path) << "[twitter]\nadapter = real\nauth = oauth1\nclient_id = xkey\n"
                            << "client_secret = " << kAppSecret << "\ncallback = " << callback
                            << "\napi_base = " << m_fake.Url()
                            << "/x/2/\nauth_base = " << m_fake.Url() << "/x1\n";
        ::chmod(path.c_str(), 0600);
        m_relay = std::make_unique<RelayProcess>(RelayOptions({"--networks", path}));
        HttpClient browser;
        const HttpResult start = browser.Get(Url("/intf/twitter/oauth"));
        ASSERT_EQ(start.status, 302) << start.body;
        // The relay has already fetched the request token and sends the browser to authorize it.
        EXPECT_EQ(start.Header("location"),
                  m_fake.Url() + "/x1/oauth/authorize?oauth_token=" + kX1Request);
        std::string pin = kX1Pin; // what X's own page shows without a callback
        if (callback != "oob") {
            // Only with a callback does the browser visit X's page and return with the verifier,
            // which the relay trades for the PIN it then shows.
            const HttpResult page = browser.Get(start.Header("location"));
            const HttpResult back = browser.Get(Url(PathOf(page.Header("location"))));
            ASSERT_EQ(back.status, 302) << back.body;
            const HttpResult pinPage = browser.Get(Url(back.Header("location")));
            std::smatch shown;
            ASSERT_TRUE(
                std::regex_search(pinPage.body, shown, std::regex("<code>([0-9]{7})</code>")))
                << pinPage.body;
            pin = shown[1].str();
        }
        // A wrong PIN is an error, and the right one afterwards still works, so a bad guess does
        // not spend the sign-in.
        EXPECT_TRUE(IsError(HttpGet(Url("/intf/twitter/callback?pincode=1111111")).body));
        const std::string reply = HttpGet(Url("/intf/twitter/callback?pincode=" + pin)).body;
        EXPECT_EQ(Field(reply, "account_name"), "2244994945") << reply;
        const std::string token = Field(reply, "access_token");
        const std::string secret = Field(reply, "access_secret");
        ASSERT_EQ(secret.size(), 64u) << reply;
        const std::string id = Field(HttpGet(Url("/user/operate?method=create")).body, "ID");
        const HttpResult added = HttpPost(
            Url("/user/operate"), "method=add&ID=" + id +
                                      "&account_type=twitter&account_name=2244994945"
                                      "&access_token=" +
                                      token + "&access_secret=" + secret + "&expire_in=7200");
        EXPECT_FALSE(IsError(added.body)) << added.body;
        m_relay->Stop();
        for (const std::string& text : {m_relay->ReadLog(), StoreBytes(m_relay->Store()), reply}) {
            // The verifier is searched for as well as the tokens and the secret.
            for (const std::string& hidden : {kX1Access, kX1Secret, kAppSecret, kX1Verifier}) {
                EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
            }
        }
    }
}

TEST(RealNetworksConfig, ARelayRefusesANetworksFileOthersCanRead) {
    WorkFolder folder{"quillet-networks-mode"};
    // Mode 0644 lets others read the file, so the relay must refuse to start before it contacts
    // any network.
    const std::string path = WriteNetworksFile(folder.Path().string(), "http://127.0.0.1:9", 0644);
    // Run through the shell so that stderr can be redirected to a file.
    const std::string command = std::string(QUILLET_RELAY_BINARY) +
                                " --listen 127.0.0.1:0 --store sqlite:" + folder.Path().string() +
                                "/r.db --key-file " + folder.Path().string() +
                                "/r.key --networks " + path + " 2>" + folder.Path().string() +
                                "/err";
    const int status = std::system(command.c_str());
    // WEXITSTATUS pulls the relay's own exit code out of the status that std::system returns.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = ReadFileBytes(folder.Path().string() + "/err");
    // The message tells how to repair the mode, yet must not echo the secret it read from the
    // file.
    EXPECT_NE(err.find("chmod 600"), std::string::npos) << err;
    EXPECT_EQ(err.find(kAppSecret), std::string::npos) << err;
}

} // namespace

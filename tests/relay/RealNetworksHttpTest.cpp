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
#include <sys/stat.h>
#include <sys/wait.h>

using namespace quillet::test;

namespace {

const std::string kNetworkToken = "2.00NetworkTokenOfAlice9f3";
const std::string kAppSecret = "app-secret-5d1f";
const std::string kCode = "weibo-code-77a1";

const std::string kXToken = "X-access-token-one-81c2";
const std::string kXRefresh = "X-refresh-token-one-5e07";

// X's side of the same fake: its sign-in page, token endpoint and the signed-in user.
FakeReply X(const FakeRequest& r) {
    if (r.path == "/i/oauth2/authorize") {
        EXPECT_EQ(r.Param("code_challenge_method"), "S256");
        FakeReply back(302);
        back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=" + kCode +
                                                  "&state=" + UrlEncode(r.Param("state")));
        return back;
    }
    if (r.path == "/x/2/oauth2/token") {
        return r.Param("code") == kCode && !r.Param("code_verifier").empty()
                   ? FakeReply(200, ReadFixture("twitter/token.json"))
                   : FakeReply(400, "{\"error\":\"invalid_request\"}");
    }
    if (r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + kXToken &&
        r.path == "/x/2/users/me") {
        return {200, ReadFixture("twitter/users_me.json")};
    }
    return {401, "{\"title\":\"Unauthorized\",\"status\":401}"};
}

const std::string kFacebookToken = "EAAB-long-lived-token-22";

// The Graph API's side: the Login dialog, the token exchanges, the person and the feed.
FakeReply Facebook(const FakeRequest& r) {
    if (r.path == "/fb/v26.0/dialog/oauth") {
        FakeReply back(302);
        back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=" + kCode +
                                                  "&state=" + UrlEncode(r.Param("state")));
        return back;
    }
    if (r.path == "/fb/graph/oauth/access_token") {
        return r.Param("grant_type") == "fb_exchange_token"
                   ? FakeReply(200, ReadFixture("facebook/access_token_long.json"))
                   : FakeReply(200, ReadFixture("facebook/access_token_short.json"));
    }
    const bool bearer = r.headers.count("authorization") &&
                        r.headers.at("authorization") == "Bearer " + kFacebookToken;
    if (bearer && r.path == "/fb/graph/me") {
        return {200, ReadFixture("facebook/me.json")};
    }
    if (bearer && r.path == "/fb/graph/me/feed") {
        return {200, ReadFixture("facebook/feed.json")};
    }
    return {400, "{\"error\":{\"message\":\"Invalid OAuth access token.\",\"code\":190}}"};
}

// Weibo's sign-in page approves at once and sends the browser back with a code.
FakeReply Weibo(const FakeRequest& r) {
    if (r.path.starts_with("/i/") || r.path.starts_with("/x/")) {
        return X(r);
    }
    if (r.path.starts_with("/fb/")) {
        return Facebook(r);
    }
    if (r.path == "/oauth2/authorize") {
        FakeReply back(302);
        back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=" + kCode +
                                                  "&state=" + UrlEncode(r.Param("state")));
        return back;
    }
    if (r.path == "/oauth2/access_token") {
        const bool good = r.Param("code") == kCode && r.Param("client_secret") == kAppSecret;
        return good ? FakeReply(200, ReadFixture("sina/access_token.json"))
                    : FakeReply(400, "{\"error_code\":21325,\"error\":\"invalid_grant\"}");
    }
    if (r.path == "/oauth2/get_token_info") {
        return {200, "{\"uid\":1404376560,\"appkey\":\"app123\",\"expire_in\":86000}"};
    }
    if (r.headers.count("authorization") &&
        r.headers.at("authorization") == "OAuth2 " + kNetworkToken &&
        r.path == "/2/statuses/friends_timeline.json") {
        return {200, ReadFixture("sina/friends_timeline.json")};
    }
    return {401, "{\"error_code\":21327,\"error\":\"expired_token\"}"};
}

std::string WriteNetworksFile(const std::string& folder, const std::string& fake, mode_t mode) {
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

class RealNetworksHttp : public ::testing::Test {
protected:
    RealNetworksHttp() : m_fake(Weibo) {
        m_relay = std::make_unique<RelayProcess>(RelayOptions(
            {"--networks", WriteNetworksFile(m_folder.Path().string(), m_fake.Url(), 0600)}));
    }

    std::string Url(const std::string& path) const { return m_relay->BaseUrl() + path; }

    // Starts a sign-in in the browser and plays Weibo's page: the callback address it sends the
    // browser back to, on the relay.
    std::string Authorize(HttpClient& browser, const std::string& network = "sina") {
        const HttpResult start = browser.Get(Url("/intf/" + network + "/oauth"));
        EXPECT_EQ(start.status, 302);
        EXPECT_NE(start.Header("set-cookie").find("SameSite=Lax"), std::string::npos);
        const std::string to = start.Header("location");
        const std::string signInPage = network == "sina"      ? "/oauth2/authorize?"
                                       : network == "twitter" ? "/i/oauth2/authorize?"
                                                              : "/fb/v26.0/dialog/oauth?";
        EXPECT_EQ(to.rfind(m_fake.Url() + signInPage, 0), 0u) << to;
        const HttpResult page = browser.Get(to);
        EXPECT_EQ(page.status, 302);
        return Url(PathOf(page.Header("location")));
    }

    WorkFolder m_folder{"quillet-real-networks"};
    FakeNetwork m_fake;
    std::unique_ptr<RelayProcess> m_relay;
    std::vector<std::string> m_answers; // every text the relay sent, for the secret check
};

TEST_F(RealNetworksHttp, SignInThroughWeibosPagesThenCallWithTheRelaysToken) {
    HttpClient browser;
    const std::string callback = Authorize(browser);
    const HttpResult landing = browser.Get(callback);
    ASSERT_EQ(landing.status, 302) << landing.body;
    const std::string reply = browser.Get(Url(landing.Header("location"))).body;
    m_answers.push_back(reply);
    EXPECT_EQ(Field(reply, "account_name"), "1404376560");
    EXPECT_EQ(Field(reply, "account_type"), "sina");
    EXPECT_EQ(Field(reply, "expire_in"), "86400");
    const std::string token = Field(reply, "access_token");
    ASSERT_EQ(token.size(), 64u) << reply;

    // Used once: the same callback again is refused, and Weibo is not asked a second time.
    const HttpResult again = browser.Get(callback);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(m_fake.Count("/oauth2/access_token"), 1);

    // The client links the account and reads its timeline with the relay's token.
    const std::string id = Field(HttpGet(Url("/user/operate?method=create")).body, "ID");
    const HttpResult added = HttpPost(Url("/user/operate"), "method=add&ID=" + id +
                                                                "&account_type=sina&account_name="
                                                                "1404376560&access_token=" +
                                                                token + "&expire_in=86400");
    EXPECT_FALSE(IsError(added.body)) << added.body;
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
    EXPECT_EQ(browser.Get(Url(shown)).status, 403); // shown once
    std::smatch pin;
    ASSERT_TRUE(std::regex_search(page.body, pin, std::regex("<code>([0-9]{7})</code>")))
        << page.body;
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
    const auto part = [&form](const std::string& name, const std::string& value) {
        form += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                value + "\r\n";
    };
    part("sns", "facebook");
    part("category", "update_status");
    part("access_token", token);
    part("status", "with a picture");
    part("pic",
         std::string("GIF89a\x01\0\x01\0\0\0\0\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3B",
                     29));
    const std::string refused = HttpPost(Url("/intf/smart"), form + "--b0undary--\r\n",
                                         "multipart/form-data; boundary=b0undary")
                                    .body;
    EXPECT_EQ(Field(refused, "_error"), "facebook takes no pictures with a status") << refused;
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
    EXPECT_EQ(other.Get(callback).status, 403);
    const std::string forged =
        Url("/intf/sina/callback?code=" + kCode + "&state=" + std::string(112, 'a'));
    EXPECT_EQ(browser.Get(forged).status, 403);
    EXPECT_EQ(browser.Get(Url("/intf/sina/callback?code=" + kCode)).status, 400);
    EXPECT_EQ(m_fake.Count("/oauth2/access_token"), 0);
    EXPECT_EQ(browser.Get(callback).status, 302);
}

TEST(RealNetworksConfig, ARelayRefusesANetworksFileOthersCanRead) {
    WorkFolder folder{"quillet-networks-mode"};
    const std::string path = WriteNetworksFile(folder.Path().string(), "http://127.0.0.1:9", 0644);
    const std::string command = std::string(QUILLET_RELAY_BINARY) +
                                " --listen 127.0.0.1:0 --store sqlite:" + folder.Path().string() +
                                "/r.db --key-file " + folder.Path().string() +
                                "/r.key --networks " + path + " 2>" + folder.Path().string() +
                                "/err";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = ReadFileBytes(folder.Path().string() + "/err");
    EXPECT_NE(err.find("chmod 600"), std::string::npos) << err;
    EXPECT_EQ(err.find(kAppSecret), std::string::npos) << err;
}

} // namespace

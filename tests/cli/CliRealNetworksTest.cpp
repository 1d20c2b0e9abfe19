// quillet-cli's own flow against a relay whose sina and twitter are real adapters pointed at a
// fake of each network on 127.0.0.1: sign in through the networks' OAuth redirects as a browser
// does, then timeline, post and notify.
#include "tests/relay/FakeNetwork.h"
#include "tests/support/RelayTestUtil.h"

#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillet::test {
namespace {

const std::string kCode = "network-code-5";
const std::string kWeiboToken = "2.00NetworkTokenOfAlice9f3";  // sina/access_token.json
const std::string kXToken = "X-access-token-one-81c2";         // twitter/token.json
const std::string kFacebookToken = "EAAB-long-lived-token-22"; // facebook/access_token_long.json

// Plays the network's approval: a 302 back to the relay's redirect_uri carrying the fixed code and
// the URL-encoded state the relay sent.
FakeReply BackToTheRelay(const FakeRequest& r) {
    FakeReply back(302);
    back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=" + kCode +
                                              "&state=" + UrlEncode(r.Param("state")));
    return back;
}

// Weibo under "/", X under "/x/": sign-in pages that approve at once, and what the client asks.
FakeReply Networks(const FakeRequest& r) {
    // Replies 200 with the named fixture file as its body.
    const auto fixture = [](const std::string& name) { return FakeReply(200, ReadFixture(name)); };
    // Empty when the request has no Authorization header, so none of the token branches below
    // match it.
    const std::string auth =
        r.headers.count("authorization") ? r.headers.at("authorization") : std::string();
    // The Weibo and X authorize pages both approve at once and send the browser back.
    if (r.path == "/oauth2/authorize" || r.path == "/i/oauth2/authorize") {
        return BackToTheRelay(r);
    }
    // A token is given out only for the code BackToTheRelay issued; any other code falls through
    // to the failure at the end.
    if (r.path == "/oauth2/access_token" && r.Param("code") == kCode) {
        return fixture("sina/access_token.json");
    }
    if (r.path == "/oauth2/get_token_info") {
        // Token info is given inline; the uid in it identifies the Weibo user.
        return {200, "{\"uid\":1404376560,\"appkey\":\"app123\",\"expire_in\":86000}"};
    }
    if (r.path == "/x/2/oauth2/token" && r.Param("code") == kCode) {
        return fixture("twitter/token.json");
    }
    if (r.path == "/fb/v26.0/dialog/oauth") {
        return BackToTheRelay(r);
    }
    // A token exchange with grant_type fb_exchange_token receives the long-lived token; any other
    // POST receives the short one.
    if (r.path == "/fb/graph/oauth/access_token" && r.method == "POST") {
        return fixture(r.Param("grant_type") == "fb_exchange_token"
                           ? "facebook/access_token_long.json"
                           : "facebook/access_token_short.json");
    }
    // Graph calls are answered only for the long-lived token, so the profile and feed are served
    // only after the short token has been exchanged.
    if (auth == "Bearer " + kFacebookToken) {
        if (r.path == "/fb/graph/me" || r.path == "/fb/graph/10158000000000001") {
            return fixture("facebook/me.json");
        }
        if (r.path == "/fb/graph/me/feed") {
            return fixture("facebook/feed.json");
        }
    }
    // Weibo calls carry the token with an "OAuth2 " prefix, not "Bearer ".
    if (auth == "OAuth2 " + kWeiboToken) {
        if (r.path == "/2/statuses/friends_timeline.json") {
            return fixture("sina/friends_timeline.json");
        }
        if (r.path == "/2/statuses/share.json" && r.method == "POST") {
            return fixture("sina/share.json");
        }
        if (r.path == "/rm/2/remind/unread_count.json") {
            return fixture("sina/unread_count.json");
        }
        if (r.path == "/2/statuses/mentions.json") {
            return fixture("sina/mentions.json");
        }
        if (r.path == "/2/comments/timeline.json") {
            return fixture("sina/comments_timeline.json");
        }
        if (r.path == "/2/users/show.json") {
            return fixture("sina/users_show.json");
        }
    }
    if (auth == "Bearer " + kXToken) {
        // The X user ID here is the same one the sign-in test later expects in the account key
        // twitter:2244994945.
        if (r.path == "/x/2/users/me" || r.path == "/x/2/users/2244994945") {
            return fixture("twitter/users_me.json");
        }
        if (r.path == "/x/2/users/2244994945/timelines/reverse_chronological") {
            return fixture("twitter/home_timeline.json");
        }
    }
    // Any request not matched above fails the test but still gets a 404, so the client's error
    // path runs instead of hanging.
    ADD_FAILURE() << "unexpected " << r.method << " " << r.path;
    return {404, "{}"};
}

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

class CliRealNetworks : public ::testing::Test {
protected:
    // Writes a networks.conf in which sina, twitter and facebook all use real adapters whose API
    // and auth bases point at the fake network. Each has its own path prefix under the fake's URL,
    // matching the routes in Networks.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        const std::string fake = m_fake.Url();
        const std::string networks = Path("networks.conf");
        std::ofstream(networks)
            << "[sina]\nadapter = real\nclient_id = app123\nclient_secret = s\n"
            << "callback = http://relay.example/intf/sina/callback\napi_base = " << fake
            << "/2/\nauth_base = " << fake << "\nremind_base = " << fake
            << "/rm/2/\nshare_url = http://quillet.example/s\n"
            << "[twitter]\nadapter = real\nclient_id = xapp\n"
            << "callback = http://relay.example/intf/twitter/callback\napi_base = " << fake
            << "/x/2/\nauth_base = " << fake << "\n"
            << "[facebook]\nadapter = real\nclient_id = fbapp\nclient_secret = s\n"
            << "callback = http://relay.example/intf/facebook/callback\napi_base = " << fake
            << "/fb/graph/\nauth_base = " << fake << "/fb\n";
        ::chmod(networks.c_str(), 0600);
        // The relay is started only after the file exists, since it is handed the path at launch.
        m_relay = std::make_unique<RelayProcess>(RelayOptions({"--networks", networks}));
        std::ofstream(Path("Main.INI"))
            << "[URL]\nHost_URL=" << m_relay->BaseUrl() << "\n[Path]\nCache_Path=./Cache\n";
    }

    std::string Path(const std::string& name) const {
        return m_dir.path().toStdString() + "/" + name;
    }

    // Same process runner as in the demo-relay tests: working folder, standard input fed and
    // closed, sixty-second wait.
    CliRun Run(const QStringList& args, const std::string& input = "") const {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.start(QUILLET_CLI, args);
        process.write(input.data(), static_cast<qint64>(input.size()));
        process.closeWriteChannel();
        process.waitForFinished(60000);
        return {process.exitCode(), process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    // The sign-in a browser makes: the relay's redirect, the network's page, back to the relay.
    HttpResult Browse(HttpClient& browser, const std::string& network) const {
        // The relay's OAuth start answers with a redirect whose location is the network's absolute
        // authorize address on the fake.
        const HttpResult start = browser.Get(m_relay->BaseUrl() + "/intf/" + network + "/oauth");
        const HttpResult page = browser.Get(start.Header("location"));
        // The fake sends the browser to the callback configured for the network, which names
        // relay.example rather than the running relay.
        const std::string back = page.Header("location");
        // Only the path from /intf/ onward is kept and sent to the real relay, so the callback
        // host in networks.conf need not resolve.
        return browser.Get(m_relay->BaseUrl() + back.substr(back.find("/intf/")));
    }

    QTemporaryDir m_dir;
    // Declared before m_relay, so the fake network exists when the relay starts and is destroyed
    // only after the relay.
    FakeNetwork m_fake{Networks};
    std::unique_ptr<RelayProcess> m_relay;
};

TEST_F(CliRealNetworks, SignInReadPostAndPollOnWeiboThenSignInOnX) {
    HttpClient browser;
    const HttpResult landing = Browse(browser, "sina");
    // The relay's callback answers 302 to its landing page; the body is printed if it does not.
    ASSERT_EQ(landing.status, 302) << landing.body;
    // The landing page's text goes to the client as its standard input, just as SignIn does in the
    // demo tests.
    const std::string reply = browser.Get(m_relay->BaseUrl() + landing.Header("location")).body;
    const CliRun signin = Run({"signin", "sina"}, reply);
    ASSERT_EQ(signin.code, 0) << signin.err;
    EXPECT_NE(signin.out.find("登录成功！"), std::string::npos) << signin.out;

    const CliRun timeline = Run({"timeline"});
    EXPECT_EQ(timeline.code, 0) << timeline.err;
    EXPECT_NE(timeline.out.find("求关注"), std::string::npos) << timeline.out;
    const CliRun post = Run({"post", "你好"});
    EXPECT_EQ(post.code, 0) << post.err;
    // Exactly one share request reached the fake Weibo.
    EXPECT_EQ(m_fake.Count("/2/statuses/share.json"), 1);
    const CliRun notify = Run({"notify"});
    EXPECT_EQ(notify.code, 0) << notify.err;
    EXPECT_NE(notify.out.find("在微博中提到了你"), std::string::npos) << notify.out;

    // X's sign-in ends on the relay's PIN page, which the client reads as it always has.
    const HttpResult pinPage =
        browser.Get(m_relay->BaseUrl() + Browse(browser, "twitter").Header("location"));
    const size_t at = pinPage.body.find("<code>");
    ASSERT_NE(at, std::string::npos) << pinPage.body;
    // The PIN sits right after <code>, seven characters long.
    const CliRun x = Run({"signin", "twitter"}, pinPage.body.substr(at + 6, 7) + "\n");
    ASSERT_EQ(x.code, 0) << x.err;
    EXPECT_NE(Run({"accounts"}).out.find("twitter:2244994945"), std::string::npos);
    ASSERT_EQ(Run({"use", "twitter:2244994945"}).code, 0);
    const CliRun xTimeline = Run({"timeline"});
    EXPECT_EQ(xTimeline.code, 0) << xTimeline.err;
    EXPECT_NE(xTimeline.out.find("Introducing a new era"), std::string::npos) << xTimeline.out;
}

// Facebook signs in through the relay's page in a browser; the client takes the address the
// browser landed on, or only the code in it, and reads the person's own feed.
TEST_F(CliRealNetworks, FacebookSignsInFromTheLandingAddressOrItsCode) {
    HttpClient browser;
    const std::string landing = Browse(browser, "facebook").Header("location");
    // Facebook's callback lands on the relay's login path with a code in its query.
    ASSERT_EQ(landing.rfind("/user/login?code=", 0), 0u) << landing;
    // A line whose code is not a real one is refused with the client's hint about pasting the
    // address or the code.
    const CliRun bad = Run({"signin", "facebook"}, "https://relay.example/user/login?code=<x>\n");
    EXPECT_NE(bad.code, 0);
    EXPECT_NE(bad.err.find("its address or the code"), std::string::npos) << bad.err;
    const CliRun signin = Run({"signin", "facebook"}, m_relay->BaseUrl() + landing + "\n");
    ASSERT_EQ(signin.code, 0) << signin.err;
    EXPECT_NE(signin.out.find("登录成功！"), std::string::npos) << signin.out;
    const CliRun timeline = Run({"timeline"});
    EXPECT_EQ(timeline.code, 0) << timeline.err;
    EXPECT_NE(timeline.out.find("Hello from Facebook"), std::string::npos) << timeline.out;

    // Signed out, the same person signs in again bringing only the code; a code works once.
    ASSERT_EQ(Run({"signout"}).code, 0);
    const std::string second = Browse(browser, "facebook").Header("location");
    // Five is the length of "code=", so the rest of the location is the bare code.
    const std::string code = second.substr(second.find("code=") + 5);
    const CliRun byCode = Run({"signin", "facebook"}, code + "\n");
    EXPECT_EQ(byCode.code, 0) << byCode.err << byCode.out;
    EXPECT_NE(byCode.out.find("登录成功！"), std::string::npos) << byCode.out;
    // Reusing that code fails.
    EXPECT_NE(Run({"signin", "facebook"}, code + "\n").code, 0);
}

} // namespace
} // namespace quillet::test

#include "tests/support/RelayTestUtil.h"
#include "tests/support/TestStore.h"

#include <memory>
#include <regex>

using namespace quillet::test;

namespace {

std::string PinOn(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex("<code>([0-9]{7})</code>")) ? m[1].str() : "";
}

class RelaySignIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!s_relay) {
            s_relay = std::make_unique<RelayProcess>(RelayOptions({"--demo"}));
        }
    }
    static void TearDownTestSuite() { s_relay.reset(); }
    static std::string Url(const std::string& p) { return s_relay->BaseUrl() + p; }

    // Signs in on Twitter's authorization page in a browser of its own; the PIN shown.
    static std::string Pin(const std::string& user) {
        HttpClient browser;
        const HttpResult to = browser.Get(Url("/intf/twitter/oauth"));
        const HttpResult form = browser.Get(Url(to.Header("location")));
        return PinOn(
            browser
                .Post(Url("/oauth/authorize"),
                      "state=" + FormState(form.body) + "&screen_name=" + user + "&password=demo")
                .body);
    }

    static std::unique_ptr<RelayProcess> s_relay;
};

std::unique_ptr<RelayProcess> RelaySignIn::s_relay;

int64_t Rows(const std::string& store, const std::string& table) {
    return std::stoll(QueryStore(store, "SELECT count(*) FROM " + table).at(0).at(0));
}

} // namespace

TEST_F(RelaySignIn, FormLeadsToLandingPageWhoseTextIsTheReply) {
    HttpClient browser;
    const HttpResult form = browser.Get(Url("/intf/sina/oauth"));
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("<b>demo</b>"), std::string::npos) << "demo credentials shown";
    const std::string cookie = form.Header("set-cookie");
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    const std::string state = FormState(form.body);
    ASSERT_FALSE(state.empty());

    const HttpResult post =
        browser.Post(Url("/intf/sina/oauth"), "state=" + state + "&screen_name=demo&password=demo",
                     "application/x-www-form-urlencoded", {"Origin: " + s_relay->BaseUrl()});
    EXPECT_EQ(post.status, 302);
    const std::string location = post.Header("location");
    ASSERT_EQ(location.rfind("/user/login?", 0), 0u) << location;

    const HttpResult landing = HttpGet(Url(location));
    EXPECT_EQ(landing.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(landing.Header("cache-control"), "no-store");
    EXPECT_TRUE(std::regex_match(
        landing.body, std::regex("<reply><account_name type=\"str\">[0-9]+</account_name>"
                                 "<account_type type=\"str\">sina</account_type>"
                                 "<access_token type=\"str\">[0-9a-f]{64}</access_token>"
                                 "<expire_in type=\"int\">[0-9]+</expire_in></reply>")))
        << landing.body;

    // Single use: the code and the form value are spent.
    EXPECT_TRUE(IsError(HttpGet(Url(location)).body));
    const HttpResult replay =
        browser.Post(Url("/intf/sina/oauth"), "state=" + state + "&screen_name=demo&password=demo");
    EXPECT_TRUE(replay.Header("location").empty());
    EXPECT_NE(replay.body.find("expired"), std::string::npos);
}

TEST_F(RelaySignIn, RefusedSignInsGiveNoReply) {
    HttpClient browser;
    const std::string state = FormState(browser.Get(Url("/intf/facebook/oauth")).body);
    const HttpResult wrong = browser.Post(Url("/intf/facebook/oauth"),
                                          "state=" + state + "&screen_name=demo&password=nope");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_TRUE(wrong.Header("location").empty());
    EXPECT_NE(wrong.body.find("Wrong screen name or password"), std::string::npos);
    EXPECT_FALSE(FormState(wrong.body).empty()) << "a fresh form to try again";

    EXPECT_EQ(browser.Post(Url("/intf/facebook/oauth"), "screen_name=demo&password=demo").status,
              400);
    // A value issued for one network is no good on another.
    const std::string sinaState = FormState(browser.Get(Url("/intf/sina/oauth")).body);
    EXPECT_TRUE(browser
                    .Post(Url("/intf/facebook/oauth"),
                          "state=" + sinaState + "&screen_name=demo&password=demo")
                    .Header("location")
                    .empty());
    for (const char* p : {"/user/login", "/user/login?code=", "/user/login?code=0123"}) {
        EXPECT_TRUE(IsError(HttpGet(Url(p)).body)) << p;
    }
}

// Login forgery: another site's page makes the victim's browser post the attacker's own form
// value and credentials, so the victim's client would link the attacker's account.
TEST_F(RelaySignIn, FormValueIsTiedToTheBrowserThatFetchedIt) {
    const std::string url = Url("/intf/sina/oauth");
    const std::string credentials = "&screen_name=demo&password=demo";
    HttpClient attacker;
    HttpClient victim;
    victim.Get(url); // the victim's browser holds a cookie of its own
    struct Case {
        const char* what;
        HttpClient* from;
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {"no cookie (a cross-site post carries none)", nullptr, {}},
        {"another browser's cookie", &victim, {}},
        {"a foreign Origin", &attacker, {"Origin: http://attacker.example"}},
        {"an Origin on another port", &attacker, {"Origin: http://127.0.0.1:1"}},
        {"the same host and port over https",
         &attacker,
         {"Origin: https://" + s_relay->BaseUrl().substr(7)}},
        {"the opaque Origin of a sandboxed page", &attacker, {"Origin: null"}},
    };
    for (const Case& c : cases) {
        const std::string state = FormState(attacker.Get(url).body);
        ASSERT_FALSE(state.empty());
        HttpClient fresh;
        HttpClient& poster = c.from ? *c.from : fresh;
        const HttpResult r = poster.Post(url, "state=" + state + credentials,
                                         "application/x-www-form-urlencoded", c.headers);
        EXPECT_EQ(r.status, 403) << c.what;
        EXPECT_TRUE(r.Header("location").empty()) << c.what;
    }
    // The attacker's own browser still signs in.
    const std::string state = FormState(attacker.Get(url).body);
    EXPECT_EQ(attacker.Post(url, "state=" + state + credentials).status, 302);
}

// Form views store nothing: a flood of them cannot fill the database.
TEST_F(RelaySignIn, FormViewsWriteNoRows) {
    const int64_t before = Rows(s_relay->Store(), "relay_pending");
    HttpClient browser;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(browser.Get(Url(i % 2 ? "/intf/sina/oauth" : "/intf/twitter/oauth")).status,
                  i % 2 ? 200 : 302);
    }
    EXPECT_EQ(Rows(s_relay->Store(), "relay_pending"), before);
}

TEST_F(RelaySignIn, TwitterShowsPinOnAuthorizePageAndCallbackAnswersOnce) {
    HttpClient browser;
    const HttpResult to = browser.Get(Url("/intf/twitter/oauth"));
    EXPECT_EQ(to.status, 302);
    ASSERT_EQ(to.Header("location").rfind("/oauth/authorize?oauth_token=", 0), 0u);
    const HttpResult form = browser.Get(Url(to.Header("location")));
    const HttpResult page =
        browser.Post(Url("/oauth/authorize"),
                     "state=" + FormState(form.body) + "&screen_name=bob&password=demo");
    EXPECT_EQ(page.status, 200);
    const std::string pin = PinOn(page.body);
    ASSERT_FALSE(pin.empty()) << page.body;

    const HttpResult reply = HttpGet(Url("/intf/twitter/callback?pincode=" + pin));
    EXPECT_EQ(reply.Header("cache-control"), "no-store");
    EXPECT_EQ(Field(reply.body, "account_type"), "twitter");
    EXPECT_EQ(Field(reply.body, "access_secret").size(), 64u) << reply.body;
    EXPECT_FALSE(IsError(reply.body));
    EXPECT_TRUE(IsError(HttpGet(Url("/intf/twitter/callback?pincode=" + pin)).body));
}

// Last but one: it locks this client's address out of the PIN callback for a minute.
TEST_F(RelaySignIn, BurstOfWrongPinsIsRefused) {
    StartEarlyInAMinute();
    const std::string pin = Pin("dave");
    ASSERT_EQ(pin.size(), 7u);
    const std::string wrong = pin == "0000000" ? "0000001" : "0000000";
    for (const std::string& bad :
         {wrong, std::string("12345"), std::string("abcdefg"), wrong, std::string()}) {
        EXPECT_TRUE(IsError(HttpGet(Url("/intf/twitter/callback?pincode=" + bad)).body));
    }
    const std::string locked = HttpGet(Url("/intf/twitter/callback?pincode=" + pin)).body;
    EXPECT_TRUE(IsError(locked));
    EXPECT_EQ(Field(locked, "_error_code"), "3");
}

// Password guessing: a few wrong passwords a minute per account and per network, then the
// form says to wait, and no password is checked.
TEST(RelayPasswordGuessing, WrongPasswordsBackOffPerAccountAndAddress) {
    StartEarlyInAMinute();
    RelayProcess relay(RelayOptions(
        {"--demo", "--wrong-passwords-per-account", "3", "--wrong-passwords-per-address", "5"}));
    const std::string url = relay.BaseUrl() + "/intf/sina/oauth";
    const auto attempt = [&](const std::string& from, const std::string& user,
                             const std::string& password) {
        HttpClient browser;
        browser.SetSourceAddress(from);
        const std::string state = FormState(browser.Get(url).body);
        return browser.Post(url,
                            "state=" + state + "&screen_name=" + user + "&password=" + password);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(attempt("127.0.2." + std::to_string(i + 1), "alice", "nope").status, 200);
    }
    const HttpResult account = attempt("127.0.2.9", "alice", "demo");
    EXPECT_EQ(account.status, 429) << "the account's budget is spent, from any address";
    EXPECT_NE(account.body.find("wait a minute"), std::string::npos);
    EXPECT_EQ(attempt("127.0.2.9", "bob", "demo").status, 302) << "other accounts sign in";

    for (const char* user : {"u1", "u2", "u3", "u4", "u5"}) {
        EXPECT_EQ(attempt("127.0.3.1", user, "nope").status, 200) << user;
    }
    EXPECT_EQ(attempt("127.0.3.1", "carol", "demo").status, 429) << "the network's budget";
    EXPECT_EQ(attempt("127.0.3.2", "carol", "demo").status, 429) << "one /24, one budget";
    EXPECT_EQ(attempt("127.0.4.2", "carol", "demo").status, 302);
}

// A cookie value the client made up is never taken on: the relay sets one of its own.
TEST_F(RelaySignIn, BrowserValueIsAlwaysTheRelays) {
    const std::string madeUp = "0123456789abcdef0123456789abcdef";
    const HttpResult form = HttpGet(Url("/intf/sina/oauth"), {"Cookie: quillet_signin=" + madeUp});
    const std::string cookie = form.Header("set-cookie");
    ASSERT_EQ(cookie.rfind("quillet_signin=", 0), 0u) << cookie;
    EXPECT_EQ(cookie.find(madeUp), std::string::npos) << cookie;
    // The relay's own value is kept from one form to the next.
    const std::string value = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(
        HttpGet(Url("/intf/sina/oauth"), {"Cookie: " + value}).Header("set-cookie").rfind(value, 0),
        0u);
}

// Behind https the cookies are Secure and "__Host-" (this host only, path /, never over
// http), and the form's Origin must be that https address, port included.
TEST(RelaySignInHttps, CookiesAreSecureAndOriginIsThePublicOne) {
    RelayProcess relay(RelayOptions({"--demo", "--public-url", "https://relay.example"}));
    const std::string url = relay.BaseUrl() + "/intf/sina/oauth";
    const HttpResult form = HttpGet(url);
    const std::string cookie = form.Header("set-cookie");
    EXPECT_EQ(cookie.rfind("__Host-quillet_signin=", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;
    const std::vector<std::string> jar = {"Cookie: " + cookie.substr(0, cookie.find(';'))};
    const auto post = [&](const std::string& origin) {
        std::vector<std::string> headers = jar;
        headers.push_back("Origin: " + origin);
        const std::string state = FormState(HttpGet(url, jar).body);
        HttpClient browser;
        return browser.Post(url, "state=" + state + "&screen_name=demo&password=demo",
                            "application/x-www-form-urlencoded", headers);
    };
    for (const char* other :
         {"http://relay.example", "https://relay.example:8443", "https://other.example", "null"}) {
        EXPECT_EQ(post(other).status, 403) << other;
    }
    const HttpResult ok = post("https://relay.example:443");
    EXPECT_EQ(ok.status, 302);
    EXPECT_EQ(ok.Header("set-cookie").rfind("__Host-quillet_device=", 0), 0u)
        << ok.Header("set-cookie");
    EXPECT_EQ(post("https://RELAY.example").status, 302);
}

// The relay in process on a clock the test sets: expiry, PIN lockouts and clean-ups are seen
// without waiting for them.
#include "relay/RelayService.h"
#include "relay/networks/PgSandboxStore.h"
#include "relay/networks/Sandbox.h"
#include "relay/networks/SandboxCrypto.h"
#include "relay/store/PgStore.h"
#include "relay/store/SqliteStore.h"
#include "relay/store/TokenCipher.h"
#include "relay/upstream/GrantStore.h"
#include "tests/support/PgCluster.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>

using namespace quillet::relay;

namespace {

std::string Match(const std::string& text, const char* pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

std::string Field(const std::string& xml, const std::string& name) {
    return Match(xml, ("<" + name + " type=\"[a-z]+\">([^<]*)</" + name + ">").c_str());
}

class RelayClock : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("relay-clock-test-" + RandomToken().substr(0, 12));
        std::filesystem::create_directories(m_dir);
        const std::string db = (m_dir / "relay.db").string();
        const Clock clock = [this] { return m_now; };
        m_cipher = std::make_unique<TokenCipher>(std::string(32, 'k'));
        SandboxOptions sandbox{db, "http://relay.test", 30 * 24 * 3600, 5000, clock};
        if (quillet::test::TestsUsePostgres()) {
            quillet::test::PgCluster& cluster = quillet::test::SharedPgCluster();
            auto pool =
                std::make_shared<pg::Pool>(pg::PoolOptions{cluster.Url(cluster.CreateDatabase())});
            m_store = std::make_unique<PgStore>(pool, *m_cipher);
            sandbox.store = std::make_shared<PgSandboxStore>(pool);
            m_grants = std::make_unique<PgGrantStore>(pool, *m_cipher);
        } else {
            m_store = std::make_unique<SqliteStore>(db, *m_cipher);
            m_grants = std::make_unique<SqliteGrantStore>(db, *m_cipher, 5000);
        }
        m_sandbox = std::make_unique<Sandbox>(std::move(sandbox));
        m_sandbox->SeedDemo();
        m_logFile = std::fopen("/dev/null", "w");
        m_log = std::make_unique<RequestLog>(m_logFile);
        RelayOptions options;
        options.demo = true;
        options.wrongPinsPerMinute = 3;
        options.clock = clock;
        options.purgeGrants = [this](int64_t before) { return m_grants->PurgeUnlinked(before); };
        m_relay = std::make_unique<RelayService>(
            *m_store, *m_cipher, [this](std::string_view n) { return m_sandbox->Adapter(n); },
            [this](std::string_view n) { return m_sandbox->FindPicture(n); }, *m_log, options);
    }

    void TearDown() override {
        m_relay.reset();
        m_sandbox.reset();
        m_grants.reset();
        m_store.reset();
        m_log.reset();
        std::fclose(m_logFile);
        std::filesystem::remove_all(m_dir);
    }

    HttpResponse Send(const std::string& method, const std::string& target,
                      const std::string& body = {}, const std::string& from = "10.0.0.1") {
        HttpRequest r;
        r.method = method;
        const size_t q = target.find('?');
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? std::string() : target.substr(q + 1);
        r.body = body;
        r.contentType = "application/x-www-form-urlencoded";
        r.cookie = m_cookie;
        r.host = "relay.test";
        r.remote = from;
        HttpResponse res = m_relay->Handle(r);
        // The reply as the client gets it, cached pages spliced in.
        res.body = Spliced(res.body, res.shared);
        res.shared.clear();
        for (const auto& [name, value] : res.headers) {
            if (name == "Set-Cookie") {
                m_cookie = value.substr(0, value.find(';'));
            }
        }
        return res;
    }
    std::string Get(const std::string& target, const std::string& from = "10.0.0.1") {
        return Send("GET", target, {}, from).body;
    }

    // Signs demo in on a network's form; the landing page's reply.
    std::string SignIn(const std::string& network) {
        const std::string url = "/intf/" + network + "/oauth";
        const std::string state = Match(Get(url), "name=\"state\" value=\"([0-9a-f]+)\"");
        const HttpResponse landing =
            Send("POST", url, "state=" + state + "&screen_name=demo&password=demo");
        for (const auto& [name, value] : landing.headers) {
            if (name == "Location") {
                return Get(value);
            }
        }
        return {};
    }

    std::string TwitterPin() {
        const std::string state =
            Match(Get("/oauth/authorize?oauth_token=x"), "name=\"state\" value=\"([0-9a-f]+)\"");
        return Match(
            Send("POST", "/oauth/authorize", "state=" + state + "&screen_name=demo&password=demo")
                .body,
            "<code>([0-9]{7})</code>");
    }

    int64_t m_now = 1'700'000'040; // the start of a minute
    std::string m_cookie;
    std::filesystem::path m_dir;
    std::unique_ptr<TokenCipher> m_cipher;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<GrantStore> m_grants; // a real network's, on the same store
    std::unique_ptr<Sandbox> m_sandbox;
    std::FILE* m_logFile = nullptr;
    std::unique_ptr<RequestLog> m_log;
    std::unique_ptr<RelayService> m_relay;
};

} // namespace

TEST_F(RelayClock, RightfulPinWorksOnceTheLockoutMinuteIsOver) {
    const std::string pin = TwitterPin();
    ASSERT_EQ(pin.size(), 7u);
    const std::string wrong = pin == "0000000" ? "0000001" : "0000000";
    for (int i = 0; i < 3; ++i) {
        const std::string reply =
            Get("/intf/twitter/callback?pincode=" + wrong, "10.0.1." + std::to_string(i));
        EXPECT_EQ(Field(reply, "_error_code"), "") << reply;
    }
    m_now += 59;
    EXPECT_EQ(Field(Get("/intf/twitter/callback?pincode=" + pin, "10.0.1.9"), "_error_code"), "3")
        << "the guessing network is refused while the budget is spent";
    m_now += 1;
    const std::string reply = Get("/intf/twitter/callback?pincode=" + pin, "10.0.1.9");
    EXPECT_EQ(Field(reply, "account_type"), "twitter") << reply;
}

TEST_F(RelayClock, PinAndFormValuesExpire) {
    const std::string pin = TwitterPin();
    ASSERT_EQ(pin.size(), 7u);
    m_now += 300;
    const std::string late = Get("/intf/twitter/callback?pincode=" + pin);
    EXPECT_EQ(Field(late, "_error"), "wrong or expired PIN") << late;

    const std::string state =
        Match(Get("/intf/sina/oauth"), "name=\"state\" value=\"([0-9a-f]+)\"");
    m_now += 900;
    const HttpResponse post =
        Send("POST", "/intf/sina/oauth", "state=" + state + "&screen_name=demo&password=demo");
    EXPECT_EQ(post.status, 403u);
    EXPECT_NE(post.body.find("expired"), std::string::npos);
}

TEST_F(RelayClock, TokensExpireAfterTheirLifetime) {
    const std::string token = Field(SignIn("sina"), "access_token");
    const std::string notify = "/intf/smart?sns=sina&category=notify&access_token=" + token;
    EXPECT_EQ(Field(Get(notify), "_error_code"), "");
    m_now += 30 * 24 * 3600 - 1;
    EXPECT_EQ(Field(Get(notify), "_error_code"), "");
    m_now += 1;
    EXPECT_EQ(Field(Get(notify), "_error_code"), "2");
}

TEST_F(RelayClock, UsersThatNeverLinkAnAccountAreRemovedAfterADay) {
    const std::string idle = Field(Get("/user/operate?method=create"), "ID");
    const std::string linked = Field(Get("/user/operate?method=create"), "ID");
    const std::string reply = SignIn("sina");
    const std::string add = "/user/operate?method=add&ID=" + linked +
                            "&account_type=sina&account_name=" + Field(reply, "account_name") +
                            "&access_token=" + Field(reply, "access_token") + "&expire_in=60";
    ASSERT_EQ(Field(Get(add), "result"), "ok");
    // A real network's sign-in nobody linked goes the same way.
    const std::string grant =
        m_grants->Issue({"twitter", "1", "network-token", {}, m_now + 7200}, m_now).token;

    m_now += 24 * 3600 - 60;
    Get("/user/operate?method=nothing");
    EXPECT_EQ(Field(Get("/user/query?ID=" + idle), "_error"), "") << "not yet a day old";
    EXPECT_TRUE(m_grants->Find("twitter", grant));
    m_now += 61;
    Get("/user/operate?method=nothing");
    EXPECT_EQ(Field(Get("/user/query?ID=" + idle), "_error"), "unknown user");
    EXPECT_EQ(Field(Get("/user/query?ID=" + linked), "_error"), "");
    EXPECT_FALSE(m_grants->Find("twitter", grant));
}

TEST_F(RelayClock, BudgetsStartAgainEachMinute) {
    for (int i = 0; i < 30; ++i) {
        ASSERT_NE(Field(Get("/user/operate?method=create"), "ID"), "") << i;
    }
    EXPECT_EQ(Field(Get("/user/operate?method=create"), "_error_code"), "3");
    EXPECT_EQ(Field(Get("/user/operate?method=create", "10.0.0.2"), "_error_code"), "3")
        << "the same network";
    EXPECT_NE(Field(Get("/user/operate?method=create", "10.0.1.2"), "ID"), "") << "another network";
    m_now += 60;
    EXPECT_NE(Field(Get("/user/operate?method=create"), "ID"), "");
}

// A relay killed after it took a write's key and before it kept the reply: whether the write
// was done is unknown, so the key never runs it again; after a day the key is free.
TEST_F(RelayClock, AKeyLeftByAKilledRelayIsNeverRunAgainAndExpires) {
    const std::string token = Field(SignIn("sina"), "access_token");
    ASSERT_FALSE(token.empty());
    const std::string smart = "/intf/smart?sns=sina&access_token=" + token;
    const std::string id = Field(Get(smart + "&category=user&screen_name=demo"), "id");
    ASSERT_FALSE(id.empty());
    m_store->ClaimIdempotencyKey("sina" + std::string(1, '\0') + id, "lost-1", m_now,
                                 m_now + 24 * 3600);
    m_now += 61;
    const std::string keyed = smart + "&category=update_status&idempotency_key=lost-1&status=";
    const std::string repeat = Get(keyed + "after%20a%20crash");
    EXPECT_NE(Field(repeat, "_error").find("unknown"), std::string::npos) << repeat;
    // Nothing was posted by the repeat: the same text without a key is no repetition.
    EXPECT_FALSE(
        Field(Get(smart + "&category=update_status&status=after%20a%20crash"), "id").empty());

    m_now += 24 * 3600;
    const std::string later = Get(keyed + "a%20day%20later");
    EXPECT_FALSE(Field(later, "id").empty()) << later;
    EXPECT_EQ(Get(keyed + "a%20day%20later"), later);
}

// Two relays on one store, each with its own real adapter and grant store, as behind a load
// balancer: what one learns of a network's account (a rate limit) the other honours.
#include "RealAdapterFixture.h"
#include "relay/db/Postgres.h"
#include "relay/networks/WeiboAdapter.h"
#include "tests/support/PgCluster.h"

using namespace quillet::relay;
using namespace quillet::test;

namespace {

const std::string kNetworkToken = "2.00NetworkTokenOfAlice9f3";
const std::string kAccount = "1404376560";
const std::string kHome = "/2/statuses/friends_timeline.json";

// "_error_code" and "_retry_after" of a reply.
using Reply = std::pair<std::string, std::string>;

class SharedGrants : public ::testing::Test {
protected:
    SharedGrants()
        : m_weibo("sina", [](const FakeRequest& r) -> FakeReply {
              if (r.path == kHome) {
                  return {200, ReadFixture("sina/friends_timeline.json")};
              }
              ADD_FAILURE() << "unexpected " << r.path;
              return {404, "{}"};
          }) {
        if (TestsUsePostgres()) {
            PgCluster& cluster = SharedPgCluster();
            m_pgUrl = cluster.Url(cluster.CreateDatabase());
        }
        UpstreamOptions upstream;
        upstream.totalTimeoutMs = 1000;
        upstream.loopbackOnly = true;
        m_http = std::make_unique<UpstreamHttp>(upstream);
        NetworkConfig config;
        config.real = true;
        config.apiBase = m_weibo.Url() + "/2/";
        config.authBase = m_weibo.Url();
        config.cacheTtl = 180;
        for (int relay = 0; relay < 2; ++relay) {
            m_grants.push_back(GrantsOnTheStore());
            m_relays.push_back(
                std::make_unique<WeiboAdapter>(config, *m_grants.back(), *m_http, Clock()));
        }
        Grant grant{"sina", kAccount, kNetworkToken, {}, m_now + 86400};
        m_token = m_grants.front()->Issue(grant, m_now).token;
    }

    // A grant store of one more relay on the test's store.
    std::unique_ptr<GrantStore> GrantsOnTheStore() {
        if (m_pgUrl.empty()) {
            return std::make_unique<SqliteGrantStore>((m_folder.Path() / "relay.db").string(),
                                                      m_cipher, 5000);
        }
        return std::make_unique<PgGrantStore>(
            std::make_shared<pg::Pool>(pg::PoolOptions{m_pgUrl, 2}), m_cipher);
    }

    quillet::relay::Clock Clock() {
        return [this] { return m_now; };
    }

    // The home timeline through one relay: its "_error_code" and "_retry_after".
    Reply Home(size_t relay) {
        ReplyWriter out;
        EXPECT_TRUE(m_relays[relay]->Call(NetworkFunction::homeTimeline, {}, {m_token, {}}, out));
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(out.Finish().c_str()));
        const pugi::xml_node reply = doc.document_element();
        return {reply.child("_error_code").text().as_string(),
                reply.child("_retry_after").text().as_string()};
    }

    WorkFolder m_folder{"quillet-shared-grants"};
    std::string m_pgUrl;
    TokenCipher m_cipher{std::string(32, 'k')};
    int64_t m_now = 1'800'000'000 - 1'800'000'000 % 3600 + 60; // one minute past an hour
    ScriptedNetwork m_weibo;
    std::unique_ptr<UpstreamHttp> m_http;
    std::vector<std::unique_ptr<GrantStore>> m_grants;
    std::vector<std::unique_ptr<WeiboAdapter>> m_relays;
    std::string m_token;
};

TEST_F(SharedGrants, ARateLimitOneRelayMetHoldsTheAccountBackOnTheOther) {
    m_weibo.Force(kHome, {403, "{\"request\":\"" + kHome +
                                   "\",\"error_code\":10023,\"error\":\"User requests out of "
                                   "rate limit!\"}"});
    EXPECT_EQ(Home(0), Reply("3", "3540"));
    m_weibo.Release(kHome);
    EXPECT_EQ(m_weibo.Count(kHome), 1);

    // The other relay never asked Weibo for this account: it holds it back all the same.
    m_now += 540;
    EXPECT_EQ(Home(1), Reply("3", "3000"));
    EXPECT_EQ(m_weibo.Count(kHome), 1);

    // At the reset both ask again.
    m_now += 3000;
    EXPECT_EQ(Home(1), Reply("", ""));
    EXPECT_EQ(m_weibo.Count(kHome), 2);
}

} // namespace

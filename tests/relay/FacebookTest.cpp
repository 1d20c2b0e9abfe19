// The Facebook adapter against a fake Graph API on 127.0.0.1: the Login dialog's code exchanged
// for a long-lived token, the read-only functions, what Facebook does not allow, and its errors.
#include "RealAdapterFixture.h"
#include "relay/networks/FacebookAdapter.h"
#include "tests/support/RelayProcess.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

using namespace quillet::relay;
using namespace quillet::test;

namespace {

const std::string kShortToken = "EAAB-short-lived-token-11";
const std::string kLongToken = "EAAB-long-lived-token-22";
const std::string kAppSecret = "fb-app-secret-90";
const std::string kCode = "fb-code-3141";
const std::string kMe = "10158000000000001";
const std::string kPost = "10158000000000001_12345678901234567";

std::string GraphError(int code, int subcode = 0) {
    return "{\"error\":{\"message\":\"Error validating access token\",\"type\":\"OAuthException\","
           "\"code\":" +
           std::to_string(code) +
           (subcode ? ",\"error_subcode\":" + std::to_string(subcode) : std::string()) +
           ",\"fbtrace_id\":\"AbCdEf\"}}";
}

class FakeGraph : public ScriptedNetwork {
public:
    FakeGraph() : ScriptedNetwork("facebook", [this](const FakeRequest& r) { return Answer(r); }) {}

private:
    FakeReply Answer(const FakeRequest& r) {
        EXPECT_TRUE(r.query.count("client_secret") == 0 && r.query.count("access_token") == 0)
            << "a secret in an address: " << r.path;
        if (r.path == "/v26.0/oauth/access_token") {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.Param("client_id"), "fbapp");
            EXPECT_EQ(r.Param("client_secret"), kAppSecret);
            if (r.Param("grant_type") == "fb_exchange_token") {
                return r.Param("fb_exchange_token") == kShortToken
                           ? Json("access_token_long.json")
                           : FakeReply(400, GraphError(190));
            }
            const bool good = r.Param("code") == kCode && r.Param("redirect_uri") == callback;
            return good ? Json("access_token_short.json") : FakeReply(400, GraphError(100));
        }
        if (r.headers.count("authorization") == 0 ||
            r.headers.at("authorization") != "Bearer " + kLongToken) {
            return {400, GraphError(190)};
        }
        if (r.path == "/v26.0/me" || r.path == "/v26.0/" + kMe) {
            return Json("me.json");
        }
        if (r.path == "/v26.0/me/feed") {
            EXPECT_NE(r.Param("fields").find("reactions.limit(0).summary(true)"),
                      std::string::npos);
            return Json("feed.json");
        }
        if (r.path == "/v26.0/" + kPost) {
            return Json("post.json");
        }
        if (r.path == "/v26.0/" + kPost + "/comments") {
            EXPECT_EQ(r.Param("summary"), "true");
            return Json("comments.json");
        }
        if (r.path == "/v26.0/1_2/comments") {
            return {200, "{\"data\":[],\"summary\":{\"total_count\":0}}"};
        }
        if (r.path == "/v26.0/1_2") {
            return {200, "{\"id\":\"1_2\",\"message\":\"quiet\",\"created_time\":"
                         "\"2026-07-29T08:00:00+0000\"}"};
        }
        if (r.path == "/v26.0/me/friends") {
            return Json("friends.json");
        }
        ADD_FAILURE() << "unexpected " << r.method << " " << r.path;
        return {404, "{}"};
    }
};

class FacebookTest : public RealAdapterTest<FacebookAdapter> {
protected:
    FacebookTest() : RealAdapterTest("quillet-facebook") {
        m_graph.callback = "https://relay.example/intf/facebook/callback";
        NetworkConfig config = Config(m_graph, "fbapp", kAppSecret, "/v26.0/");
        config.graphVersion = "v26.0";
        config.scopes = "public_profile,user_posts,user_friends";
        config.cacheTtl = 300;
        m_adapter = std::make_unique<FacebookAdapter>(config, *m_grants, *m_http, TestClock());
    }

    Credentials SignIn() {
        const auto result = m_adapter->FinishSignIn({{"code", kCode}, {"state", "s"}}, "s");
        EXPECT_TRUE(result);
        return result ? Credentials{result->accessToken, result->accessSecret} : Credentials{};
    }

    FakeGraph m_graph;
};

TEST_F(FacebookTest, TheDialogsCodeBecomesALongLivedTokenKeptBehindTheRelays) {
    EXPECT_EQ(*m_adapter->BeginSignIn("st"),
              m_graph.Url() + "/v26.0/dialog/oauth?client_id=fbapp&redirect_uri=https%3A%2F%2F"
                              "relay.example%2Fintf%2Ffacebook%2Fcallback&state=st&scope="
                              "public_profile%2Cuser_posts%2Cuser_friends");
    const auto result = m_adapter->FinishSignIn({{"code", kCode}}, "st");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->accountName, kMe);
    EXPECT_EQ(result->expireIn, 5183944);
    EXPECT_EQ(m_graph.Count("/v26.0/oauth/access_token"), 2);
    const Credentials c{result->accessToken, {}};
    EXPECT_TRUE(m_adapter->TokenValid(kMe, c));
    EXPECT_FALSE(m_adapter->TokenValid("1", c));
    EXPECT_FALSE(m_adapter->FinishSignIn({{"code", "stolen"}}, "st"));
    const std::string db = ReadFileBytes(Db()) + ReadFileBytes(Db() + "-wal");
    for (const std::string& secret : {kShortToken, kLongToken, kAppSecret, result->accessToken}) {
        EXPECT_EQ(db.find(secret), std::string::npos) << secret;
    }
}

TEST_F(FacebookTest, ReadsTheOwnProfileAndSaysWhatItCannotDo) {
    const Credentials c = SignIn();
    const auto feed = Call(c, "public_timeline");
    const auto post = feed.child("result").child("status");
    EXPECT_EQ(Text(post, "id"), kPost);
    EXPECT_EQ(Text(post, "text/text"), "Hello from Facebook");
    EXPECT_EQ(Text(post, "time"), "2026-07-29 08:00:00+0000");
    EXPECT_EQ(Text(post, "user/screen_name"), "Ada Lovelace");
    EXPECT_EQ(Text(post, "image/large_url"), "https://scontent.xx.fbcdn.net/v/t1.0-9/p.jpg");
    EXPECT_EQ(Text(post, "comment_count"), "3");
    EXPECT_EQ(Text(post, "good_count"), "11");
    EXPECT_EQ(Text(post, "retweet_count"), "2");
    EXPECT_EQ(Text(Call(c, "timeline", {{"ID", kMe}}), "result/status/id"), kPost);
    EXPECT_FALSE(Text(Call(c, "timeline", {{"ID", "42"}}), "_error").empty());

    const auto user = Call(c, "user", {{"ID", kMe}});
    EXPECT_EQ(Text(user, "screen_name"), "Ada Lovelace");
    EXPECT_NE(Text(user, "profile_image/small_url").find("asid=" + kMe), std::string::npos);
    const auto thread = Call(c, "comment", {{"ID", kPost}});
    EXPECT_EQ(Text(thread, "id"), kPost);
    EXPECT_EQ(Text(thread, "comments/comment/text/text"), "Nice");
    EXPECT_EQ(Text(Call(c, "comment", {{"ID", "1_2"}}), "_error"), "None");
    EXPECT_EQ(Text(Call(c, "friends"), "result/user/screen_name"), "Bob");

    const int before = m_graph.Total();
    EXPECT_FALSE(Call(c, "followers").child("result").empty());
    EXPECT_TRUE(Call(c, "followers").child("result").first_child().empty());
    const auto posted = Call(c, "update_status", {{"status", "hi"}});
    EXPECT_NE(Text(posted, "_error").find("since 2018"), std::string::npos);
    EXPECT_EQ(Text(posted, "_error_code"), "");
    EXPECT_EQ(Text(Call(c, "notify"), "counts/count"), "0");
    EXPECT_EQ(m_graph.Total(), before);
}

TEST_F(FacebookTest, ErrorsMapOntoTheContract) {
    const struct {
        FakeReply reply;
        std::string code;
        std::string retryAfter;
    } cases[] = {
        {{400, GraphError(1)}, "1", ""},
        {{500, GraphError(2)}, "1", ""},
        {{502, "<html>Bad gateway</html>"}, "1", ""},
        {{200, "{\"data\":[{\"message\":\"no id\"}]}"}, "1", ""},
        {{200, "{}", 1500}, "1", ""},
        {{400, GraphError(100)}, "", ""},
        {{400, GraphError(4)}, "3", "300"},
    };
    const Credentials c = SignIn();
    for (const auto& test : cases) {
        m_graph.Force("/v26.0/me/feed", test.reply);
        const auto reply = Call(c, "public_timeline");
        EXPECT_FALSE(Text(reply, "_error").empty()) << test.reply.body;
        EXPECT_EQ(Text(reply, "_error_code"), test.code) << test.reply.body;
        EXPECT_EQ(Text(reply, "_retry_after"), test.retryAfter) << test.reply.body;
    }
    // Throttled (4, 17, 341): the account waits out the back-off without asking Facebook.
    m_graph.Release("/v26.0/me/feed");
    const int before = m_graph.Total();
    m_now += 299;
    EXPECT_EQ(Text(Call(c, "friends"), "_error_code"), "3");
    EXPECT_EQ(m_graph.Total(), before);
    m_now += 1;
    EXPECT_TRUE(Text(Call(c, "public_timeline"), "_error").empty());
    // 190 with any subcode (460: the password changed) and 102 end the grant.
    for (const auto& [code, subcode] :
         {std::pair{190, 460}, std::pair{102, 0}, std::pair{190, 458}}) {
        const Credentials again = SignIn();
        m_graph.Force("/v26.0/me/friends", {400, GraphError(code, subcode)});
        EXPECT_EQ(Text(Call(again, "friends"), "_error_code"), "2") << code;
        m_graph.Release("/v26.0/me/friends");
        EXPECT_EQ(Text(Call(again, "friends"), "_error_code"), "2") << code;
        EXPECT_FALSE(m_adapter->TokenValid(kMe, again));
    }
}

} // namespace

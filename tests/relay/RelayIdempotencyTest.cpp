// A write sent again under the same idempotency key is answered with the first reply and done
// once, also when two relays on one store get it at the same moment.
#include "tests/support/RelayTestUtil.h"
#include "tests/support/TestStore.h"

#include <mutex>
#include <set>
#include <thread>

using namespace quillet::test;

namespace {

std::string Post(HttpClient& client, const std::string& base, const SignedIn& s,
                 const std::string& network, const std::string& text, const std::string& key) {
    std::string body = "sns=" + network + "&access_token=" + UrlEncode(s.token) +
                       "&category=update_status&status=" + UrlEncode(text);
    if (!s.secret.empty()) {
        body += "&access_secret=" + UrlEncode(s.secret);
    }
    if (!key.empty()) {
        body += "&idempotency_key=" + UrlEncode(key);
    }
    return client.Post(base + "/intf/smart", body).body;
}

long StatusesWith(const RelayProcess& relay, const std::string& text) {
    return std::stol(QueryStore(
        relay.Store(), "SELECT count(*) FROM sandbox_statuses WHERE text = '" + text + "'")[0][0]);
}

} // namespace

TEST(RelayIdempotency, ARepeatGetsTheFirstReplyAndPostsOnce) {
    RelayProcess relay(RelayOptions({"--demo"}));
    const SignedIn demo = SignInAt(relay, "sina");
    const SignedIn alice = SignInAt(relay, "sina", "alice");
    HttpClient client;

    const std::string first = Post(client, relay.BaseUrl(), demo, "sina", "once only", "k-1");
    ASSERT_FALSE(IsError(first)) << first;
    EXPECT_EQ(Post(client, relay.BaseUrl(), demo, "sina", "once only", "k-1"), first);
    EXPECT_EQ(StatusesWith(relay, "once only"), 1);

    // The key belongs to its account: another account's same key posts its own status.
    const std::string other = Post(client, relay.BaseUrl(), alice, "sina", "once only", "k-1");
    ASSERT_FALSE(IsError(other)) << other;
    EXPECT_NE(Field(other, "id"), Field(first, "id"));
    EXPECT_EQ(StatusesWith(relay, "once only"), 2);

    // Without a key nothing changes: the sandbox's own repeat refusal answers.
    EXPECT_EQ(Field(Post(client, relay.BaseUrl(), demo, "sina", "once only", ""), "_error_code"),
              "4");

    // A refusal does nothing, so it keeps no answer: the key can carry a good text afterwards.
    const std::string tooLong =
        Post(client, relay.BaseUrl(), demo, "sina", std::string(141, 'x'), "k-2");
    ASSERT_TRUE(IsError(tooLong)) << tooLong;
    const std::string retried = Post(client, relay.BaseUrl(), demo, "sina", "shorter", "k-2");
    EXPECT_FALSE(IsError(retried)) << retried;
    EXPECT_EQ(StatusesWith(relay, "shorter"), 1);
}

TEST(RelayIdempotency, BadKeysAreRefusedBeforeAnyPost) {
    RelayProcess relay(RelayOptions({"--demo"}));
    const SignedIn demo = SignInAt(relay, "sina");
    HttpClient client;
    for (const std::string& key :
         {std::string(65, 'k'), std::string("a b"), std::string("key/1"), std::string("ключ")}) {
        const std::string reply = Post(client, relay.BaseUrl(), demo, "sina", "bad key", key);
        EXPECT_NE(Field(reply, "_error").find("idempotency_key"), std::string::npos)
            << key << ": " << reply;
    }
    EXPECT_EQ(StatusesWith(relay, "bad key"), 0);
    EXPECT_FALSE(
        IsError(Post(client, relay.BaseUrl(), demo, "sina", "bad key", std::string(64, 'k'))));
}

// Both relays on one store get the same key from several connections at once: one status, and
// every caller gets that status's reply.
TEST(RelayIdempotency, TwoRelaysRacingOneKeyPostOnce) {
    RelayProcess a(RelayOptions({"--demo", "--rate-limit", "100000"}));
    RelayProcess::Options ob = RelayOptions({"--demo", "--rate-limit", "100000"}, a.DataDir());
    ob.logName = "relay-b.log";
    RelayProcess b(ob);
    const SignedIn demo = SignInAt(a, "twitter");

    constexpr int kRounds = 5;
    constexpr int kCallers = 6;
    for (int round = 0; round < kRounds; ++round) {
        const std::string text = "race " + std::to_string(round);
        std::mutex mutex;
        std::set<std::string> replies;
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            callers.emplace_back([&, t] {
                HttpClient client;
                const std::string base = t % 2 ? a.BaseUrl() : b.BaseUrl();
                std::string reply;
                for (int attempt = 0; attempt < 5; ++attempt) {
                    reply =
                        Post(client, base, demo, "twitter", text, "race-" + std::to_string(round));
                    if (Field(reply, "_error_code") != "1") {
                        break; // 1: busy, the client asks again
                    }
                }
                const std::lock_guard lock(mutex);
                replies.insert(reply);
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        ASSERT_EQ(replies.size(), 1u) << "every caller gets the first reply";
        EXPECT_FALSE(IsError(*replies.begin())) << *replies.begin();
        EXPECT_EQ(StatusesWith(a, text), 1);
    }
}

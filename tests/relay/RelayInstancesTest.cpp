// Two relays on one database and one key file, as behind a load balancer: whatever one of them
// starts, the other can finish, and what one hands out the other does not hand out again.
#include "tests/support/RelayTestUtil.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

using namespace quillet::test;

namespace {

struct Pair {
    explicit Pair(std::vector<std::string> args)
        : a(RelayOptions(args)), b([&] {
              RelayProcess::Options o = RelayOptions(args, a.DataDir());
              o.logName = "relay-b.log";
              return o;
          }()) {}
    RelayProcess a;
    RelayProcess b; // on a's folder: its database and key file
};

// The relay's count of budget syncs, from /metrics.
long BudgetSyncs(const RelayProcess& relay) {
    const std::string text = HttpGet(relay.BaseUrl() + "/metrics").body;
    const std::string series = "\nquillet_relay_budget_syncs_total ";
    const size_t at = text.find(series);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + series.size()));
}

// Waits for two more syncs of the relay: the second began after everything it had counted when
// this was called.
void WaitForSync(const RelayProcess& relay) {
    const long start = BudgetSyncs(relay);
    ASSERT_GE(start, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (BudgetSyncs(relay) < start + 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the budgets are not synced";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Poll(HttpClient& client, const RelayProcess& relay, const SignedIn& s,
                 const std::string& query = "category=notify") {
    return client
        .Get(relay.BaseUrl() + "/intf/smart?sns=twitter&access_token=" + UrlEncode(s.token) +
             "&access_secret=" + UrlEncode(s.secret) + "&" + query)
        .body;
}

std::vector<std::string> ObjectIds(const std::string& reply) {
    static const std::regex re("<object_id type=\"str\">([0-9]+)</object_id>");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), re);
         it != std::sregex_iterator(); ++it) {
        ids.push_back((*it)[1].str());
    }
    return ids;
}

std::string Location(const HttpResult& r) {
    return r.Header("location");
}

} // namespace

TEST(RelayInstances, SignInsStartedOnOneFinishOnTheOther) {
    Pair relays({"--demo"});
    const std::string a = relays.a.BaseUrl();
    const std::string b = relays.b.BaseUrl();

    // The form from a, posted to b with a's cookie, lands on a.
    HttpClient browser;
    const std::string state = FormState(browser.Get(a + "/intf/sina/oauth").body);
    ASSERT_FALSE(state.empty());
    const std::string form = "state=" + state + "&screen_name=demo&password=demo";
    const HttpResult posted = browser.Post(b + "/intf/sina/oauth", form);
    ASSERT_EQ(posted.status, 302) << posted.body;
    const std::string landing = Location(posted);
    const std::string reply = HttpGet(a + landing).body;
    const std::string token = Field(reply, "access_token");
    ASSERT_FALSE(token.empty()) << reply;
    EXPECT_TRUE(IsError(HttpGet(b + landing).body)) << "the landing code is spent on both";
    const HttpResult replay = browser.Post(a + "/intf/sina/oauth", form);
    EXPECT_TRUE(Location(replay).empty()) << "the form value is spent on both";
    EXPECT_NE(replay.body.find("expired"), std::string::npos);
    EXPECT_FALSE(
        IsError(HttpGet(b + "/intf/smart?sns=sina&category=notify&access_token=" + token).body));

    // Twitter: the PIN page from a, the PIN redeemed on b, once.
    HttpClient other;
    const HttpResult toForm = other.Get(b + "/intf/twitter/oauth");
    const std::string twitterState = FormState(other.Get(a + Location(toForm)).body);
    const std::string pinPage =
        other
            .Post(b + "/oauth/authorize",
                  "state=" + twitterState + "&screen_name=alice&password=demo")
            .body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pinPage, m, std::regex("<code>([0-9]{7})</code>"))) << pinPage;
    const std::string pin = m[1].str();
    const std::string redeemed = HttpGet(a + "/intf/twitter/callback?pincode=" + pin).body;
    EXPECT_EQ(Field(redeemed, "account_type"), "twitter") << redeemed;
    EXPECT_FALSE(Field(redeemed, "access_secret").empty()) << redeemed;
    EXPECT_EQ(Field(HttpGet(b + "/intf/twitter/callback?pincode=" + pin).body, "_error"),
              "wrong or expired PIN");
}

// Pollers on both relays while mentions are posted through both: each notification reaches the
// account once, none is lost.
TEST(RelayInstances, NotificationsAreDeliveredOnceUnderConcurrentPolls) {
    Pair relays({"--demo", "--rate-limit", "100000"});
    const SignedIn poster = SignInAt(relays.a, "twitter");
    const SignedIn alice = SignInAt(relays.b, "twitter", "alice");
    HttpClient drain;
    ASSERT_FALSE(IsError(Poll(drain, relays.a, alice))) << "notifications from before the test";

    constexpr int kPosts = 40;
    std::mutex mutex;
    std::map<std::string, int> seen; // object id: times delivered
    int delivered = 0;
    std::atomic<bool> posting{true};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t) {
        pollers.emplace_back([&, t] {
            HttpClient client;
            const RelayProcess& relay = t % 2 ? relays.a : relays.b;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                const bool last = !posting.load();
                const std::vector<std::string> ids = ObjectIds(Poll(client, relay, alice));
                {
                    const std::lock_guard lock(mutex);
                    for (const std::string& id : ids) {
                        ++seen[id];
                        ++delivered;
                    }
                    if (last && delivered >= kPosts) {
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::vector<std::string> posted;
    for (int i = 0; i < kPosts; ++i) {
        HttpClient client;
        const std::string reply =
            Poll(client, i % 2 ? relays.a : relays.b, poster,
                 "category=update_status&status=" + UrlEncode("@alice note " + std::to_string(i)));
        posted.push_back(Field(reply, "id"));
        EXPECT_FALSE(posted.back().empty()) << reply;
    }
    posting = false;
    for (std::thread& t : pollers) {
        t.join();
    }
    EXPECT_EQ(delivered, kPosts);
    for (const std::string& id : posted) {
        EXPECT_EQ(seen[id], 1) << "status " << id;
    }
    EXPECT_EQ(seen.size(), posted.size()) << "nothing but the mentions was delivered";
}

// A poll answered "nothing" by one relay, a mention posted through the other: the first relay's
// polls deliver it soon, though it answers idle polls without asking the store.
TEST(RelayInstances, AMentionPostedOnOneReachesPollsOnTheOther) {
    Pair relays({"--demo", "--rate-limit", "100000"});
    const SignedIn poster = SignInAt(relays.a, "twitter");
    const SignedIn alice = SignInAt(relays.b, "twitter", "alice");
    HttpClient client;
    Poll(client, relays.a, alice); // the demo's notifications
    ASSERT_TRUE(ObjectIds(Poll(client, relays.a, alice)).empty());
    const std::string id = Field(
        Poll(client, relays.b, poster, "category=update_status&status=" + UrlEncode("@alice hi")),
        "id");
    ASSERT_FALSE(id.empty());
    std::vector<std::string> ids;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ids.empty() && std::chrono::steady_clock::now() < deadline) {
        ids = ObjectIds(Poll(client, relays.a, alice));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ids, std::vector<std::string>{id});
}

// Both relays keep the token once they have seen it; from the moment one refuses it as expired,
// the other refuses it too.
TEST(RelayInstances, AnExpiredTokenIsRefusedByBoth) {
    Pair relays({"--demo", "--token-lifetime", "3"});
    const SignedIn alice = SignInAt(relays.a, "twitter", "alice");
    HttpClient client;
    const auto refused = [&](const RelayProcess& relay) {
        return IsError(Poll(client, relay, alice));
    };
    ASSERT_FALSE(refused(relays.a));
    ASSERT_FALSE(refused(relays.b));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!refused(relays.a)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the token never expired";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(refused(relays.b));
}

// Calls with one account alternate between the relays, each waiting for the relay's sync: the
// two together admit the budget, and past it at most the one call each relay took before it
// heard of the other's.
TEST(RelayInstances, RequestBudgetIsCountedAcrossBoth) {
    StartEarlyInAMinute();
    constexpr int kBudget = 6;
    Pair relays({"--demo", "--rate-limit", std::to_string(kBudget), "--budget-sync-ms", "50"});
    const SignedIn demo = SignInAt(relays.a, "twitter");
    HttpClient client;
    int admitted = 0;
    for (int i = 0; i < 2 * kBudget; ++i) {
        const RelayProcess& relay = i % 2 ? relays.b : relays.a;
        const std::string reply = Poll(client, relay, demo);
        if (!IsError(reply)) {
            ++admitted;
        } else {
            EXPECT_EQ(Field(reply, "_error_code"), "3") << reply;
        }
        WaitForSync(relay);
    }
    EXPECT_GE(admitted, kBudget);
    EXPECT_LE(admitted, kBudget + 2) << "each relay alone would admit " << kBudget;
    for (const RelayProcess* relay : {&relays.a, &relays.b}) {
        EXPECT_EQ(Field(Poll(client, *relay, demo), "_error_code"), "3");
    }
}

// Wrong PINs sent to one relay use up the budget of both.
TEST(RelayInstances, WrongPinBudgetIsCountedAcrossBoth) {
    StartEarlyInAMinute();
    Pair relays({"--demo", "--wrong-pins-per-minute", "3", "--budget-sync-ms", "50"});
    const auto guess = [](const RelayProcess& relay) {
        return HttpGet(relay.BaseUrl() + "/intf/twitter/callback?pincode=0000000").body;
    };
    for (int i = 0; i < 3; ++i) {
        const std::string reply = guess(relays.a);
        EXPECT_EQ(Field(reply, "_error"), "wrong or expired PIN") << reply;
    }
    EXPECT_EQ(Field(guess(relays.a), "_error_code"), "3");
    WaitForSync(relays.a);

    // b learns of a's guesses with its first sync after a guess of its own.
    EXPECT_EQ(Field(guess(relays.b), "_error"), "wrong or expired PIN");
    WaitForSync(relays.b);
    const std::string refused = guess(relays.b);
    EXPECT_EQ(Field(refused, "_error_code"), "3") << "b counted one wrong PIN of its own";
}

TEST(RelayInstances, APageKeptByOneShowsAWriteAcceptedByTheOther) {
    Pair relays({"--demo"});
    const SignedIn demo = SignInAt(relays.a, "twitter");
    const SignedIn alice = SignInAt(relays.b, "twitter", "alice");
    HttpClient client;
    const auto count = [](const std::string& page, const std::string& text) {
        size_t n = 0;
        for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string home = "category=public_timeline&limit=50";
    const std::string alicesPage = "category=timeline&limit=50&ID=" + alice.name;
    for (const RelayProcess* reader : {&relays.a, &relays.b}) {
        const RelayProcess* writer = reader == &relays.a ? &relays.b : &relays.a;
        const std::string text = "from the other relay " + reader->BaseUrl();
        for (const std::string& page : {home, alicesPage}) {
            ASSERT_EQ(Poll(client, *reader, demo, page), Poll(client, *reader, demo, page));
        }
        const std::string posted =
            Poll(client, *writer, alice, "category=update_status&status=" + UrlEncode(text));
        ASSERT_FALSE(IsError(posted)) << posted;
        for (const std::string& page : {home, alicesPage}) {
            EXPECT_EQ(count(Poll(client, *reader, demo, page), text), 1u) << page;
        }
    }
}

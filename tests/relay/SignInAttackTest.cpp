// Attacks on the sign-in replayed against the real relay: guessing stays bounded, and the
// person whose account it is still signs in while the attack runs.
#include "tests/support/RelayTestUtil.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

using namespace quillet::test;

namespace {

// One sign-in on a sandbox network's form from a fresh browser at address; the post's reply.
HttpResult Attempt(const std::string& base, const std::string& from, const std::string& user,
                   const std::string& password, HttpClient* keep = nullptr,
                   const std::vector<std::string>& headers = {}) {
    HttpClient fresh;
    HttpClient& browser = keep ? *keep : fresh;
    browser.SetSourceAddress(from);
    const std::string url = base + "/intf/sina/oauth";
    const std::string state = FormState(browser.Get(url, headers).body);
    return browser.Post(url, "state=" + state + "&screen_name=" + user + "&password=" + password,
                        "application/x-www-form-urlencoded", headers);
}

std::string PinOn(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex("<code>([0-9]{7})</code>")) ? m[1].str() : "";
}

std::string Network(int n) {
    return "127.0." + std::to_string(n) + ".1";
}

} // namespace

// Wrong passwords from 100 addresses in 10 networks keep the hashing thread busy. The owner,
// on a network that sent no wrong password, goes before them: every sign-in succeeds.
TEST(SignInAttack, PasswordFloodFromManyAddressesLeavesTheOwnerIn) {
    RelayProcess relay(RelayOptions({"--demo", "--wrong-passwords-per-address", "1000000",
                                     "--wrong-passwords-per-account", "1000000"}));
    const std::string base = relay.BaseUrl();
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<int, int> wrongByNetwork;
    std::map<long, int> attackStatuses;
    std::vector<std::thread> attackers;
    for (int t = 0; t < 8; ++t) {
        attackers.emplace_back([&, t] {
            for (int k = t; k < 100 * 2000 && !stop; k += 8) {
                const int address = k % 100;
                const int network = 20 + address % 10;
                const HttpResult r = Attempt(
                    base,
                    "127.0." + std::to_string(network) + "." + std::to_string(1 + address / 10),
                    "u" + std::to_string(address), "guess" + std::to_string(k));
                const std::lock_guard lock(mutex);
                ++attackStatuses[r.status];
                if (r.status == 200) {
                    ++wrongByNetwork[network];
                }
            }
        });
    }
    // Every attacking network has guessed wrong once before the owner comes.
    for (int i = 0; i < 600; ++i) {
        {
            const std::lock_guard lock(mutex);
            if (wrongByNetwork.size() == 10) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int signedIn = 0;
    std::map<long, int> ownerStatuses;
    for (int i = 0; i < 20; ++i) {
        const HttpResult r = Attempt(base, "127.1.0.1", "demo", "demo");
        ++ownerStatuses[r.status];
        signedIn += r.status == 302;
    }
    stop = true;
    for (auto& t : attackers) {
        t.join();
    }
    std::printf("owner: %d/20 signed in; statuses:", signedIn);
    for (const auto& [status, n] : ownerStatuses) {
        std::printf(" %ld x%d", status, n);
    }
    std::printf("; attack statuses:");
    for (const auto& [status, n] : attackStatuses) {
        std::printf(" %ld x%d", status, n);
    }
    std::printf("\n");
    EXPECT_EQ(wrongByNetwork.size(), 10u) << "the attack ran from every network";
    EXPECT_EQ(signedIn, 20);
}

// Wrong passwords for one account lock it against guessing, but not against its owner: a
// network that sent none still gets a try, from a second hourly budget, and a browser that
// signed in to the account before keeps signing in from anywhere, even once both are spent.
TEST(SignInAttack, AccountLockSparesTheOwner) {
    StartEarlyInAMinute();
    RelayProcess relay(RelayOptions({"--demo"}));
    const std::string base = relay.BaseUrl();
    // The owner's browser signed in last week, from the network the attack comes from.
    HttpClient owner;
    ASSERT_EQ(Attempt(base, "127.0.2.9", "demo", "demo", &owner).status, 302);
    HttpClient bobsBrowser; // the attacker's own account gives a cookie only for that account
    ASSERT_EQ(Attempt(base, "127.0.2.1", "bob", "demo", &bobsBrowser).status, 302);

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Attempt(base, "127.0.2.1", "demo", "guess" + std::to_string(i)).status, 200);
    }
    EXPECT_EQ(Attempt(base, "127.0.2.1", "demo", "guess").status, 429);
    EXPECT_EQ(Attempt(base, "127.0.2.77", "demo", "demo").status, 429)
        << "the attacking network is locked out of the account";
    EXPECT_EQ(Attempt(base, "127.1.0.2", "demo", "demo").status, 302)
        << "the owner on a network that sent no wrong password";

    // Guessing from fresh networks spends the account's second budget, one try each.
    int tried = 0;
    for (int n = 100; n < 130; ++n) {
        tried += Attempt(base, Network(n), "demo", "guess").status == 200;
    }
    EXPECT_EQ(tried, 20);
    EXPECT_EQ(Attempt(base, Network(131), "demo", "demo").status, 429) << "guessing is bounded";
    EXPECT_EQ(Attempt(base, "127.0.2.9", "demo", "demo", &owner).status, 302)
        << "the browser that signed in before";
    EXPECT_EQ(Attempt(base, "127.0.2.1", "demo", "demo", &bobsBrowser).status, 429);
    const std::string forged = "quillet_device=" + std::string(112, 'a');
    EXPECT_EQ(Attempt(base, "127.0.2.1", "demo", "demo", nullptr, {"Cookie: " + forged}).status,
              429);
}

// Wrong PINs from many networks spend the shared budget; a network that sent none still gets
// its try from a second budget, so the owner's right PIN is taken. Guessing stays bounded: at
// most twice the budget of wrong PINs a minute are looked up, however many networks guess.
TEST(SignInAttack, PinFloodFromManyNetworksLeavesTheOwnerIn) {
    StartEarlyInAMinute();
    RelayProcess relay(RelayOptions({"--demo", "--wrong-pins-per-minute", "10"}));
    const std::string base = relay.BaseUrl();
    HttpClient browser;
    const HttpResult to = browser.Get(base + "/intf/twitter/oauth");
    const HttpResult form = browser.Get(base + to.Header("location"));
    const std::string pin =
        PinOn(browser
                  .Post(base + "/oauth/authorize",
                        "state=" + FormState(form.body) + "&screen_name=demo&password=demo")
                  .body);
    ASSERT_EQ(pin.size(), 7u);
    // Wrong PINs from the networks 127.0.first.1 to 127.0.(last - 1).1: how many were looked up.
    const auto guess = [&](int first, int last) {
        int answered = 0;
        for (int n = first; n < last; ++n) {
            HttpClient guesser;
            guesser.SetSourceAddress(Network(n));
            char text[8];
            std::snprintf(text, sizeof text, "%07d", n);
            const std::string reply =
                guesser.Get(base + "/intf/twitter/callback?pincode=" + (text == pin ? "x" : text))
                    .body;
            EXPECT_TRUE(IsError(reply)) << reply;
            answered += Field(reply, "_error_code") != "3";
        }
        return answered;
    };
    EXPECT_EQ(guess(10, 25), 15) << "ten from the shared budget, five from the second";
    HttpClient attacker;
    attacker.SetSourceAddress(Network(10));
    EXPECT_EQ(
        Field(attacker.Get(base + "/intf/twitter/callback?pincode=" + pin).body, "_error_code"),
        "3")
        << "a guessing network is not let in, and the PIN is not spent";
    HttpClient owner;
    owner.SetSourceAddress("127.1.0.3");
    const std::string reply = owner.Get(base + "/intf/twitter/callback?pincode=" + pin).body;
    EXPECT_FALSE(IsError(reply)) << reply;
    EXPECT_EQ(Field(reply, "account_type"), "twitter");
    EXPECT_EQ(guess(25, 45), 5) << "guessing stays bounded: the second budget is spent";
}

// Behind a load balancer every connection comes from it: the client is the address it names.
// Budgets then hold per client, and a client's own X-Forwarded-For is never believed.
TEST(SignInAttack, TrustedProxyNamesTheClient) {
    StartEarlyInAMinute();
    RelayProcess relay(RelayOptions(
        {"--demo", "--trusted-proxy", "127.0.0.1", "--wrong-passwords-per-address", "3"}));
    const std::string base = relay.BaseUrl();
    const auto via = [](const std::string& client) {
        return std::vector<std::string>{"X-Forwarded-For: " + client};
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            Attempt(base, "127.0.0.1", "u" + std::to_string(i), "x", nullptr, via("203.0.113.5"))
                .status,
            200);
    }
    EXPECT_EQ(Attempt(base, "127.0.0.1", "bob", "demo", nullptr, via("203.0.113.77")).status, 429)
        << "the guessing client's network";
    EXPECT_EQ(Attempt(base, "127.0.0.1", "bob", "demo", nullptr, via("198.51.100.7")).status, 302)
        << "another client behind the same load balancer";
    // Not a trusted proxy: its field is ignored and its own address counts.
    for (int i = 0; i < 3; ++i) {
        Attempt(base, "127.0.6.6", "v" + std::to_string(i), "x", nullptr, via("198.51.100.7"));
    }
    EXPECT_EQ(Attempt(base, "127.0.6.7", "bob", "demo", nullptr, via("198.51.100.8")).status, 429);
    EXPECT_EQ(Attempt(base, "127.0.0.1", "bob", "demo", nullptr, via("198.51.100.7")).status, 302);
}

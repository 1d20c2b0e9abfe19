// The relay's bluesky adapter against the AT Protocol's own reference servers: one network and
// one relay for the whole program, each test signing in with app passwords of its own.
#include "relay/networks/BlueskyAdapter.h"
#include "relay/store/TokenCipher.h"
#include "relay/upstream/GrantStore.h"
#include "relay/xml/ReplyWriter.h"
#include "tests/support/BlueskyNetwork.h"
#include "tests/support/HttpClient.h"
#include "tests/support/RelayProcess.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/WorkFolder.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace quillet::test {
namespace {

using Json = nlohmann::json;

// Non-owning pointer to the network owned by Environment; it is set in SetUp and cleared in
// TearDown, so it is valid only while tests run.
BlueskyNetwork* g_network = nullptr;
// Non-owning pointer to the shared relay, with the same lifetime rules as g_network. Every TEST_F
// reaches the relay's base URL, database and log through it.
RelayProcess* g_relay = nullptr;

// Starts the network once, then a relay whose bluesky section points at the counting proxy.
class Environment : public ::testing::Environment {
public:
    // The network must come first: the relay's networks file needs the proxy address that only a
    // running network reports through Ready().
    void SetUp() override {
        // The measured span covers the whole BlueskyNetwork construction, so it includes both the
        // start and the seeding that Ready() reports separately.
        const auto started = std::chrono::steady_clock::now();
        m_network = std::make_unique<BlueskyNetwork>();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        // nlohmann's get<int> throws if Ready() lacks startMs or seedMs or holds a non-number,
        // which would fail the environment before any test.
        std::printf("bluesky test network: up and seeded in %lld ms (network %d ms, seed %d ms)\n",
                    static_cast<long long>(ms), m_network->Ready()["startMs"].get<int>(),
                    m_network->Ready()["seedMs"].get<int>());
        // The global is published only after construction succeeded, so a failed start leaves it
        // null.
        g_network = m_network.get();
        // ::testing::TempDir() ends in a path separator, so the name is appended directly.
        m_file = ::testing::TempDir() + "bluesky-networks.conf";
        // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
        // before the chmod and before the relay process reads the file.
        std::ofstream(m_file) << "[bluesky]\nadapter = real\nservice = "
                              << m_network->Ready()["proxy"].get<std::string>()
                              << "\ncache_ttl = 0\n";
        ::chmod(m_file.c_str(), 0600);
        // The relay starts only after its networks file is complete and restricted to the owner.
        m_relay = std::make_unique<RelayProcess>(RelayOptions({"--networks", m_file}));
        g_relay = m_relay.get();
    }
    // Teardown runs in reverse: each global is cleared before its object is destroyed, and the
    // relay stops before the network it talks to. The config file is removed last.
    void TearDown() override {
        g_relay = nullptr;
        m_relay.reset();
        g_network = nullptr;
        m_network.reset();
        std::remove(m_file.c_str());
    }

private:
    // Owns the network for the whole program; g_network only borrows it.
    std::unique_ptr<BlueskyNetwork> m_network;
    std::unique_ptr<RelayProcess> m_relay;
    // Kept so TearDown can delete the networks file it wrote.
    std::string m_file;
};

// gtest takes ownership of the Environment. Registering in a namespace-scope initializer makes it
// run before the tests start; the pointer itself is not used.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Each test gets a fresh fixture, but the network, its seeded accounts and the relay are shared.
// Tests therefore measure call counts as differences from a baseline taken inside the test, never
// as absolute values.
class Bluesky : public ::testing::Test {
protected:
    // Dereferences the global without a check; it is only valid while the global environment is
    // up.
    BlueskyNetwork& Net() { return *g_network; }

    // Signs in on the relay's bluesky page with a fresh app password made through the PDS.
    SignedIn SignIn(const std::string& user, const std::string& appPassword = {}) {
        // An empty appPassword means a fresh one is created on the PDS under a program-unique
        // name. A caller that passes one, such as a known or wrong password, skips that step.
        std::string password = appPassword;
        if (password.empty()) {
            password = Net().Command(
                {{"op", "appPassword"}, {"user", user}, {"name", NewName()}})["password"];
        }
        // The handle is the user plus ".test", so "alice" signs in as "alice.test".
        return SignInAt(g_relay->BaseUrl(), "bluesky", user + ".test", password);
    }

    // App password names are unique per account for the whole program.
    static std::string NewName() {
        // A function-local static counter shared by all tests, so the first call gives "quillet-1"
        // and the next "quillet-2", never repeating within one run.
        static int names = 0;
        return "quillet-" + std::to_string(++names);
    }

    // Calls a function through the relay and keeps the parsed reply.
    pugi::xml_node Call(const SignedIn& who, const std::string& category,
                        const std::string& params = {}) {
        // params are appended unencoded after the category, so callers start them with '&' and
        // encode their own values. Only the token is encoded here.
        m_last = HttpPost(g_relay->BaseUrl() + "/intf/smart",
                          "sns=bluesky&category=" + category +
                              "&access_token=" + UrlEncode(who.token) + params)
                     .body;
        // Every parsed document is kept for the fixture's life because a pugi::xml_node is only a
        // view into its document. Tests hold nodes from one Call while making the next.
        m_docs.push_back(std::make_unique<pugi::xml_document>());
        // EXPECT rather than ASSERT: an unparsable body is reported with its text, and the
        // returned null element makes later lookups read as empty strings.
        EXPECT_TRUE(m_docs.back()->load_string(m_last.c_str())) << m_last;
        return m_docs.back()->document_element();
    }

    // The path is slash-separated, as in "text/text". A missing element gives a null node whose
    // child_value is "", so absent fields read as empty strings rather than failing.
    static std::string Text(pugi::xml_node node, const char* path) {
        return node.first_element_by_path(path).child_value();
    }
    // A missing or empty _error_code counts as success (0). Otherwise its digits are converted, so
    // "3" gives 3.
    static int Code(pugi::xml_node reply) {
        const char* code = reply.child("_error_code").child_value();
        return *code ? std::atoi(code) : 0;
    }

    // The first status of a list whose text starts with the given text.
    static pugi::xml_node StatusStarting(pugi::xml_node list, const std::string& text) {
        // rfind(text, 0) == 0 is a prefix test: it can only match at position 0.
        for (pugi::xml_node s : list.children()) {
            if (Text(s, "text/text").rfind(text, 0) == 0) {
                return s;
            }
        }
        // A null node converts to false, which lets tests check presence with EXPECT_TRUE.
        return {};
    }

    // Every proxy call since the last look, all methods together.
    int AllCalls() {
        // Adds the per-method counts from one "counts" reply into one total, whatever methods
        // appear.
        int n = 0;
        // Kept in a local: the loop would otherwise walk a reply destroyed before it starts.
        const auto reply = Net().Command({{"op", "counts"}});
        // Each item pairs a method name with its count; the method name itself is not used.
        for (const auto& [method, count] : reply["counts"].items()) {
            n += count.get<int>();
        }
        return n;
    }

    // Raw body of the latest Call, streamed into failure messages so a failing assertion shows
    // what the relay sent.
    std::string m_last;

private:
    // Owns the parsed documents that the returned nodes point into; see Call.
    std::vector<std::unique_ptr<pugi::xml_document>> m_docs;
};

TEST_F(Bluesky, SignInWithAnAppPasswordKeepsNeitherItNorTheNetworksTokensInTheClear) {
    HttpClient browser;
    // A fresh HttpClient loads the sign-in page without any session of its own.
    const std::string page = browser.Get(g_relay->BaseUrl() + "/intf/bluesky/oauth").body;
    EXPECT_NE(page.find("App password"), std::string::npos) << page;
    EXPECT_NE(page.find("App passwords"), std::string::npos) << "says where to make one";

    // Baseline, so the test can check that the sign-in itself costs exactly one createSession.
    const int sessions = Net().Calls("com.atproto.server.createSession");
    const std::string password =
        Net().Command({{"op", "appPassword"}, {"user", "alice"}, {"name", "sign-in"}})["password"];
    const SignedIn alice = SignIn("alice", password);
    // The account name the relay reports is the user's DID, not the handle.
    EXPECT_EQ(alice.name, Net().Did("alice"));
    EXPECT_EQ(Field(alice.reply, "account_type"), "bluesky");
    // The test uses the prefix "eyJ" as the mark of a network token. The relay must hand out its
    // own token instead.
    EXPECT_EQ(alice.token.find("eyJ"), std::string::npos) << "a relay token, not the network's";
    // More than 24 * 3600 = 86400 seconds, so the relay's token outlives a day.
    EXPECT_GT(std::atoll(Field(alice.reply, "expire_in").c_str()), 24 * 3600);
    EXPECT_EQ(Net().Calls("com.atproto.server.createSession"), sessions + 1);

    // The database file is searched as raw bytes, so the password or a network token stored
    // anywhere in it, unencrypted, would be found.
    const std::string store = ReadFileBytes(g_relay->DatabasePath());
    EXPECT_EQ(store.find(password), std::string::npos);
    EXPECT_EQ(store.find("eyJ"), std::string::npos) << "no JWT in clear in the store";
    EXPECT_EQ(g_relay->ReadLog().find(password), std::string::npos);

    // A wrong app password is refused on the page and links nothing.
    HttpClient other;
    const std::string url = g_relay->BaseUrl() + "/intf/bluesky/oauth";
    const HttpResult form = other.Get(url);
    // FormState takes the state value from the freshly loaded form, which the POST must echo back.
    const HttpResult wrong =
        other.Post(url, "state=" + FormState(form.body) +
                            "&screen_name=alice.test&password=aaaa-bbbb-cccc-dddd");
    // A refusal still answers 200 and shows the message on the page rather than an error status.
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find("Wrong handle or app password."), std::string::npos);
}

TEST_F(Bluesky, HomeTimelineListsTheFollowedUsersPostsNewestFirst) {
    const SignedIn alice = SignIn("alice");
    // "public_timeline" is the category the relay maps to the home timeline.
    const pugi::xml_node reply = Call(alice, "public_timeline");
    ASSERT_EQ(Code(reply), 0) << m_last;
    const pugi::xml_node list = reply.child("result");
    std::vector<std::string> texts, times;
    for (pugi::xml_node s : list.children("status")) {
        texts.push_back(Text(s, "text/text"));
        times.push_back(Text(s, "time"));
        EXPECT_FALSE(Text(s, "id").empty());
        EXPECT_EQ(Text(s, "id").find("at://"), std::string::npos) << "short ids only";
    }
    // Gives a text's index in the list, or texts.size() when it is absent. That is why the two
    // ASSERT_LT calls first prove both posts are present.
    const auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    ASSERT_LT(at("bob: the first post"), static_cast<long>(texts.size())) << m_last;
    ASSERT_LT(at("carol: a later post"), static_cast<long>(texts.size())) << m_last;
    // The lower index comes first, so carol's later post must precede bob's first.
    EXPECT_LT(at("carol: a later post"), at("bob: the first post"));
    // Sorted ascending in reverse means non-increasing going forward. String comparison works here
    // because every time has the same fixed-width layout, checked below.
    EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend())) << m_last;
    const pugi::xml_node bobs = StatusStarting(list, "bob: the first post");
    EXPECT_EQ(Text(bobs, "user/screen_name"), "bob.test");
    // Bob's first post has one reply in the seed, carol's, which the thread test reads.
    EXPECT_EQ(Text(bobs, "comment_count"), "1");
    EXPECT_NE(Text(bobs, "user/profile_image/large_url").find("http"), std::string::npos)
        << "the app view's avatar address";
    // Only the length of the format template is compared, not its value.
    EXPECT_EQ(Text(bobs, "time").size(), std::string("2026-12-13 12:00:00+0000").size());
}

TEST_F(Bluesky, APostWithChineseALinkAndAMentionCarriesByteOffsetFacets) {
    const SignedIn alice = SignIn("alice");
    // The Chinese characters take three bytes each in UTF-8, so byte and character offsets differ.
    // "你好世界 " is 13 bytes but 5 characters, so the mention starts at byte 13.
    const std::string text = "你好世界 @bob.test 请看 https://example.com/a?b=1 #中文标签 好";
    const pugi::xml_node reply = Call(alice, "update_status", "&status=" + UrlEncode(text));
    ASSERT_EQ(Code(reply), 0) << m_last;
    // The relay's own answer already shows the blocks its facets make.
    std::set<std::string> blocks;
    // Each block becomes "texttype text extra" in a set, so the checks below ignore block order.
    for (pugi::xml_node b : reply.first_element_by_path("text/blocks").children()) {
        blocks.insert(Text(b, "texttype") + " " + Text(b, "text") + " " + Text(b, "extra"));
    }
    // For a mention, the extra field is the DID that the handle resolved to.
    EXPECT_TRUE(blocks.count("mention @bob.test " + Net().Did("bob"))) << m_last;
    EXPECT_TRUE(blocks.count("url https://example.com/a?b=1 https://example.com/a?b=1"));
    // For a tag, the extra field is the tag without its '#'.
    EXPECT_TRUE(blocks.count("trend #中文标签 中文标签"));

    // Read straight from the app view, not through the relay.
    const Json feed = Net().Command({{"op", "authorFeed"}, {"actor", Net().Did("alice")}})["feed"];
    // The loop does not break, so the last feed item with this exact text wins. The pointer stays
    // valid because feed lives until the test ends.
    const Json* post = nullptr;
    for (const Json& item : feed) {
        if (item["post"]["record"]["text"] == text) {
            post = &item["post"];
        }
    }
    ASSERT_NE(post, nullptr) << feed.dump();
    std::map<std::string, std::string> spans;
    for (const Json& f : (*post)["record"]["facets"]) {
        // The offsets are used as byte positions into the UTF-8 text. With character offsets these
        // substrings would be shifted, e.g. the mention would start at 5 instead of 13.
        const size_t start = f["index"]["byteStart"], end = f["index"]["byteEnd"];
        // Only the first feature of each facet is checked.
        const Json& feature = f["features"][0];
        const std::string type = feature["$type"];
        // The key is the part of $type after '#', so a type ending in "#mention" is stored under
        // "mention".
        spans[type.substr(type.find('#') + 1)] = text.substr(start, end - start);
        if (type.ends_with("#mention")) {
            EXPECT_EQ(feature["did"], Net().Did("bob"));
        } else if (type.ends_with("#link")) {
            EXPECT_EQ(feature["uri"], "https://example.com/a?b=1");
        } else {
            EXPECT_EQ(feature["tag"], "中文标签");
        }
    }
    EXPECT_EQ(spans["mention"], "@bob.test");
    EXPECT_EQ(spans["link"], "https://example.com/a?b=1");
    EXPECT_EQ(spans["tag"], "#中文标签");

    // The same text again at once is a double send.
    EXPECT_EQ(Code(Call(alice, "update_status", "&status=" + UrlEncode(text))), 4) << m_last;
}

TEST_F(Bluesky, RefusedPostsSayWhyAndPostNothing) {
    const SignedIn alice = SignIn("alice");
    // Baseline of record creations: no case below may reach createRecord.
    const int creates = Net().Calls("com.atproto.repo.createRecord");
    // Each case pairs extra form parameters with the exact _error text the relay must return.
    const struct {
        std::string params, error;
    } cases[] = {
        {"&status=", "\"status\" is required and must not be empty"},
        {"&status=x&retweet_id=123", "no such status"},
        {"&status=x&reply_to=nonsense", "no such status"},
        {"&status=" + std::string(3001, 'a'), "\"status\" is longer than Bluesky takes"},
    };
    for (const auto& c : cases) {
        const pugi::xml_node reply = Call(alice, "update_status", c.params);
        // Only the first 40 characters of the params are printed, so the 3001-character case stays
        // readable.
        EXPECT_EQ(Text(reply, "_error"), c.error) << c.params.substr(0, 40);
    }
    // The count is unchanged, so every refusal happened before any write upstream.
    EXPECT_EQ(Net().Calls("com.atproto.repo.createRecord"), creates);
}

TEST_F(Bluesky, RepostPlainAndQuoted) {
    const SignedIn alice = SignIn("alice");
    // The "timeline" category with ID set to bob's DID lists bob's own posts.
    const pugi::xml_node timeline = Call(alice, "timeline", "&ID=" + Net().Did("bob"));
    const std::string id =
        Text(StatusStarting(timeline.child("result"), "bob: the first post"), "id");
    ASSERT_FALSE(id.empty()) << m_last;

    // retweet_id alone makes a plain repost.
    const pugi::xml_node plain = Call(alice, "update_status", "&retweet_id=" + id);
    ASSERT_EQ(Code(plain), 0) << m_last;
    // retweet_id together with a status makes a quote post, whose reply embeds the original under
    // retweet.
    const pugi::xml_node quote =
        Call(alice, "update_status", "&retweet_id=" + id + "&status=" + UrlEncode("worth reading"));
    ASSERT_EQ(Code(quote), 0) << m_last;
    EXPECT_EQ(Text(quote, "retweet/text/text"), "bob: the first post");

    const Json feed = Net().Command({{"op", "authorFeed"}, {"actor", Net().Did("alice")}})["feed"];
    // The seeding reports the URI of bob's first post, so the feed can be matched by URI rather
    // than by text.
    const std::string bobsUri = Net().Ready()["firstPost"]["uri"];
    bool reposted = false, quoted = false;
    for (const Json& item : feed) {
        // A "reason" entry marks a repost in the feed. The |= keeps a match found in any item.
        reposted |= item.contains("reason") && item["post"]["uri"] == bobsUri;
        quoted |= item["post"]["record"].value("text", "") == "worth reading" &&
                  item["post"]["record"]["embed"]["record"]["uri"] == bobsUri;
    }
    EXPECT_TRUE(reposted) << feed.dump();
    EXPECT_TRUE(quoted) << feed.dump();
}

TEST_F(Bluesky, RepliesShowAsCommentsUnderTheThreadsRoot) {
    const SignedIn alice = SignIn("alice");
    const pugi::xml_node timeline = Call(alice, "timeline", "&ID=" + Net().Did("bob"));
    const std::string bobs =
        Text(StatusStarting(timeline.child("result"), "bob: the first post"), "id");
    ASSERT_FALSE(bobs.empty()) << m_last;

    // The "comment" category returns the thread for a status, with its replies under "comments".
    pugi::xml_node thread = Call(alice, "comment", "&ID=" + bobs);
    ASSERT_EQ(Code(thread), 0) << m_last;
    const std::string carols =
        Text(StatusStarting(thread.child("comments"), "carol: a reply"), "id");
    ASSERT_FALSE(carols.empty()) << m_last;

    // Alice answers carol's reply: the reply names bob's post as root and carol's as parent.
    ASSERT_EQ(Code(Call(alice, "update_status",
                        "&reply_to=" + carols + "&status=" + UrlEncode("alice: answering carol"))),
              0)
        << m_last;
    // Issued before the author feed is read, so the reply just written can show in it.
    Net().Command({{"op", "processAll"}});
    const Json feed = Net().Command({{"op", "authorFeed"}, {"actor", Net().Did("alice")}})["feed"];
    const Json* mine = nullptr;
    for (const Json& item : feed) {
        if (item["post"]["record"].value("text", "") == "alice: answering carol") {
            mine = &item["post"]["record"]["reply"];
        }
    }
    ASSERT_NE(mine, nullptr) << feed.dump();
    // The root of alice's reply is bob's first post.
    EXPECT_EQ((*mine)["root"]["uri"], Net().Ready()["firstPost"]["uri"]);
    // Its parent is not the root: it is carol's reply.
    EXPECT_NE((*mine)["parent"]["uri"], Net().Ready()["firstPost"]["uri"]);

    // Asked for carol's reply, the relay shows the whole thread under bob's post.
    thread = Call(alice, "comment", "&ID=" + carols);
    ASSERT_EQ(Code(thread), 0) << m_last;
    // Asked for carol's reply, the thread's own id is bob's post, the root.
    EXPECT_EQ(Text(thread, "id"), bobs);
    EXPECT_TRUE(StatusStarting(thread.child("comments"), "carol: a reply"));
    EXPECT_TRUE(StatusStarting(thread.child("comments"), "alice: answering carol"));
}

TEST_F(Bluesky, BobsMentionOfAliceReachesHerNotifyOnce) {
    const SignedIn alice = SignIn("alice");
    // Drains earlier notifications so the count below concerns only bob's new post.
    Call(alice, "notify"); // whatever came before
    // Bob posts straight on the network, not through the relay.
    Net().Command({{"op", "post"}, {"user", "bob"}, {"text", "lunch, @alice.test?"}});
    const pugi::xml_node first = Call(alice, "notify");
    ASSERT_EQ(Code(first), 0) << m_last;
    EXPECT_EQ(Text(first, "counts/count"), "1") << m_last;
    const pugi::xml_node notify = first.child("notifies").first_child();
    EXPECT_EQ(Text(notify, "type"), "mention_status");
    EXPECT_EQ(Text(notify, "object/text/text"), "lunch, @alice.test?");
    EXPECT_EQ(Text(notify, "object/user/screen_name"), "bob.test");

    // Baseline taken after the first notify, so only the second notify is measured.
    const int lists = Net().Calls("app.bsky.notification.listNotifications");
    EXPECT_EQ(Text(Call(alice, "notify"), "counts/count"), "0") << m_last;
    EXPECT_EQ(Net().Calls("app.bsky.notification.listNotifications"), lists)
        << "nothing unread: the unread count alone was asked";
}

TEST_F(Bluesky, ProfileFollowsAndFollowers) {
    const SignedIn alice = SignIn("alice");
    const pugi::xml_node me = Call(alice, "user");
    EXPECT_EQ(Text(me, "id"), Net().Did("alice")) << m_last;
    EXPECT_EQ(Text(me, "screen_name"), "alice.test");
    EXPECT_EQ(Text(me, "description"), "reads everything");
    // The seeded graph: alice follows bob and carol, and bob follows her back, matching the name
    // sets checked below.
    EXPECT_EQ(Text(me, "follow_count"), "2");
    EXPECT_EQ(Text(me, "follower_count"), "1");
    EXPECT_EQ(Text(Call(alice, "user", "&screen_name=bob.test"), "id"), Net().Did("bob"));

    // Collects screen names into a set, so list order does not matter.
    const auto names = [&](const std::string& category) {
        std::set<std::string> out;
        for (pugi::xml_node u : Call(alice, category).child("result").children("user")) {
            out.insert(Text(u, "screen_name"));
        }
        return out;
    };
    EXPECT_EQ(names("friends"), (std::set<std::string>{"bob.test", "carol.test"}));
    EXPECT_EQ(names("followers"), (std::set<std::string>{"bob.test"}));
}

TEST_F(Bluesky, AnExpiredAccessTokenIsRefreshedWithoutANewSession) {
    const SignedIn alice = SignIn("alice");
    // A first call makes the proxy see the current access token before it is expired.
    ASSERT_EQ(Code(Call(alice, "user")), 0) << m_last; // the proxy sees the access token
    const int sessions = Net().Calls("com.atproto.server.createSession");
    const int refreshes = Net().Calls("com.atproto.server.refreshSession");
    // The expire command reports how many tokens it expired. Zero would make the rest of the test
    // prove nothing.
    ASSERT_GT(Net().Command({{"op", "expire"}, {"user", "alice"}})["tokens"].get<int>(), 0);

    ASSERT_EQ(Code(Call(alice, "public_timeline")), 0) << m_last;
    // The first call after expiry costs exactly one refreshSession.
    EXPECT_EQ(Net().Calls("com.atproto.server.refreshSession"), refreshes + 1);
    ASSERT_EQ(Code(Call(alice, "friends")), 0) << m_last;
    // The second call reuses the refreshed token, so the count does not rise again.
    EXPECT_EQ(Net().Calls("com.atproto.server.refreshSession"), refreshes + 1);
    EXPECT_EQ(Net().Calls("com.atproto.server.createSession"), sessions);
}

TEST_F(Bluesky, ARevokedAppPasswordGivesCode2AndMarksTheAccountExpired) {
    // A name of its own lets the test revoke exactly this app password.
    const std::string name = NewName();
    const std::string password =
        Net().Command({{"op", "appPassword"}, {"user", "carol"}, {"name", name}})["password"];
    const SignedIn carol = SignIn("carol", password);
    ASSERT_EQ(Code(Call(carol, "user")), 0) << m_last;
    Net().Command({{"op", "revokeAppPassword"}, {"user", "carol"}, {"name", name}});
    // The access token in hand lives on for its two hours; the revoked session shows at the
    // next refresh, made due here.
    Net().Command({{"op", "expire"}, {"user", "carol"}});

    // The refresh fails against the revoked password, and the relay answers code 2.
    EXPECT_EQ(Code(Call(carol, "public_timeline")), 2) << m_last;
    // Baseline for the next call, which must reach nothing upstream.
    const int calls = AllCalls();
    EXPECT_EQ(Code(Call(carol, "user")), 2) << m_last;
    EXPECT_EQ(AllCalls(), calls + 0) << "an expired account asks the network nothing";
    // The relay no longer vouches for the token either.
    EXPECT_EQ(
        Field(HttpGet(g_relay->BaseUrl() + "/account/query?account_type=bluesky&account_name=" +
                      UrlEncode(carol.name) + "&access_token=" + UrlEncode(carol.token))
                  .body,
              "ID"),
        "None");
}

TEST_F(Bluesky, ARateLimitGivesCode3AndSilenceUntilItsReset) {
    const SignedIn bob = SignIn("bob");
    // From now on the network answers with a rate limit lasting three seconds.
    Net().Command({{"op", "rateLimit"}, {"seconds", 3}});
    const pugi::xml_node limited = Call(bob, "public_timeline");
    EXPECT_EQ(Code(limited), 3) << m_last;
    // The reply tells the client to wait at least one second.
    EXPECT_GE(std::atoi(Text(limited, "_retry_after").c_str()), 1) << m_last;

    // While limited, the relay must answer from its own state: user and notify leave the upstream
    // total unchanged.
    const int calls = AllCalls();
    EXPECT_EQ(Code(Call(bob, "user")), 3) << m_last;
    EXPECT_EQ(Code(Call(bob, "notify")), 3) << m_last;
    EXPECT_EQ(AllCalls(), calls) << "no call upstream before the reset";

    // After the reset the account is served again (bounded wait, not a timing check).
    int code = 3;
    for (int i = 0; i < 40 && code == 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        code = Code(Call(bob, "user"));
    }
    EXPECT_EQ(code, 0) << m_last;
}

TEST_F(Bluesky, ServerErrorsAreCode1AndLoseNothing) {
    const SignedIn bob = SignIn("bob");
    // The network fails its next upstream call once.
    Net().Command({{"op", "fail"}, {"times", 1}});
    EXPECT_EQ(Code(Call(bob, "update_status", "&status=" + UrlEncode("bob: after an outage"))), 1)
        << m_last;
    // The session survived, and the post goes through when asked again.
    const pugi::xml_node again =
        Call(bob, "update_status", "&status=" + UrlEncode("bob: after an outage"));
    EXPECT_EQ(Code(again), 0) << m_last;
}

TEST_F(Bluesky, ASignInWhileBlueskyCannotBeReachedSaysSoAndIsNoWrongPassword) {
    const std::string file = ::testing::TempDir() + "bluesky-unreachable.conf";
    // Port 1 on loopback: nothing listens there.
    std::ofstream(file) << "[bluesky]\nadapter = real\nservice = http://127.0.0.1:1\n";
    ::chmod(file.c_str(), 0600);
    // A relay of its own with an unreachable service and a limit of one wrong password per
    // account. If an unreachable network counted as a wrong password, the second attempt would
    // already say "Too many wrong passwords".
    RelayProcess relay(RelayOptions({"--networks", file, "--wrong-passwords-per-account", "1"}));
    const std::string url = relay.BaseUrl() + "/intf/bluesky/oauth";
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fresh client each attempt, so every try starts from a new form and state.
        HttpClient browser;
        const HttpResult form = browser.Get(url);
        const HttpResult page =
            browser.Post(url, "state=" + FormState(form.body) +
                                  "&screen_name=alice.test&password=aaaa-bbbb-cccc-dddd");
        EXPECT_EQ(page.status, 502) << page.body;
        EXPECT_NE(page.body.find("Bluesky could not be reached"), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find("Too many wrong passwords"), std::string::npos) << page.body;
    }
    std::remove(file.c_str());
}

// The adapter in process against the test network, its grants in a throw-away store, on a
// clock the test moves.
struct InProcess {
    static relay::UpstreamOptions Loopback() {
        // Only loopbackOnly is set; every other upstream option keeps its default.
        relay::UpstreamOptions options;
        options.loopbackOnly = true;
        return options;
    }
    static relay::NetworkConfig TestNetwork() {
        // The real adapter against the counting proxy, so in-process calls show in the same counts
        // as the relay's.
        relay::NetworkConfig config;
        config.real = true;
        config.service = g_network->Ready()["proxy"];
        return config;
    }

    // Members are initialized in declaration order. The store needs folder and cipher, and the
    // adapter needs grants, http and now, so this order must be kept.
    WorkFolder folder;
    // A fixed 32-byte key for a throw-away store.
    const relay::TokenCipher cipher{std::string(32, 'k')};
    relay::UpstreamHttp http{Loopback()};
    relay::SqliteGrantStore grants{(folder.Path() / "relay.db").string(), cipher, 5000};
    // Starts at wall-clock time; tests then move it forward by hand.
    int64_t now = std::time(nullptr);
    // The URI function returns the URI's length in decimal, so a 20-character URI maps to "20".
    // The clock lambda reads now through this, so changes the test makes are seen at once.
    relay::BlueskyAdapter adapter{TestNetwork(), grants, http,
                                  [](const std::string& uri) { return std::to_string(uri.size()); },
                                  [this] { return now; }};
};

// In process, on a clock the test sets: the session is renewed in the minute before its access
// token ends, before a call could carry a dying token, and not earlier.
TEST(BlueskyAdapterClock, TheSessionIsRenewedBeforeItsAccessTokenEnds) {
    InProcess bluesky;
    relay::BlueskyAdapter& adapter = bluesky.adapter;
    int64_t& now = bluesky.now;

    // A wrong app password gives an empty session.
    EXPECT_FALSE(adapter.SignIn("bob.test", "aaaa-bbbb-cccc-dddd")) << "a wrong app password";
    const std::string password =
        g_network->Command({{"op", "appPassword"}, {"user", "bob"}, {"name", "clock"}})["password"];
    const auto session = adapter.SignIn("bob.test", password);
    ASSERT_TRUE(session);
    // Runs the user function with the session's access token and returns the finished reply text.
    const auto user = [&] {
        relay::ReplyWriter out;
        EXPECT_TRUE(
            adapter.Call(relay::NetworkFunction::user, {}, {session->accessToken, {}}, out));
        return out.Finish();
    };
    const int refreshes = g_network->Calls("com.atproto.server.refreshSession");
    // 90 minutes into a two-hour token is 5400 of 7200 seconds, far from the last minute, so there
    // is no refresh.
    now += 90 * 60; // half an hour left of the two
    EXPECT_EQ(Field(user(), "screen_name"), "bob.test");
    EXPECT_EQ(g_network->Calls("com.atproto.server.refreshSession"), refreshes);
    // 5400 + 1770 = 7170 seconds, with 30 left, inside the final minute, so exactly one refresh
    // must happen.
    now += 29 * 60 + 30; // thirty seconds left
    EXPECT_EQ(Field(user(), "screen_name"), "bob.test");
    EXPECT_EQ(g_network->Calls("com.atproto.server.refreshSession"), refreshes + 1);
}

// In process, where a test decides whether a reply reaches the client: a poll whose reply was
// lost leaves its mention for the next poll, and the network hears it was seen only after that.
TEST(BlueskyAdapterDelivery, AMentionWhoseReplyWasLostComesAgain) {
    InProcess bluesky;
    relay::BlueskyAdapter& adapter = bluesky.adapter;
    int64_t& now = bluesky.now;
    const std::string password = g_network->Command(
        {{"op", "appPassword"}, {"user", "alice"}, {"name", "lost"}})["password"];
    const auto session = adapter.SignIn("alice.test", password);
    ASSERT_TRUE(session);
    // One poll a minute, each due at the network; Delivered says whether its reply arrived.
    const auto poll = [&](bool delivered) {
        now += 60;
        relay::ReplyWriter out;
        EXPECT_TRUE(
            adapter.Call(relay::NetworkFunction::notify, {}, {session->accessToken, {}}, out));
        const std::string reply = out.Finish();
        // TakeDelivered may return an empty callable, which is checked before it is called.
        if (const auto moved = out.TakeDelivered(); moved && delivered) {
            moved();
        }
        return reply;
    };
    // Reads alice's unread count straight from the network, bypassing the adapter.
    const auto unread = [] {
        return g_network->Command({{"op", "unread"}, {"user", "alice"}})["count"].get<int>();
    };
    // Two delivered polls clear anything left from earlier tests before the baseline check.
    poll(true); // whatever came before
    poll(true);
    ASSERT_EQ(unread(), 0);

    g_network->Command({{"op", "post"}, {"user", "bob"}, {"text", "dinner, @alice.test?"}});
    // The undelivered poll still carries the mention in its reply, but its callback is not run.
    EXPECT_NE(poll(false).find("dinner, @alice.test?"), std::string::npos);
    EXPECT_EQ(unread(), 1) << "not seen: the client never got it";
    // With the first reply lost, the mention is offered again; this time its delivery is
    // confirmed.
    const std::string again = poll(true);
    EXPECT_NE(again.find("dinner, @alice.test?"), std::string::npos) << again;
    // Once confirmed, the mention is not repeated.
    EXPECT_EQ(poll(true).find("dinner"), std::string::npos) << "delivered once";
    EXPECT_EQ(unread(), 0);
}

} // namespace
} // namespace quillet::test

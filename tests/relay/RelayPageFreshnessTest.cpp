// Timeline pages are kept rendered between requests; each kind of write that changes a page is
// seen on the very next request after it was acknowledged, whether it came through the relay or
// straight into the store.
#include "tests/support/RelayTestUtil.h"
#include "tests/support/TestStore.h"

#include <functional>

using namespace quillet::test;

namespace {

// Ids of the demo users on sina.
const std::string kDemo = "1000001001";
const std::string kAlice = "1000001002";
const std::string kBob = "1000001003";
const std::string kEve = "1000001008"; // followed by nobody, has no statuses

size_t Count(const std::string& page, const std::string& text) {
    size_t n = 0;
    for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// How many statuses on the page have this text.
size_t Statuses(const std::string& page, const std::string& text) {
    return Count(page, "<text type=\"str\">" + text + "</text><blocks");
}

// The comment count of the first status on the page whose text is text; -1 when none is.
long CommentCount(const std::string& page, const std::string& text) {
    const size_t at = page.find("<text type=\"str\">" + text + "</text>");
    const std::string tag = "<comment_count type=\"int\">";
    const size_t count = at == std::string::npos ? at : page.find(tag, at);
    return count == std::string::npos ? -1 : std::stol(page.substr(count + tag.size()));
}

// A status written straight into the store, newer than any the demo holds.
std::string InsertStatus(const std::string& author, const std::string& text,
                         const std::string& repostOfText = {}) {
    static int order = 0;
    const std::string retweetOf =
        repostOfText.empty()
            ? "0"
            : "(SELECT id FROM sandbox_statuses WHERE text = '" + repostOfText + "')";
    return "INSERT INTO sandbox_statuses(network, user_id, text, picture_large, picture_small,"
           " retweet_count, good_count, favor_count, created_at, application, retweet_of)"
           " VALUES('sina', '" +
           author + "', '" + text + "', '', '', 0, 0, 0, " + std::to_string(4000000000 + ++order) +
           ", 'test', " + retweetOf + ")";
}

class RelayPageFreshness : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_relay = std::make_unique<RelayProcess>(RelayOptions({"--demo"}));
        s_demo = SignInAt(*s_relay, "sina", "demo");
        s_alice = SignInAt(*s_relay, "sina", "alice");
    }
    static void TearDownTestSuite() { s_relay.reset(); }

    static std::string Call(const SignedIn& who, const std::string& query) {
        return HttpGet(s_relay->BaseUrl() +
                       "/intf/smart?sns=sina&access_token=" + UrlEncode(who.token) + "&" + query)
            .body;
    }
    static std::string Home() { return Call(s_demo, "category=public_timeline&limit=50"); }
    static std::string AlicesPage() {
        return Call(s_demo, "category=timeline&limit=50&ID=" + kAlice);
    }
    static void Post(const SignedIn& who, const std::string& text) {
        const std::string reply = Call(who, "category=update_status&status=" + UrlEncode(text));
        ASSERT_FALSE(IsError(reply)) << reply;
    }
    static void Write(const std::string& sql) { WriteStore(s_relay->Store(), sql); }

    struct Step {
        std::string what;
        std::function<void()> write;
        std::function<bool(const std::string& page)> seen;
    };

    // Runs the steps in turn against one page: each reads the page twice (so it is kept), writes,
    // and reads it once more.
    static void Check(const std::function<std::string()>& page, const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            const std::string before = page();
            ASSERT_FALSE(IsError(before)) << before;
            ASSERT_EQ(page(), before);
            ASSERT_FALSE(step.seen(before)) << "the page showed it before the write";
            step.write();
            const std::string after = page();
            EXPECT_TRUE(step.seen(after)) << after.substr(0, 400);
        }
    }

    static std::unique_ptr<RelayProcess> s_relay;
    static SignedIn s_demo, s_alice;
};

std::unique_ptr<RelayProcess> RelayPageFreshness::s_relay;
SignedIn RelayPageFreshness::s_demo, RelayPageFreshness::s_alice;

TEST_F(RelayPageFreshness, HomeTimelineShowsEveryWriteAtOnce) {
    const auto shows = [](std::string text, size_t times = 1) {
        return [text, times](const std::string& page) { return Statuses(page, text) == times; };
    };
    Check(
        Home,
        {
            {"the reader's own post", [] { Post(s_demo, "fresh own post"); },
             shows("fresh own post")},
            {"a post of a followed author", [] { Post(s_alice, "fresh alice post"); },
             shows("fresh alice post")},
            {"a follow",
             [] {
                 Write(InsertStatus(kEve, "fresh eve post"));
                 Write("INSERT INTO sandbox_follows(network, follower_id, followed_id)"
                       " VALUES('sina', '" +
                       kDemo + "', '" + kEve + "')");
             },
             shows("fresh eve post")},
            {"a repost", [] { Write(InsertStatus(kBob, "fresh bob repost", "fresh eve post")); },
             shows("fresh bob repost")},
            {"an unfollow",
             [] {
                 Write("DELETE FROM sandbox_follows WHERE network = 'sina' AND follower_id = '" +
                       kDemo + "' AND followed_id = '" + kEve + "'");
             },
             [](const std::string& page) {
                 // Only inside bob's repost now.
                 return Statuses(page, "fresh eve post") == 1 &&
                        Statuses(page, "fresh bob repost") == 1;
             }},
            {"a comment on a reposted status",
             [] {
                 Write("INSERT INTO sandbox_comments(network, status_id, user_id, text, created_at,"
                       " application) SELECT 'sina', id, '" +
                       kAlice +
                       "', 'nice', 1, 'test'"
                       " FROM sandbox_statuses WHERE text = 'fresh eve post'");
             },
             [](const std::string& page) { return CommentCount(page, "fresh eve post") == 1; }},
            {"a comment",
             [] {
                 Write("INSERT INTO sandbox_comments(network, status_id, user_id, text, created_at,"
                       " application) SELECT 'sina', id, '" +
                       kBob +
                       "', 'yes', 1, 'test'"
                       " FROM sandbox_statuses WHERE text = 'fresh alice post'");
             },
             [](const std::string& page) { return CommentCount(page, "fresh alice post") == 1; }},
            {"an author's profile",
             [] {
                 Write("UPDATE sandbox_users SET location = 'fresh place' WHERE network = 'sina'"
                       " AND id = '" +
                       kAlice + "'");
             },
             [](const std::string& page) { return Count(page, "fresh place") > 0; }},
            {"a delete",
             [] { Write("DELETE FROM sandbox_statuses WHERE text = 'fresh alice post'"); },
             shows("fresh alice post", 0)},
        });
}

TEST_F(RelayPageFreshness, UserTimelineShowsEveryWriteAtOnce) {
    const auto shows = [](std::string text, size_t times = 1) {
        return [text, times](const std::string& page) { return Statuses(page, text) == times; };
    };
    Check(AlicesPage,
          {
              {"her post", [] { Post(s_alice, "fresh timeline post"); },
               shows("fresh timeline post")},
              {"a comment",
               [] {
                   Write(
                       "INSERT INTO sandbox_comments(network, status_id, user_id, text, created_at,"
                       " application) SELECT 'sina', id, '" +
                       kBob +
                       "', 'yes', 1, 'test'"
                       " FROM sandbox_statuses WHERE text = 'fresh timeline post'");
               },
               [](const std::string& page) {
                   return CommentCount(page, "fresh timeline post") == 1;
               }},
              {"her repost",
               [] {
                   Write(InsertStatus(kBob, "fresh bob original"));
                   Write(InsertStatus(kAlice, "fresh alice repost", "fresh bob original"));
               },
               shows("fresh bob original")},
              {"a change to the status she reposted",
               [] {
                   Write("UPDATE sandbox_statuses SET text = 'fresh bob edited'"
                         " WHERE text = 'fresh bob original'");
               },
               shows("fresh bob edited")},
              {"a new name of the author she reposted",
               [] {
                   Write("UPDATE sandbox_users SET screen_name = 'fresh bob name'"
                         " WHERE network = 'sina' AND id = '" +
                         kBob + "'");
               },
               [](const std::string& page) { return Count(page, ">fresh bob name<") == 2; }},
              {"a delete",
               [] { Write("DELETE FROM sandbox_statuses WHERE text = 'fresh timeline post'"); },
               shows("fresh timeline post", 0)},
          });
}

} // namespace

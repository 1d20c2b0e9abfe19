// Posts kept by the relay and sent at their time by its scheduler: refused times and foreign
// posts, pictures kept until the post goes out, and on one store shared by two relays each post
// sent once, also when a relay is killed while it sends.
#include "relay/db/Postgres.h"
#include "relay/db/Sqlite.h"
#include "tests/support/PictureBytes.h"
#include "tests/support/RelayTestUtil.h"

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <regex>

using namespace quillet::test;

namespace {

std::string Utc(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// An account signed in on the sandbox's sina and linked to a relay user, as the client links
// the accounts it holds: the scheduler reads its credentials from the relay's store.
struct Linked {
    Linked(const RelayProcess& relay, const std::string& user) : base(relay.BaseUrl()) {
        account = SignInAt(relay, "sina", user);
        const std::string id = CreateUser(relay);
        EXPECT_EQ(Field(HttpGet(AddUrl(relay, id, "sina", account)).body, "result"), "ok");
    }
    std::string Call(const std::string& category, const std::string& rest = {}) const {
        return HttpPost(base + "/intf/smart", "sns=sina&access_token=" + UrlEncode(account.token) +
                                                  "&category=" + category + rest)
            .body;
    }
    std::string Schedule(const std::string& text, int64_t at) const {
        return Call("update_status",
                    "&status=" + UrlEncode(text) + "&scheduled_at=" + UrlEncode(Utc(at)));
    }
    std::string base;
    SignedIn account;
};

// One number from the relay's store, whichever engine it runs on.
int64_t StoreCount(const RelayProcess& relay, const std::string& sql) {
    if (relay.OnPostgres()) {
        quillet::relay::pg::Connection c(relay.Store(), 0);
        return c.Query(sql).Int(0, 0);
    }
    quillet::relay::Database db(relay.DatabasePath());
    auto q = db.Prepare(sql);
    return q->Step() ? q->Int(0) : -1;
}

// Runs a statement that returns no rows on the relay's store.
void StoreExec(const RelayProcess& relay, const std::string& sql) {
    if (relay.OnPostgres()) {
        quillet::relay::pg::Connection c(relay.Store(), 0);
        c.Exec(sql);
        return;
    }
    quillet::relay::Database db(relay.DatabasePath());
    db.Exec(sql);
}

bool WaitFor(const std::function<bool()>& done, int seconds, int everyMs = 100) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    return true;
}

// An update_status as a multipart/form-data body: the account's fields, then the parts given
// (a "pic" part carries a file name, as a browser sends it).
std::string PostForm(const Linked& linked,
                     const std::vector<std::pair<std::string, std::string>>& parts) {
    const std::string boundary = "sched-b0undary";
    std::vector<std::pair<std::string, std::string>> all = {
        {"sns", "sina"}, {"access_token", linked.account.token}, {"category", "update_status"}};
    all.insert(all.end(), parts.begin(), parts.end());
    std::string body;
    for (const auto& [name, data] : all) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        body += name == "pic" ? "; filename=\"p\"\r\n\r\n" : "\r\n\r\n";
        body += data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return HttpPost(linked.base + "/intf/smart", body, "multipart/form-data; boundary=" + boundary)
        .body;
}

// The newest status of the account's own timeline: its text, and each picture's description
// with the bytes the relay serves for it.
struct Served {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pictures; // alt, bytes
};

Served Newest(const Linked& linked) {
    const std::string xml = linked.Call("timeline", "&limit=1&ID=" + linked.account.name);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    const pugi::xml_node status = doc.document_element().child("result").first_child();
    Served out{status.first_element_by_path("text/text").text().as_string(), {}};
    for (pugi::xml_node p : status.child("pictures").children("picture")) {
        out.pictures.emplace_back(p.child("alt").text().as_string(),
                                  HttpGet(p.child("large_url").text().as_string()).body);
    }
    return out;
}

// Each listed post's text with its count of pictures.
std::map<std::string, int> ListedPictures(const Linked& linked) {
    const std::string xml = linked.Call("scheduled");
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    std::map<std::string, int> out;
    for (const pugi::xpath_node& post : doc.select_nodes("//post")) {
        out[post.node().child("text").text().as_string()] =
            post.node().child("pictures").text().as_int(-1);
    }
    return out;
}

const std::vector<std::string> kFast = {
    "--demo", "--rate-limit",        "100000", "--schedule-poll-ms", "50", "--schedule-lease",
    "3",      "--schedule-min-lead", "5"};

} // namespace

TEST(RelaySchedule, RefusesBadTimesForeignPostsAndChangesToSentOnes) {
    RelayProcess relay(RelayOptions(kFast));
    const Linked demo(relay, "demo");
    const Linked alice(relay, "alice");
    const int64_t now = Now();
    const struct {
        std::string at;
        const char* why;
    } refused[] = {
        {"2026-12-13 19:05", "not ISO 8601"},
        {"2026-02-30T10:00:00Z", "no such day"},
        {"tomorrow", "not a time"},
        {Utc(now - 3600), "in the past"},
        {Utc(now + 2), "less than the lead"},
        {Utc(now + 400 * 24 * 3600), "over a year"},
        {Utc(now + 3600).substr(0, 19), "no zone"},
    };
    for (const auto& c : refused) {
        const std::string reply =
            demo.Call("update_status", "&status=later&scheduled_at=" + UrlEncode(c.at));
        EXPECT_NE(Field(reply, "_error").find("scheduled_at"), std::string::npos)
            << c.why << ": " << reply;
    }
    EXPECT_EQ(StoreCount(relay, "SELECT count(*) FROM relay_scheduled"), 0);

    const std::string kept = demo.Schedule("一小时后", now + 3600);
    const std::string keptId = Field(kept, "id");
    ASSERT_FALSE(keptId.empty()) << kept;
    EXPECT_EQ(Field(kept, "scheduled_at"), Utc(now + 3600));
    EXPECT_EQ(Field(kept, "state"), "pending");
    // Another account neither sees, cancels nor edits it.
    EXPECT_EQ(Field(alice.Call("scheduled"), "id"), "");
    EXPECT_EQ(Field(alice.Call("cancel_scheduled", "&ID=" + keptId), "_error"),
              "no such scheduled post");
    EXPECT_EQ(Field(alice.Call("edit_scheduled", "&ID=" + keptId + "&status=mine&scheduled_at=" +
                                                     UrlEncode(Utc(now + 7200))),
                    "_error"),
              "no such scheduled post");
    EXPECT_EQ(Field(demo.Call("scheduled"), "text"), "一小时后");

    // A post sent is past editing and cancelling; its status is on the account's timeline.
    const std::string soon = Field(demo.Schedule("马上发出", Now() + 7), "id");
    ASSERT_FALSE(soon.empty());
    ASSERT_TRUE(
        WaitFor([&] { return demo.Call("scheduled").find("马上发出") == std::string::npos; }, 60));
    EXPECT_EQ(Field(demo.Call("edit_scheduled", "&ID=" + soon + "&status=changed&scheduled_at=" +
                                                    UrlEncode(Utc(Now() + 3600))),
                    "_error"),
              "the post is being sent or was sent already");
    EXPECT_EQ(Field(demo.Call("cancel_scheduled", "&ID=" + soon), "_error"),
              "the post is being sent or was sent already");
    EXPECT_NE(demo.Call("timeline").find("马上发出"), std::string::npos);

    // The one an hour ahead is still there to change, then to cancel.
    const std::string edited =
        demo.Call("edit_scheduled", "&ID=" + keptId + "&status=" + UrlEncode("两小时后") +
                                        "&scheduled_at=" + UrlEncode(Utc(now + 7200)));
    EXPECT_EQ(Field(edited, "text"), "两小时后") << edited;
    EXPECT_EQ(Field(demo.Call("scheduled"), "scheduled_at"), Utc(now + 7200));
    EXPECT_EQ(Field(demo.Call("cancel_scheduled", "&ID=" + keptId), "result"), "ok");
    EXPECT_EQ(Field(demo.Call("scheduled"), "id"), "");
}

// The account's token expired before the post's time: the post waits, says why, and is not lost.
TEST(RelaySchedule, PostOfAnExpiredAccountWaitsWithTheReason) {
    std::vector<std::string> args = kFast;
    args.insert(args.end(), {"--token-lifetime", "4"});
    RelayProcess relay(RelayOptions(args));
    const Linked demo(relay, "demo");
    ASSERT_FALSE(Field(demo.Schedule("过期之后", Now() + 7), "id").empty());
    ASSERT_TRUE(WaitFor(
        [&] {
            return StoreCount(relay,
                              "SELECT count(*) FROM relay_scheduled WHERE state = 'waiting'") == 1;
        },
        60));
    const SignedIn fresh = SignInAt(relay, "sina", "demo");
    const std::string listed =
        HttpGet(relay.BaseUrl() +
                "/intf/smart?sns=sina&category=scheduled&access_token=" + UrlEncode(fresh.token))
            .body;
    EXPECT_EQ(Field(listed, "state"), "waiting") << listed;
    EXPECT_EQ(Field(listed, "reason"), "账号已过期");
    EXPECT_EQ(Field(listed, "text"), "过期之后");
}

// 200 posts due at the same second on one store shared by two relays; one of them is killed
// halfway. Every post reaches the network once: counted in the store.
TEST(RelaySchedule, TwoHundredPostsAreSentOnceWhenARelayIsKilled) {
    RelayProcess a(RelayOptions(kFast));
    RelayProcess::Options second = RelayOptions(kFast, a.DataDir());
    second.logName = "relay-b.log";
    auto b = std::make_unique<RelayProcess>(second);
    const Linked demo(a, "demo");
    const int64_t due = Now() + 25;
    for (int i = 0; i < 200; ++i) {
        // Half through each relay: both keep what the other sends.
        const std::string reply =
            HttpPost(
                (i % 2 ? b->BaseUrl() : a.BaseUrl()) + "/intf/smart",
                "sns=sina&category=update_status&access_token=" + UrlEncode(demo.account.token) +
                    "&status=" + UrlEncode("scheduled post " + std::to_string(i)) +
                    "&scheduled_at=" + UrlEncode(Utc(due)))
                .body;
        ASSERT_FALSE(Field(reply, "id").empty()) << i << ": " << reply;
    }
    const auto sent = [&] {
        return StoreCount(a, "SELECT count(*) FROM relay_scheduled WHERE state = 'sent'");
    };
    // Killed as soon as it sends: the posts go out within a second or two.
    ASSERT_TRUE(WaitFor([&] { return sent() >= 10; }, 90, 5));
    ASSERT_EQ(::kill(b->Pid(), SIGKILL), 0);
    b->WaitForExit(5000);
    EXPECT_LT(sent(), 200) << "the kill came after the end";
    ASSERT_TRUE(WaitFor([&] { return sent() == 200; }, 120)) << sent();

    EXPECT_EQ(StoreCount(a, "SELECT count(*) FROM sandbox_statuses"
                            " WHERE text LIKE 'scheduled post %'"),
              200);
    EXPECT_EQ(StoreCount(a, "SELECT count(DISTINCT text) FROM sandbox_statuses"
                            " WHERE text LIKE 'scheduled post %'"),
              200);
    EXPECT_EQ(StoreCount(a, "SELECT count(DISTINCT status_id) FROM relay_scheduled"
                            " WHERE state = 'sent' AND status_id <> ''"),
              200);
    EXPECT_EQ(Field(demo.Call("scheduled"), "id"), "");
}

// One relay alone, killed halfway and started again on its store: the same.
TEST(RelaySchedule, TwoHundredPostsAreSentOnceAcrossAKillAndRestart) {
    auto relay = std::make_unique<RelayProcess>(RelayOptions(kFast));
    relay->KeepData();
    const std::string folder = relay->DataDir();
    const std::string store = relay->Store();
    const Linked demo(*relay, "demo");
    const int64_t due = Now() + 25;
    for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(
            Field(demo.Schedule("scheduled post " + std::to_string(i), due), "id").empty());
    }
    const auto count = [&](const RelayProcess& r, const char* sql) { return StoreCount(r, sql); };
    const char* sentSql = "SELECT count(*) FROM relay_scheduled WHERE state = 'sent'";
    ASSERT_TRUE(WaitFor([&] { return count(*relay, sentSql) >= 10; }, 90, 5));
    ASSERT_EQ(::kill(relay->Pid(), SIGKILL), 0);
    relay->WaitForExit(5000);
    const int64_t before = count(*relay, sentSql);
    EXPECT_LT(before, 200) << "the kill came after the end";
    relay.reset();

    RelayProcess again(RelayOptions(kFast, folder));
    ASSERT_EQ(again.Store(), store);
    ASSERT_TRUE(WaitFor([&] { return count(again, sentSql) == 200; }, 120));
    EXPECT_EQ(count(again, "SELECT count(*) FROM sandbox_statuses"
                           " WHERE text LIKE 'scheduled post %'"),
              200);
    EXPECT_EQ(count(again, "SELECT count(DISTINCT status_id) FROM relay_scheduled"
                           " WHERE status_id <> ''"),
              200);
    std::filesystem::remove_all(folder);
}

// The window a kill can hit: the network took the post, the relay died before marking it sent.
// Made here by taking the mark back from a post that went out; the relay that finds the claim
// lapsed sends again, and the network gives back the first status rather than a second one.
TEST(RelaySchedule, APostTheNetworkTookBeforeItsRelayDiedIsNotPostedTwice) {
    RelayProcess relay(RelayOptions(kFast));
    const Linked demo(relay, "demo");
    const std::string id = Field(demo.Schedule("只发一次", Now() + 7), "id");
    ASSERT_FALSE(id.empty());
    const std::string sentSql =
        "SELECT count(*) FROM relay_scheduled WHERE state = 'sent' AND id = " + id;
    ASSERT_TRUE(WaitFor([&] { return StoreCount(relay, sentSql) == 1; }, 60));
    // A later status, so the network's refusal of a text repeated at once cannot stand in.
    ASSERT_FALSE(IsError(demo.Call("update_status", "&status=later")));
    StoreExec(relay, "UPDATE relay_scheduled SET state = 'sending', status_id = '', next_at = 0"
                     " WHERE id = " +
                         id);
    ASSERT_TRUE(WaitFor([&] { return StoreCount(relay, sentSql) == 1; }, 60));
    EXPECT_EQ(StoreCount(relay, "SELECT count(*) FROM sandbox_statuses WHERE text = '只发一次'"),
              1);
    EXPECT_EQ(StoreCount(relay, "SELECT count(*) FROM relay_scheduled s JOIN sandbox_statuses t"
                                " ON t.id = CAST(s.status_id AS BIGINT) WHERE s.id = " +
                                    id + " AND t.text = '只发一次'"),
              1);
}

// A post with two pictures, one described, goes out with both, stored and served as the same
// pictures posted at once are; edited it keeps them, cancelled or sent it leaves none behind.
TEST(RelaySchedule, ScheduledPostKeepsItsPicturesUntilItGoesOut) {
    RelayProcess relay(RelayOptions(kFast));
    const Linked demo(relay, "demo");
    const std::string png = PngDeclaring(
        3, 2, PngChunk("tEXt", std::string("Comment\0at home", 15)) + PngChunk("IDAT", "x"));
    const std::vector<std::pair<std::string, std::string>> pictures = {
        {"pic", JpegWithLocation()}, {"pic_alt", "港口的黄昏"}, {"pic", png}};

    auto live = pictures;
    live.emplace_back("status", "现在就发");
    ASSERT_FALSE(IsError(PostForm(demo, live)));
    const Served now = Newest(demo);
    ASSERT_EQ(now.text, "现在就发");
    ASSERT_EQ(now.pictures.size(), 2u);
    EXPECT_EQ(now.pictures[0].second, PlainJpeg()); // the location taken out

    auto later = pictures;
    later.insert(later.end(), {{"status", "定时带图"}, {"scheduled_at", Utc(Now() + 15)}});
    const std::string kept = PostForm(demo, later);
    ASSERT_FALSE(IsError(kept)) << kept;
    EXPECT_EQ(Field(kept, "pictures"), "2") << kept;
    const std::string dropped = PostForm(
        demo,
        {{"pic", PlainJpeg(16, 4)}, {"status", "取消带图"}, {"scheduled_at", Utc(Now() + 3600)}});
    const std::string droppedId = Field(dropped, "id");
    ASSERT_FALSE(droppedId.empty()) << dropped;
    const std::string editedAt = UrlEncode(Utc(Now() + 7200));
    EXPECT_FALSE(IsError(demo.Call("edit_scheduled", "&ID=" + droppedId +
                                                         "&status=" + UrlEncode("改过带图") +
                                                         "&scheduled_at=" + editedAt)));
    const std::map<std::string, int> listed = ListedPictures(demo);
    EXPECT_EQ(listed, (std::map<std::string, int>{{"定时带图", 2}, {"改过带图", 1}}));
    const char* rows = "SELECT count(*) FROM relay_scheduled_pictures";
    EXPECT_EQ(StoreCount(relay, rows), 3);

    EXPECT_EQ(Field(demo.Call("cancel_scheduled", "&ID=" + droppedId), "result"), "ok");
    EXPECT_EQ(StoreCount(relay, rows), 2);

    ASSERT_TRUE(WaitFor([&] { return !ListedPictures(demo).contains("定时带图"); }, 60));
    const Served sent = Newest(demo);
    EXPECT_EQ(sent.text, "定时带图");
    ASSERT_EQ(sent.pictures.size(), 2u);
    EXPECT_EQ(sent.pictures, now.pictures);
    EXPECT_EQ(sent.pictures[0].first, "港口的黄昏");
    EXPECT_EQ(sent.pictures[1].first, "");
    EXPECT_EQ(sent.pictures[1].second.find("at home"), std::string::npos);
    EXPECT_EQ(StoreCount(relay, rows), 0);
    EXPECT_EQ(StoreCount(relay, "SELECT count(*) FROM relay_scheduled WHERE state = 'sent'"), 1);
}

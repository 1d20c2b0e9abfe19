// The Weibo adapter against a fake Weibo on 127.0.0.1 that checks each request as the API
// documents it: sign-in, every function, the error codes and the budgets.
#include "RealAdapterFixture.h"
#include "relay/http/Multipart.h"
#include "relay/networks/WeiboAdapter.h"
#include "tests/support/RelayProcess.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <pugixml.hpp>
#include <variant>

using namespace quillet::relay;
using namespace quillet::test;

namespace {

const std::string kNetworkToken = "2.00NetworkTokenOfAlice9f3"; // in access_token.json
const std::string kAppSecret = "app-secret-5d1f";
const std::string kCode = "weibo-code-77a1";
const std::string kAccount = "1404376560";

// Weibo as its documentation describes it, from the fixtures in tests/fixtures/sina.
class FakeWeibo : public ScriptedNetwork {
public:
    FakeWeibo() : ScriptedNetwork("sina", [this](const FakeRequest& r) { return Answer(r); }) {}

    void SetUnread(bool any) { m_unread = any; }
    // The file parts of the multipart bodies received so far.
    std::vector<FormPart> Files() const {
        const std::lock_guard lock(m_filesMutex);
        return m_files;
    }

private:
    // A multipart body's fields read into the form, as Weibo reads them; its files kept apart.
    FakeRequest WithParts(const FakeRequest& received) {
        FakeRequest r = received;
        const std::string type = r.headers.count("content-type") ? r.headers["content-type"] : "";
        if (!type.starts_with("multipart/form-data")) {
            return r;
        }
        auto parsed = ParseMultipart(r.body, FormBoundary(type));
        if (!std::holds_alternative<std::vector<FormPart>>(parsed)) {
            ADD_FAILURE() << "a multipart body Weibo cannot read: " << r.path;
            return r;
        }
        for (FormPart& part : std::get<std::vector<FormPart>>(parsed)) {
            if (part.fileName.empty()) {
                r.form.emplace(part.name, part.data);
                continue;
            }
            const std::lock_guard lock(m_filesMutex);
            m_files.push_back(std::move(part));
        }
        return r;
    }

    static FakeReply Problem(int status, int code, const std::string& error,
                             const std::string& path) {
        return {status, "{\"request\":\"" + path + "\",\"error_code\":" + std::to_string(code) +
                            ",\"error\":\"" + error + "\"}"};
    }

    FakeReply Answer(const FakeRequest& received) {
        const FakeRequest r = WithParts(received);
        if (r.path == "/oauth2/access_token") {
            EXPECT_EQ(r.method, "POST");
            const bool good = r.Param("client_id") == "app123" &&
                              r.Param("client_secret") == kAppSecret &&
                              r.Param("grant_type") == "authorization_code" &&
                              r.Param("code") == kCode && r.Param("redirect_uri") == callback;
            return good ? Json("access_token.json") : Problem(400, 21325, "invalid_grant", r.path);
        }
        if (r.path == "/oauth2/get_token_info") {
            EXPECT_EQ(r.method, "POST");
            if (r.Param("access_token") != kNetworkToken) {
                return Problem(400, 21332, "invalid_access_token", r.path);
            }
            return {200, "{\"uid\":1404376560,\"appkey\":\"app123\",\"scope\":null,"
                         "\"create_at\":1352267591,\"expire_in\":157679471}"};
        }
        if (r.headers.count("authorization") == 0 ||
            r.headers.at("authorization") != "OAuth2 " + kNetworkToken) {
            return Problem(401, 21327, "expired_token", r.path);
        }
        EXPECT_TRUE(r.query.count("access_token") == 0) << "a token in a URL: " << r.path;
        const bool post = r.method == "POST";
        if (post) {
            EXPECT_EQ(r.Param("rip"), "203.0.113.9") << r.path;
        }
        if (r.path == "/2/users/show.json") {
            EXPECT_TRUE(r.Param("uid") == kAccount || r.Param("screen_name") == "zaku");
            return Json("users_show.json");
        }
        if (r.path == "/2/statuses/friends_timeline.json") {
            return Json("friends_timeline.json");
        }
        if (r.path == "/2/statuses/user_timeline.json") {
            EXPECT_EQ(r.Param("uid"), kAccount);
            return Json("user_timeline.json");
        }
        if (r.path == "/2/statuses/share.json" && post) {
            EXPECT_EQ(r.Param("status"), "你好 https://quillet.example/share");
            return Json("share.json");
        }
        if (r.path == "/2/statuses/repost.json" && post) {
            EXPECT_EQ(r.Param("id"), "11488058246549990");
            return Json("share.json");
        }
        if (r.path == "/2/comments/create.json" && post) {
            EXPECT_EQ(r.Param("id"), "11488058246");
            EXPECT_EQ(r.Param("comment"), "好");
            EXPECT_EQ(r.form.count("cid"), 0u);
            return Json("comment_create.json");
        }
        if (r.path == "/2/comments/reply.json" && post) {
            EXPECT_EQ(r.Param("id"), "9007199254740993");
            EXPECT_EQ(r.Param("cid"), "12438492184");
            EXPECT_EQ(r.Param("comment"), "谢谢");
            return Json("comment_reply.json");
        }
        if (r.path == "/2/comments/show.json") {
            return r.Param("id") == "11488058246"
                       ? Json("comments_show.json")
                       : FakeReply{200, "{\"comments\":[],\"total_number\":0}"};
        }
        if (r.path == "/2/friendships/friends.json" || r.path == "/2/friendships/followers.json") {
            EXPECT_EQ(r.Param("uid"), kAccount);
            return Json("friendships_friends.json");
        }
        if (r.path == "/rm/2/remind/unread_count.json") {
            EXPECT_EQ(r.Param("uid"), kAccount);
            return Json(m_unread ? "unread_count.json" : "unread_none.json");
        }
        if (r.path == "/2/statuses/mentions.json") {
            return Json("mentions.json");
        }
        if (r.path == "/2/comments/timeline.json") {
            return Json("comments_timeline.json");
        }
        ADD_FAILURE() << "unexpected " << r.method << " " << r.path;
        return Problem(404, 10014, "not found", r.path);
    }

    std::atomic<bool> m_unread{true};
    mutable std::mutex m_filesMutex;
    std::vector<FormPart> m_files;
};

class WeiboTest : public RealAdapterTest<WeiboAdapter> {
protected:
    WeiboTest() : RealAdapterTest("quillet-weibo") {
        m_weibo.callback = "https://relay.example/intf/sina/callback";
        NetworkConfig config = Config(m_weibo, "app123", kAppSecret, "/2/");
        config.remindBase = m_weibo.Url() + "/rm/2/";
        config.shareUrl = "https://quillet.example/share";
        config.cacheTtl = 180;
        m_now = 1'800'000'000 - 1'800'000'000 % 3600 + 60; // one minute past an hour
        m_clientIp = "203.0.113.9";
        m_adapter = std::make_unique<WeiboAdapter>(config, *m_grants, *m_http, TestClock());
    }

    Credentials SignIn() {
        const auto result = m_adapter->FinishSignIn({{"code", kCode}, {"state", "s"}}, "s");
        EXPECT_TRUE(result);
        return result ? Credentials{result->accessToken, {}} : Credentials{};
    }

    FakeWeibo m_weibo;
};

TEST_F(WeiboTest, SignInSendsTheBrowserToWeiboAndIssuesTheRelaysOwnToken) {
    const auto url = m_adapter->BeginSignIn("st4te");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, m_weibo.Url() + "/oauth2/authorize?client_id=app123&redirect_uri=https%3A%2F%2F"
                                    "relay.example%2Fintf%2Fsina%2Fcallback&response_type=code&"
                                    "state=st4te&display=client&forcelogin=true");
    const auto result = m_adapter->FinishSignIn({{"code", kCode}, {"state", "st4te"}}, "st4te");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->accountName, kAccount);
    EXPECT_EQ(result->expireIn, 86400);
    EXPECT_NE(result->accessToken, kNetworkToken);
    EXPECT_EQ(result->accessToken.size(), 64u);
    EXPECT_TRUE(m_adapter->TokenValid(kAccount, {result->accessToken, {}}));
    EXPECT_FALSE(m_adapter->TokenValid("1", {result->accessToken, {}}));
    EXPECT_FALSE(m_adapter->TokenValid(kAccount, {kNetworkToken, {}}));
    // A code Weibo refuses (used, or someone else's) signs nobody in.
    EXPECT_FALSE(m_adapter->FinishSignIn({{"code", "other"}, {"state", "s"}}, "s"));
    // The network's token and the app secret never reach the store in clear.
    const std::string db = ReadFileBytes(Db()) + ReadFileBytes(Db() + "-wal");
    EXPECT_EQ(db.find(kNetworkToken), std::string::npos);
    EXPECT_EQ(db.find(kAppSecret), std::string::npos);
    EXPECT_EQ(db.find(result->accessToken), std::string::npos);
}

TEST_F(WeiboTest, SignInFailsPlainlyWhenWeiboIsDown) {
    m_weibo.Force("/oauth2/access_token", {503, "busy"});
    try {
        m_adapter->FinishSignIn({{"code", kCode}}, "s");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find(kCode), std::string::npos);
    }
}

TEST_F(WeiboTest, TimelinesMapEveryDocumentedField) {
    const Credentials c = SignIn();
    const auto home = Call(c, "public_timeline", {{"limit", "64"}});
    const auto status = home.child("result").child("status");
    // Above 2^53: read from "idstr", never through a double.
    EXPECT_EQ(Text(status, "id"), "11488058246549990");
    EXPECT_EQ(Text(status, "time"), "2011-05-31 09:46:55+0000");
    EXPECT_EQ(Text(status, "application"), "新浪微博");
    EXPECT_EQ(Text(status, "image/large_url"), "http://ww1.sinaimg.cn/large/a.jpg");
    EXPECT_EQ(Text(status, "image/small_url"), "http://ww1.sinaimg.cn/thumbnail/a.jpg");
    EXPECT_EQ(Text(status, "comment_count"), "9");
    EXPECT_EQ(Text(status, "retweet_count"), "8");
    EXPECT_EQ(Text(status, "good_count"), "12");
    EXPECT_EQ(Text(status, "user/id"), kAccount);
    EXPECT_EQ(Text(status, "user/profile_image/large_url"),
              "http://tp1.sinaimg.cn/1404376560/180/0/1");
    EXPECT_EQ(Text(status, "retweet/id"), "11488058246549001");
    EXPECT_EQ(Text(status, "retweet/user/screen_name"), "origin");
    EXPECT_EQ(Text(status, "retweet/application"), "微博 weibo.com");
    std::vector<std::string> types;
    for (pugi::xml_node block : status.first_element_by_path("text/blocks").children()) {
        types.push_back(Text(block, "texttype") + ":" + Text(block, "extra"));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"normal:", "mention:zaku", "normal:",
                                               "url:http://t.cn/abc", "normal:", "trend:话题"}));
    const auto requests = m_weibo.Requests();
    EXPECT_EQ(requests.back().Param("count"), "64");

    const auto own = Call(c, "timeline", {{"ID", kAccount}, {"limit", "10"}});
    EXPECT_EQ(Text(own, "result/status/id"), "3315433145016281");
    EXPECT_EQ(m_weibo.Requests().back().Param("count"), "5");
    const auto other = Call(c, "timeline", {{"ID", "1"}});
    EXPECT_NE(Text(other, "_error").find("commercial"), std::string::npos);
}

TEST_F(WeiboTest, UsersFriendsFollowersAndComments) {
    const Credentials c = SignIn();
    const auto user = Call(c, "user", {{"screen_name", "zaku"}});
    EXPECT_EQ(Text(user, "id"), kAccount);
    EXPECT_EQ(Text(user, "gender"), "m");
    EXPECT_EQ(Text(user, "follow_count"), "447");
    EXPECT_EQ(Text(user, "follower_count"), "1204");
    EXPECT_EQ(Text(user, "profile_image/small_url"), "http://tp1.sinaimg.cn/1404376560/50/0/1");
    EXPECT_EQ(Text(Call(c, "user", {{"ID", kAccount}}), "screen_name"), "zaku");
    for (const char* category : {"friends", "followers"}) {
        const auto list = Call(c, category, {{"ID", kAccount}});
        EXPECT_EQ(Text(list, "result/user/screen_name"), "origin") << category;
        EXPECT_EQ(Text(list, "result/user/verified"), "True") << category;
        EXPECT_FALSE(Text(Call(c, category, {{"ID", "1"}}), "_error").empty()) << category;
    }
    const auto thread = Call(c, "comment", {{"ID", "11488058246"}});
    EXPECT_EQ(Text(thread, "id"), "11488058246");
    EXPECT_EQ(Text(thread, "comments/comment/text/text"), "love your work.......");
    EXPECT_EQ(Text(Call(c, "comment", {{"ID", "5"}}), "_error"), "None");
}

// A repost carries its text when there is one, and is_comment as the client asked (0 when it
// did not); what Weibo would refuse is refused before it is asked.
TEST_F(WeiboTest, RepostsWithAndWithoutTextAndTheirComments) {
    const Credentials c = SignIn();
    const struct {
        Params params;
        std::string status;    // the "status" Weibo is sent; "-" for none
        std::string isComment; // "" when refused before Weibo is asked
    } cases[] = {
        {{{"status", "转发"}, {"is_comment", "1"}}, "转发", "1"},
        {{}, "-", "0"},
        {{{"status", ""}, {"is_comment", "3"}}, "-", "3"},
        {{{"status", "好"}, {"is_comment", "2"}}, "好", "2"},
        {{{"status", "好"}, {"is_comment", "4"}}, "", ""},
        {{{"is_comment", "yes"}}, "", ""},
        {{{"status", std::string(141, 'a')}}, "", ""},
    };
    for (const auto& test : cases) {
        Params params = test.params;
        params.emplace_back("retweet_id", "11488058246549990");
        const int before = m_weibo.Count("/2/statuses/repost.json");
        const auto reply = Call(c, "update_status", params);
        if (test.isComment.empty()) {
            EXPECT_FALSE(Text(reply, "_error").empty()) << test.status;
            EXPECT_EQ(m_weibo.Count("/2/statuses/repost.json"), before);
            continue;
        }
        EXPECT_EQ(Text(reply, "id"), "4983423545016282");
        const FakeRequest sent = m_weibo.Requests().back();
        EXPECT_EQ(sent.path, "/2/statuses/repost.json");
        EXPECT_EQ(sent.form.count("status") ? sent.Param("status") : "-", test.status);
        EXPECT_EQ(sent.Param("is_comment"), test.isComment);
    }
}

TEST_F(WeiboTest, PostsShareRepostAndCommentWithTheClientsAddress) {
    const Credentials c = SignIn();
    const auto posted = Call(c, "update_status", {{"status", "你好"}});
    EXPECT_EQ(Text(posted, "id"), "4983423545016282");
    EXPECT_EQ(Text(posted, "time"), "2026-12-13 12:00:00+0000");
    EXPECT_EQ(
        Text(Call(c, "update_status",
                  {{"status", "转发"}, {"retweet_id", "11488058246549990"}, {"is_comment", "1"}}),
             "id"),
        "4983423545016282");
    EXPECT_EQ(Text(Call(c, "update_status", {{"status", "好"}, {"reply_to", "11488058246"}}), "id"),
              "4983423599001234");
    EXPECT_EQ(m_weibo.Count("/2/statuses/share.json"), 1);
    EXPECT_EQ(m_weibo.Count("/2/statuses/repost.json"), 1);
    EXPECT_EQ(m_weibo.Requests()[m_weibo.Total() - 2].Param("is_comment"), "1");
    EXPECT_EQ(m_weibo.Count("/2/comments/create.json"), 1);
    // Refused before Weibo is asked.
    EXPECT_FALSE(Text(Call(c, "update_status", {{"status", "#话题# 你好"}}), "_error").empty());
    EXPECT_FALSE(
        Text(Call(c, "update_status", {{"status", std::string(141, 'a')}}), "_error").empty());
    EXPECT_EQ(m_weibo.Count("/2/statuses/share.json"), 1);
    m_weibo.Force("/2/statuses/share.json",
                  {400, "{\"request\":\"/2/statuses/share.json\",\"error_code\":20019,"
                        "\"error\":\"Repeated weibo text!\"}"});
    EXPECT_EQ(Text(Call(c, "update_status", {{"status", "你好"}}), "_error_code"), "4");
}

// A comment answers as a status of its own with the status it is on, and a reply names the
// comment it answers; ids above 2^53 come through whole.
TEST_F(WeiboTest, CommentingCreatesOrRepliesWithTheClientsAddress) {
    const Credentials c = SignIn();
    const auto created = Call(c, "commenting", {{"ID", "11488058246"}, {"comment", "好"}});
    EXPECT_EQ(Text(created, "_error"), "");
    EXPECT_EQ(Text(created, "id"), "4983423599001234");
    EXPECT_EQ(Text(created, "user/screen_name"), "zaku");
    EXPECT_EQ(Text(created, "status_id"), "11488058246");
    EXPECT_TRUE(created.child("reply_to").empty());
    EXPECT_EQ(m_weibo.Requests().back().path, "/2/comments/create.json");

    const auto replied =
        Call(c, "commenting",
             {{"ID", "9007199254740993"}, {"reply_to", "12438492184"}, {"comment", "谢谢"}});
    EXPECT_EQ(Text(replied, "id"), "4983423599001299");
    EXPECT_EQ(Text(replied, "status_id"), "9007199254740993");
    EXPECT_EQ(Text(replied, "reply_to"), "12438492184");
    EXPECT_EQ(m_weibo.Requests().back().path, "/2/comments/reply.json");

    // Refused before Weibo is asked.
    const int before = m_weibo.Total();
    const Params refused[] = {
        {{"comment", "好"}},
        {{"ID", ""}, {"comment", "好"}},
        {{"ID", "11488058246"}},
        {{"ID", "11488058246"}, {"comment", ""}},
        {{"ID", "11488058246"}, {"comment", std::string(141, 'a')}},
        {{"ID", "11488058246"}, {"reply_to", ""}, {"comment", "好"}},
    };
    for (const Params& params : refused) {
        EXPECT_FALSE(Text(Call(c, "commenting", params), "_error").empty()) << params.size();
    }
    EXPECT_EQ(m_weibo.Total(), before);

    // Weibo's errors map as for any write.
    m_weibo.Force("/2/comments/create.json",
                  {400, "{\"request\":\"/2/comments/create.json\",\"error_code\":20019,"
                        "\"error\":\"Repeated weibo text!\"}"});
    EXPECT_EQ(
        Text(Call(c, "commenting", {{"ID", "11488058246"}, {"comment", "好"}}), "_error_code"),
        "4");
    m_weibo.Force("/2/comments/create.json",
                  {400, "{\"request\":\"/2/comments/create.json\",\"error_code\":21327,"
                        "\"error\":\"expired_token\"}"});
    EXPECT_EQ(
        Text(Call(c, "commenting", {{"ID", "11488058246"}, {"comment", "好"}}), "_error_code"),
        "2");
}

// One picture goes with a new status as a multipart body, its bytes unchanged; what Weibo
// cannot take is refused before Weibo is asked.
TEST_F(WeiboTest, OnePictureGoesWithTheStatusAsAMultipartBody) {
    EXPECT_TRUE(m_adapter->TakesPictures());
    const Credentials c = SignIn();
    // Bytes a careless encoder would change: NULs, line ends and a boundary-like line.
    std::string picture("\x89PNG\r\n\x1a\n", 8);
    picture += std::string("\r\n--boundary\r\n\0\0\r", 17);
    for (int i = 0; i < 3000; ++i) {
        picture += static_cast<char>(i % 256);
    }
    const auto posted =
        Call(c, "update_status", {{"status", "你好"}, {"pic", picture}, {"pic_alt", "一只猫"}});
    EXPECT_EQ(Text(posted, "_error"), "");
    EXPECT_EQ(Text(posted, "id"), "4983423545016282");
    const FakeRequest sent = m_weibo.Requests().back();
    EXPECT_EQ(sent.path, "/2/statuses/share.json");
    EXPECT_TRUE(sent.headers.at("content-type").starts_with("multipart/form-data"));
    const auto files = m_weibo.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "pic");
    EXPECT_EQ(files[0].contentType, "image/png");
    EXPECT_EQ(files[0].data, picture);
    EXPECT_EQ(sent.body.find("一只猫"), std::string::npos);

    const int before = m_weibo.Total();
    const struct {
        Params params;
        std::string error; // a part of the refusal
    } refused[] = {
        {{{"status", "你好"}, {"pic", picture}, {"pic", picture}}, "at most one picture"},
        {{{"status", "好"}, {"reply_to", "11488058246"}, {"pic", picture}}, "new status only"},
        {{{"retweet_id", "11488058246549990"}, {"pic", picture}}, "new status only"},
        {{{"pic", picture}}, "\"status\""},
    };
    for (const auto& test : refused) {
        const std::string error = Text(Call(c, "update_status", test.params), "_error");
        EXPECT_NE(error.find(test.error), std::string::npos) << error;
    }
    EXPECT_EQ(m_weibo.Total(), before);
}

TEST_F(WeiboTest, ErrorsMapOntoTheContract) {
    const std::string rateLimited =
        "{\"request\":\"/2/statuses/friends_timeline.json\","
        "\"error_code\":10023,\"error\":\"User requests out of rate limit!\"}";
    const struct {
        FakeReply reply;
        std::string code;
    } cases[] = {
        {{500, "{}"}, "1"},
        {{502, "<html>bad gateway</html>"}, "1"},
        {{200, "{\"statuses\": [ {\"idstr\": "}, "1"},             // cut short
        {{200, "{\"statuses\": [ {\"text\": \"no id\"} ]}"}, "1"}, // no id at all
        {{200, "{}", 1500}, "1"},                                  // slower than the time-out
        {{403, "{\"error_code\":20003,\"error\":\"User does not exists!\"}"}, ""},
    };
    const Credentials c = SignIn();
    for (const auto& test : cases) {
        m_weibo.Force("/2/statuses/friends_timeline.json", test.reply);
        const auto reply = Call(c, "public_timeline");
        EXPECT_FALSE(Text(reply, "_error").empty()) << test.reply.body;
        EXPECT_EQ(Text(reply, "_error_code"), test.code) << test.reply.body;
        EXPECT_TRUE(reply.child("result").empty()) << test.reply.body;
    }
    m_weibo.Release("/2/statuses/friends_timeline.json");
    // Rate limited: 3 with the seconds to the next hour, then no call for that account until then.
    m_weibo.Force("/2/users/show.json", {403, rateLimited});
    auto reply = Call(c, "user", {{"ID", kAccount}});
    EXPECT_EQ(Text(reply, "_error_code"), "3");
    EXPECT_EQ(Text(reply, "_retry_after"), "3540");
    m_weibo.Release("/2/users/show.json");
    const int before = m_weibo.Total();
    m_now += 1800;
    reply = Call(c, "public_timeline");
    EXPECT_EQ(Text(reply, "_error_code"), "3");
    EXPECT_EQ(Text(reply, "_retry_after"), "1740");
    EXPECT_EQ(m_weibo.Total(), before);
    m_now += 1740;
    EXPECT_TRUE(Text(Call(c, "user", {{"ID", kAccount}}), "_error").empty());
    // A Retry-After, which Weibo does not document, wins over the next hour.
    FakeReply withRetry(403, rateLimited);
    withRetry.headers.emplace_back("Retry-After", "120");
    m_weibo.Force("/2/statuses/user_timeline.json", withRetry);
    EXPECT_EQ(Text(Call(c, "timeline"), "_retry_after"), "120");
}

TEST_F(WeiboTest, ExpiredOrRevokedTokensEndTheGrant) {
    for (const int code : {21327, 21332, 21315}) {
        const Credentials c = SignIn();
        m_weibo.Force("/2/users/show.json",
                      {400, "{\"request\":\"/2/users/show.json\",\"error_code\":" +
                                std::to_string(code) + ",\"error\":\"expired_token\"}"});
        EXPECT_EQ(Text(Call(c, "user", {{"ID", kAccount}}), "_error_code"), "2") << code;
        m_weibo.Release("/2/users/show.json");
        // Marked expired: refused at once, and no longer valid for linking.
        const int before = m_weibo.Total();
        EXPECT_EQ(Text(Call(c, "public_timeline"), "_error_code"), "2") << code;
        EXPECT_EQ(m_weibo.Total(), before);
        EXPECT_FALSE(m_adapter->TokenValid(kAccount, c));
    }
    const Credentials c = SignIn();
    m_now += 86400; // the network token's own lifetime
    EXPECT_EQ(Text(Call(c, "public_timeline"), "_error_code"), "2");
    EXPECT_EQ(Text(Call({"made-up", {}}, "public_timeline"), "_error_code"), "2");
}

TEST_F(WeiboTest, NotifyDeliversEachItemOnceAndPollsWithinTheBudget) {
    const Credentials c = SignIn();
    const auto first = Call(c, "notify");
    EXPECT_EQ(Text(first, "counts/count"), "2");
    const auto notifies = first.child("notifies");
    auto item = notifies.first_child();
    EXPECT_EQ(Text(item, "type"), "mention_status");
    EXPECT_EQ(Text(item, "object_id"), "9007199254740993");
    item = item.next_sibling();
    EXPECT_EQ(Text(item, "type"), "comment");
    EXPECT_EQ(Text(item, "object_id"), "3315433145016281");
    EXPECT_EQ(Text(item, "text"), "origin 评论了你的微博：不错");

    // A poll every 5 seconds for 30 minutes: one unread count per 180-second period, and the
    // same mention and comment never come twice (the cursor is kept in the store).
    int delivered = 0;
    for (int i = 0; i < 360; ++i) {
        m_now += 5;
        delivered += static_cast<int>(
            Call(c, "notify").first_element_by_path("counts/count").text().as_int());
    }
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(m_weibo.Count("/rm/2/remind/unread_count.json"), 1 + 1800 / 180);
    const auto since = m_weibo.Requests();
    bool sawCursor = false;
    for (const FakeRequest& r : since) {
        sawCursor |=
            r.path == "/2/statuses/mentions.json" && r.Param("since_id") == "9007199254740993";
    }
    EXPECT_TRUE(sawCursor);
    // Nothing unread: the unread count is the only call.
    m_weibo.SetUnread(false);
    const int mentions = m_weibo.Count("/2/statuses/mentions.json");
    m_now += 180;
    EXPECT_EQ(Text(Call(c, "notify"), "counts/count"), "0");
    EXPECT_EQ(m_weibo.Count("/2/statuses/mentions.json"), mentions);
}

TEST_F(WeiboTest, AnswersAreCachedPerAccountAndDroppedAfterAPost) {
    const Credentials c = SignIn();
    Call(c, "public_timeline");
    Call(c, "public_timeline");
    EXPECT_EQ(m_weibo.Count("/2/statuses/friends_timeline.json"), 1);
    Call(c, "update_status", {{"status", "你好"}});
    Call(c, "public_timeline");
    EXPECT_EQ(m_weibo.Count("/2/statuses/friends_timeline.json"), 2);
    m_now += 180;
    Call(c, "public_timeline");
    EXPECT_EQ(m_weibo.Count("/2/statuses/friends_timeline.json"), 3);
}

} // namespace

// The X adapter against a fake X on 127.0.0.1 that checks each request as the API documents it:
// the PKCE sign-in and refresh, every function, the error codes and the budgets.
#include "RealAdapterFixture.h"
#include "relay/http/Multipart.h"
#include "relay/http/Query.h"
#include "relay/networks/NetworkReplies.h"
#include "relay/networks/XAdapter.h"
#include "relay/upstream/OAuth.h"
#include "tests/support/RelayProcess.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <thread>
#include <variant>

using namespace quillet::relay;
using namespace quillet::test;

namespace {

const std::string kFirstToken = "X-access-token-one-81c2";  // token.json
const std::string kSecondToken = "X-access-token-two-93d4"; // token_refreshed.json
const std::string kFirstRefresh = "X-refresh-token-one-5e07";
const std::string kAppSecret = "x-app-secret-c3";
const std::string kCode = "x-code-4410";
const std::string kMe = "2244994945";

std::string QueryValue(const std::string& url, const std::string& name) {
    const size_t at = url.find(name + "=");
    if (at == std::string::npos) {
        return {};
    }
    const size_t from = at + name.size() + 1;
    return url.substr(from, url.find('&', from) - from);
}

class FakeX : public ScriptedNetwork {
public:
    FakeX() : ScriptedNetwork("twitter", [this](const FakeRequest& r) { return Answer(r); }) {}

    std::string challenge; // from the authorize URL the relay built
    std::vector<std::string> m_posted;

    // A picture as X received it, and the description set on it.
    struct Upload {
        std::string id, bytes, category, type, alt;
    };
    std::vector<Upload> Uploads() const {
        const std::lock_guard lock(m_uploadsMutex);
        return m_uploads;
    }

private:
    // The one-shot upload: the bytes as a "media" file part, its category and type as fields.
    FakeReply TakeUpload(const FakeRequest& r) {
        const std::string type =
            r.headers.count("content-type") ? r.headers.at("content-type") : "";
        auto parsed = ParseMultipart(r.body, FormBoundary(type));
        if (!std::holds_alternative<std::vector<FormPart>>(parsed)) {
            ADD_FAILURE() << "a multipart body X cannot read";
            return {400, "{}"};
        }
        Upload upload;
        for (const FormPart& part : std::get<std::vector<FormPart>>(parsed)) {
            if (part.name == "media") {
                EXPECT_FALSE(part.fileName.empty());
                upload.bytes = part.data;
            } else if (part.name == "media_category") {
                upload.category = part.data;
            } else if (part.name == "media_type") {
                upload.type = part.data;
            }
        }
        const std::lock_guard lock(m_uploadsMutex);
        upload.id = "18800281060205158" + std::to_string(10 + m_uploads.size());
        m_uploads.push_back(upload);
        return {200, nlohmann::json({{"data",
                                      {{"id", upload.id},
                                       {"media_key", "3_" + upload.id},
                                       {"expires_after_secs", 86400}}}})
                         .dump()};
    }

    FakeReply TakeMetadata(const FakeRequest& r) {
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        const std::lock_guard lock(m_uploadsMutex);
        for (Upload& upload : m_uploads) {
            if (j.is_object() && j.value("id", "") == upload.id) {
                upload.alt = j["metadata"]["alt_text"]["text"].get<std::string>();
                return {200,
                        nlohmann::json(
                            {{"data", {{"id", upload.id}, {"associated_metadata", j["metadata"]}}}})
                            .dump()};
            }
        }
        ADD_FAILURE() << "metadata for unknown media: " << r.body;
        return {400, "{}"};
    }

    FakeReply Answer(const FakeRequest& r) {
        if (r.path == "/2/oauth2/token") {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.headers.at("authorization"), "Basic " + Base64("xapp:" + kAppSecret));
            EXPECT_EQ(r.Param("client_id"), "xapp");
            if (r.Param("grant_type") == "refresh_token") {
                // Each refresh token works once.
                const bool fresh = r.Param("refresh_token") == kFirstRefresh && !m_refreshed;
                m_refreshed = m_refreshed || fresh;
                return fresh ? FakeReply(200, ReadFixture("twitter/token_refreshed.json"), 300)
                             : FakeReply(400, "{\"error\":\"invalid_request\"}");
            }
            const bool good = r.Param("grant_type") == "authorization_code" &&
                              r.Param("code") == kCode && r.Param("redirect_uri") == callback &&
                              PkceChallenge(r.Param("code_verifier")) == challenge;
            return good ? Json("token.json")
                        : FakeReply(400,
                                    "{\"error\":\"invalid_request\",\"error_description\":"
                                    "\"Value passed for the authorization code was invalid.\"}");
        }
        const std::string auth =
            r.headers.count("authorization") ? r.headers.at("authorization") : std::string();
        if (auth != "Bearer " + kFirstToken && auth != "Bearer " + kSecondToken) {
            return {401, "{\"title\":\"Unauthorized\",\"type\":\"about:blank\",\"status\":401,"
                         "\"detail\":\"Unauthorized\"}"};
        }
        const std::string me = "/2/users/" + kMe;
        if (r.path == "/2/users/me" || r.path == me ||
            r.path == "/2/users/by/username/TwitterDev") {
            EXPECT_TRUE(r.path == "/2/users/me" ||
                        r.Param("user.fields").find("profile_image_url") != std::string::npos);
            return Json("users_me.json");
        }
        if (r.path == "/2/users/1") {
            return {200, "{\"errors\":[{\"value\":\"1\",\"detail\":\"Could not find user with id: "
                         "[1].\",\"title\":\"Not Found Error\",\"type\":\"https://api.twitter.com/"
                         "2/problems/resource-not-found\"}]}"};
        }
        if (r.path == me + "/timelines/reverse_chronological" || r.path == me + "/tweets" ||
            r.path == "/2/tweets/1460323737035677698") {
            EXPECT_NE(r.Param("expansions").find("referenced_tweets.id"), std::string::npos);
            EXPECT_NE(r.Param("tweet.fields").find("public_metrics"), std::string::npos);
            if (r.path == "/2/tweets/1460323737035677698") {
                auto j = nlohmann::json::parse(ReadFixture("twitter/home_timeline.json"));
                j["data"] = j["data"][0];
                return {200, j.dump()};
            }
            return Json("home_timeline.json");
        }
        if (r.path == me + "/following" || r.path == me + "/followers") {
            return Json("following.json");
        }
        if (r.path == me + "/mentions") {
            return Json("mentions.json");
        }
        if (r.path == "/2/tweets" && r.method == "POST") {
            EXPECT_EQ(r.headers.at("content-type"), "application/json");
            m_posted.push_back(r.body);
            return {201, ReadFixture("twitter/post_tweet.json")};
        }
        if (r.path == "/2/media/upload" && r.method == "POST") {
            return TakeUpload(r);
        }
        if (r.path == "/2/media/metadata" && r.method == "POST") {
            return TakeMetadata(r);
        }
        if (r.path == me + "/retweets" && r.method == "POST") {
            EXPECT_EQ(nlohmann::json::parse(r.body),
                      nlohmann::json({{"tweet_id", "1460323737035677698"}}));
            return {200, "{\"data\":{\"retweeted\":true}}"};
        }
        ADD_FAILURE() << "unexpected " << r.method << " " << r.path;
        return {404, "{}"};
    }

    std::atomic<bool> m_refreshed{false};
    mutable std::mutex m_uploadsMutex;
    std::vector<Upload> m_uploads;
};

class XTest : public RealAdapterTest<XAdapter> {
protected:
    XTest() : RealAdapterTest("quillet-x") {
        m_x.callback = "https://relay.example/intf/twitter/callback";
        NetworkConfig config = Config(m_x, "xapp", kAppSecret, "/2/");
        config.scopes = "tweet.read users.read offline.access";
        config.cacheTtl = 60;
        m_adapter = std::make_unique<XAdapter>(
            config, *m_grants, *m_http,
            [](const std::string& state) { return "verifier-of-" + state + std::string(40, 'v'); },
            TestClock());
    }

    Credentials SignIn(const std::string& state = "st") {
        const auto url = m_adapter->BeginSignIn(state);
        m_x.challenge = url ? QueryValue(*url, "code_challenge") : "";
        const auto result = m_adapter->FinishSignIn({{"code", kCode}, {"state", state}}, state);
        EXPECT_TRUE(result);
        return result ? Credentials{result->accessToken, result->accessSecret} : Credentials{};
    }

    FakeX m_x;
};

TEST_F(XTest, SignInWithPkceIssuesTheRelaysTokenAndSecret) {
    const auto url = m_adapter->BeginSignIn("st4te");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind(m_x.Url() + "/i/oauth2/authorize?response_type=code&client_id=xapp&", 0),
              0u);
    EXPECT_EQ(QueryValue(*url, "scope"), "tweet.read%20users.read%20offline.access");
    EXPECT_EQ(QueryValue(*url, "code_challenge_method"), "S256");
    EXPECT_EQ(QueryValue(*url, "code_challenge"),
              PkceChallenge("verifier-of-st4te" + std::string(40, 'v')));
    const Credentials c = SignIn("st4te");
    EXPECT_EQ(c.accessToken.size(), 64u);
    EXPECT_EQ(c.accessSecret.size(), 64u);
    EXPECT_TRUE(m_adapter->TokenValid(kMe, c));
    EXPECT_FALSE(m_adapter->TokenValid(kMe, {c.accessToken, "wrong"}));
    EXPECT_FALSE(m_adapter->TokenValid(kMe, {c.accessToken, {}}));
    EXPECT_FALSE(m_adapter->TokenValid("1", c));
    // The verifier belongs to its state: the same code with another state's verifier fails.
    EXPECT_FALSE(m_adapter->FinishSignIn({{"code", kCode}}, "other"));
    const std::string db = ReadFileBytes(Db()) + ReadFileBytes(Db() + "-wal");
    for (const std::string& secret : {kFirstToken, kFirstRefresh, kAppSecret, c.accessToken}) {
        EXPECT_EQ(db.find(secret), std::string::npos) << secret;
    }
}

TEST_F(XTest, AnEndedTokenIsRefreshedOnceAndAFailedRefreshEndsTheGrant) {
    const Credentials c = SignIn();
    m_now += 7200;
    EXPECT_TRUE(Text(Call(c, "user", {{"ID", kMe}}), "_error").empty());
    EXPECT_EQ(m_x.Count("/2/oauth2/token"), 2);
    EXPECT_EQ(m_x.Requests().back().headers.at("authorization"), "Bearer " + kSecondToken);
    m_now += 100;
    Call(c, "public_timeline");
    EXPECT_EQ(m_x.Count("/2/oauth2/token"), 2);
    // The refresh token was used: the next refresh is refused and the account must sign in.
    m_now += 7200;
    EXPECT_EQ(Text(Call(c, "public_timeline"), "_error_code"), "2");
    EXPECT_EQ(Text(Call(c, "public_timeline"), "_error_code"), "2");
    EXPECT_EQ(m_x.Count("/2/oauth2/token"), 3);
}

TEST_F(XTest, CallsArrivingTogetherShareOneRefresh) {
    const Credentials c = SignIn();
    m_now += 7200;
    std::string first;
    std::thread other([&] {
        ReplyWriter out;
        m_adapter->Call(NetworkFunction::user, {{"ID", kMe}}, c, out);
        first = out.Finish();
    });
    const auto second = Call(c, "public_timeline");
    other.join();
    EXPECT_TRUE(Text(second, "_error").empty());
    EXPECT_EQ(first.find("_error"), std::string::npos) << first;
    EXPECT_EQ(m_x.Count("/2/oauth2/token"), 2);
}

TEST_F(XTest, TimelinesJoinIncludesById) {
    const Credentials c = SignIn();
    const auto home = Call(c, "public_timeline", {{"limit", "64"}});
    const auto status = home.child("result").child("status");
    EXPECT_EQ(Text(status, "id"), "1460323737035677698");
    EXPECT_EQ(Text(status, "time"), "2021-11-15 19:08:05+0000");
    EXPECT_EQ(Text(status, "user/screen_name"), "TwitterDev");
    EXPECT_EQ(Text(status, "user/gender"), "n");
    EXPECT_EQ(Text(status, "image/large_url"), "https://pbs.twimg.com/media/FEL.jpg");
    EXPECT_EQ(Text(status, "comment_count"), "3");
    EXPECT_EQ(Text(status, "retweet_count"), "9");
    EXPECT_EQ(Text(status, "good_count"), "42");
    EXPECT_EQ(Text(status, "retweet/id"), "1460000000000000001");
    EXPECT_EQ(Text(status, "retweet/user/screen_name"), "X");
    bool mention = false;
    for (pugi::xml_node block : status.first_element_by_path("text/blocks").children()) {
        mention |= Text(block, "texttype") == "mention" && Text(block, "extra") == "1254160297";
    }
    EXPECT_TRUE(mention);
    EXPECT_EQ(m_x.Requests().back().Param("max_results"), "64");
    Call(c, "timeline", {{"ID", kMe}, {"limit", "1"}});
    EXPECT_EQ(m_x.Requests().back().path, "/2/users/" + kMe + "/tweets");
    EXPECT_EQ(m_x.Requests().back().Param("max_results"), "5");
}

TEST_F(XTest, UsersPostsAndWhatXCannotDo) {
    const Credentials c = SignIn();
    const auto user = Call(c, "user", {{"screen_name", "TwitterDev"}});
    EXPECT_EQ(Text(user, "id"), kMe);
    EXPECT_EQ(Text(user, "follower_count"), "513958");
    EXPECT_EQ(Text(user, "profile_image/large_url"),
              "https://pbs.twimg.com/profile_images/1/dev_400x400.jpg");
    EXPECT_NE(Text(Call(c, "user", {{"ID", "1"}}), "_error").find("Could not find user"),
              std::string::npos);
    for (const char* category : {"friends", "followers"}) {
        EXPECT_EQ(Text(Call(c, category, {{"ID", kMe}}), "result/user/screen_name"), "X");
    }
    EXPECT_EQ(Text(Call(c, "comment", {{"ID", "1"}}), "_error"), "None");

    EXPECT_EQ(Text(Call(c, "update_status", {{"status", "Hello world!"}}), "id"),
              "1445880548472328192");
    Call(c, "update_status", {{"status", "look"}, {"retweet_id", "1460323737035677698"}});
    Call(c, "update_status", {{"status", "yes"}, {"reply_to", "1460323737035677698"}});
    ASSERT_EQ(m_x.m_posted.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(m_x.m_posted[0]), nlohmann::json({{"text", "Hello world!"}}));
    EXPECT_EQ(nlohmann::json::parse(m_x.m_posted[1]),
              nlohmann::json({{"text", "look"}, {"quote_tweet_id", "1460323737035677698"}}));
    EXPECT_EQ(nlohmann::json::parse(m_x.m_posted[2]),
              nlohmann::json(
                  {{"text", "yes"}, {"reply", {{"in_reply_to_tweet_id", "1460323737035677698"}}}}));
    const auto repost = Call(c, "update_status", {{"retweet_id", "1460323737035677698"}});
    EXPECT_EQ(Text(repost, "id"), "1460323737035677698");
    EXPECT_FALSE(
        Text(Call(c, "update_status", {{"status", std::string(281, 'a')}}), "_error").empty());
}

// Pictures go up one by one before the post, each description set on its media, and the post
// names them in order; what X would refuse is refused before anything is uploaded.
TEST_F(XTest, PicturesAreUploadedThenNamedByThePost) {
    EXPECT_TRUE(m_adapter->TakesPictures());
    const Credentials c = SignIn();
    // Bytes a careless encoder would change: NULs, line ends and a boundary-like line.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += std::string("\0\r\n--x\r\n", 8) + std::string(2000, '\xff');
    std::string jpeg("\xff\xd8\xff\xe0", 4);
    jpeg += std::string(1500, '\0') + "\r\n";
    const auto posted = Call(c, "update_status",
                             {{"status", "Hello world!"},
                              {"pic", png},
                              {"pic", jpeg},
                              {"pic_alt", "一只猫"},
                              {"pic_alt", ""}});
    EXPECT_EQ(Text(posted, "_error"), "");
    EXPECT_EQ(Text(posted, "id"), "1445880548472328192");
    auto uploads = m_x.Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].bytes, png);
    EXPECT_EQ(uploads[0].type, "image/png");
    EXPECT_EQ(uploads[0].category, "tweet_image");
    EXPECT_EQ(uploads[0].alt, "一只猫");
    EXPECT_EQ(uploads[1].bytes, jpeg);
    EXPECT_EQ(uploads[1].type, "image/jpeg");
    EXPECT_EQ(uploads[1].alt, "");
    EXPECT_EQ(m_x.Count("/2/media/metadata"), 1);
    EXPECT_EQ(nlohmann::json::parse(m_x.m_posted.back())["media"]["media_ids"],
              nlohmann::json({uploads[0].id, uploads[1].id}));
    EXPECT_EQ(m_x.Requests().back().path, "/2/tweets");

    const std::string gif = "GIF89a" + std::string(100, '\1');
    const int before = m_x.Total();
    const struct {
        Params params;
        std::string error; // a part of the refusal
    } refused[] = {
        {{{"retweet_id", "1460323737035677698"}, {"pic", png}}, "not with a repost"},
        {{{"status", "look"}, {"retweet_id", "1460323737035677698"}, {"pic", png}},
         "not with a repost"},
        {{{"status", "two"}, {"pic", gif}, {"pic", png}}, "GIF"},
        {{{"status", "long"}, {"pic", png}, {"pic_alt", std::string(1001, 'a')}}, "1000"},
        {{{"status", std::string(281, 'a')}, {"pic", png}}, "\"status\""},
    };
    for (const auto& test : refused) {
        const std::string error = Text(Call(c, "update_status", test.params), "_error");
        EXPECT_NE(error.find(test.error), std::string::npos) << error;
    }
    EXPECT_EQ(m_x.Total(), before);

    // A GIF alone goes as one; an upload X fails posts nothing.
    Call(c, "update_status", {{"status", "gif"}, {"pic", gif}});
    uploads = m_x.Uploads();
    EXPECT_EQ(uploads.back().category, "tweet_gif");
    EXPECT_EQ(uploads.back().bytes, gif);
    const size_t posts = m_x.m_posted.size();
    m_x.Force("/2/media/upload", {503, "{}"});
    EXPECT_EQ(Text(Call(c, "update_status", {{"status", "down"}, {"pic", png}}), "_error_code"),
              "1");
    EXPECT_EQ(m_x.m_posted.size(), posts);
}

TEST_F(XTest, ErrorsMapOntoTheContract) {
    const Credentials c = SignIn();
    const std::string home = "/2/users/" + kMe + "/timelines/reverse_chronological";
    const struct {
        FakeReply reply;
        std::string code;
    } cases[] = {
        {{503, "{}"}, "1"},
        {{200, "{\"data\": [ {\"id\": 146"}, "1"},
        {{200, "{\"data\": [ {\"id\": 1460323737035677698} ]}"}, "1"}, // an id that is no string
        {{200, "{}", 1500}, "1"},
        {{403, "{\"detail\":\"You are not allowed to create a Tweet with duplicate content.\","
               "\"type\":\"about:blank\",\"title\":\"Forbidden\",\"status\":403}"},
         "4"},
        {{400, "{\"errors\":[{\"message\":\"bad\"}],\"title\":\"Invalid Request\"}"}, ""},
    };
    for (const auto& test : cases) {
        m_x.Force(home, test.reply);
        const auto reply = Call(c, "public_timeline");
        EXPECT_FALSE(Text(reply, "_error").empty()) << test.reply.body;
        EXPECT_EQ(Text(reply, "_error_code"), test.code) << test.reply.body;
    }
    // 429: no call for that account until X's reset.
    FakeReply limited(429, "{\"title\":\"Too Many Requests\",\"detail\":\"Too Many Requests\"}");
    limited.headers.emplace_back("x-rate-limit-reset", std::to_string(m_now + 600));
    m_x.Force(home, limited);
    auto reply = Call(c, "public_timeline");
    EXPECT_EQ(Text(reply, "_error_code"), "3");
    EXPECT_EQ(Text(reply, "_retry_after"), "600");
    m_x.Release(home);
    const int before = m_x.Total();
    m_now += 599;
    EXPECT_EQ(Text(Call(c, "user", {{"ID", kMe}}), "_retry_after"), "1");
    EXPECT_EQ(m_x.Total(), before);
    m_now += 1;
    EXPECT_TRUE(Text(Call(c, "public_timeline"), "_error").empty());
    // 401: the grant ends.
    m_x.Force(home, {401, "{\"title\":\"Unauthorized\",\"status\":401}"});
    m_now += 60;
    EXPECT_EQ(Text(Call(c, "public_timeline"), "_error_code"), "2");
    m_x.Release(home);
    EXPECT_FALSE(m_adapter->TokenValid(kMe, c));
}

TEST_F(XTest, AMentionWhoseReplyWasLostComesAgain) {
    const Credentials c = SignIn();
    m_loseReplies = true;
    EXPECT_EQ(Text(Call(c, "notify"), "counts/count"), "1");
    m_loseReplies = false;
    m_now += 60;
    const auto again = Call(c, "notify");
    EXPECT_EQ(Text(again, "counts/count"), "1");
    EXPECT_EQ(Text(again, "notifies/notify/object_id"), "1460323737035677700");
    EXPECT_EQ(m_x.Requests().back().Param("since_id"), "");
    // Delivered now: the next poll asks from it and carries nothing.
    m_now += 60;
    EXPECT_EQ(Text(Call(c, "notify"), "counts/count"), "0");
    EXPECT_EQ(m_x.Requests().back().Param("since_id"), "1460323737035677700");
}

TEST_F(XTest, NotifyDeliversEachMentionOnceWithinTheBudget) {
    const Credentials c = SignIn();
    const auto first = Call(c, "notify");
    EXPECT_EQ(Text(first, "counts/count"), "1");
    EXPECT_EQ(Text(first, "notifies/notify/object_id"), "1460323737035677700");
    EXPECT_EQ(Text(first, "notifies/notify/type"), "mention_status");
    int delivered = 0;
    for (int i = 0; i < 120; ++i) { // every 5 seconds for 10 minutes
        m_now += 5;
        delivered += Call(c, "notify").first_element_by_path("counts/count").text().as_int();
    }
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(m_x.Count("/2/users/" + kMe + "/mentions"), 1 + 600 / 60);
    EXPECT_EQ(m_x.Requests().back().Param("since_id"), "1460323737035677700");
}

// X with OAuth 1.0a: the three legs of the sign-in and every call's signature recomputed with
// the secrets X would hold.
const std::string kConsumerKey = "x1-consumer-key";
const std::string kAccess = "x1-access-token-77";
const std::string kAccessSecret = "x1-token-secret-d9e3";
const std::string kCallbackVerifier = "x1-verifier-6a0";
// Request tokens handed out in turn, with their secrets and the PIN X shows for each.
const struct {
    const char* token;
    const char* secret;
    const char* pin;
} kRequestTokens[] = {{"req-A-1", "req-secret-A", "4205311"},
                      {"req-B-2", "req-secret-B", "9931207"}};

// The fields of an "OAuth name="value", ..." header, decoded.
std::map<std::string, std::string> OAuthFields(const std::string& header) {
    std::map<std::string, std::string> fields;
    if (!header.starts_with("OAuth ")) {
        return fields;
    }
    size_t at = 6;
    while (at < header.size()) {
        const size_t eq = header.find("=\"", at);
        const size_t end = eq == std::string::npos ? eq : header.find('"', eq + 2);
        if (end == std::string::npos) {
            break;
        }
        const auto value = PercentDecode(header.substr(eq + 2, end - eq - 2));
        fields[header.substr(at, eq - at)] = value ? *value : "";
        at = header.find_first_not_of(", ", end + 1);
    }
    return fields;
}

class FakeX1 : public ScriptedNetwork {
public:
    FakeX1() : ScriptedNetwork("twitter", [this](const FakeRequest& r) { return Answer(r); }) {}

    std::atomic<int> badSignatures{0};
    std::string appSecret = kAppSecret; // the secret X holds for the app

private:
    // The secret of a token X handed out; empty for none.
    static std::string TokenSecret(const std::string& token) {
        if (token == kAccess) {
            return kAccessSecret;
        }
        for (const auto& t : kRequestTokens) {
            if (token == t.token) {
                return t.secret;
            }
        }
        return {};
    }

    bool SignedWell(const FakeRequest& r, std::map<std::string, std::string>& oauth) {
        const auto header = r.headers.find("authorization");
        oauth = OAuthFields(header == r.headers.end() ? "" : header->second);
        OAuthParams params;
        for (const auto& [name, value] : oauth) {
            if (name != "oauth_signature") {
                params.emplace_back(name, value);
            }
        }
        params.insert(params.end(), r.query.begin(), r.query.end());
        params.insert(params.end(), r.form.begin(), r.form.end());
        const std::string expected =
            OAuth1Signature(OAuth1BaseString(r.method, Url() + r.path, params), appSecret,
                            TokenSecret(oauth["oauth_token"]));
        return oauth["oauth_consumer_key"] == kConsumerKey &&
               oauth["oauth_signature_method"] == "HMAC-SHA1" && oauth["oauth_version"] == "1.0" &&
               oauth["oauth_nonce"].size() >= 16 && oauth["oauth_signature"] == expected;
    }

    FakeReply Answer(const FakeRequest& r) {
        std::map<std::string, std::string> oauth;
        if (!SignedWell(r, oauth)) {
            ++badSignatures;
            return {401,
                    "{\"errors\":[{\"code\":32,\"message\":\"Could not authenticate you.\"}]}"};
        }
        if (r.path == "/oauth/request_token" && r.method == "POST") {
            EXPECT_EQ(oauth["oauth_callback"], callback);
            const auto& t = kRequestTokens[m_issued++ % 2];
            return {200, std::string("oauth_token=") + t.token + "&oauth_token_secret=" + t.secret +
                             "&oauth_callback_confirmed=true"};
        }
        if (r.path == "/oauth/access_token" && r.method == "POST") {
            const std::string& verifier = oauth["oauth_verifier"];
            const bool good = callback == "oob" ? PinOf(oauth["oauth_token"]) == verifier
                                                : verifier == kCallbackVerifier;
            if (!good) {
                return {401, "Invalid request token."};
            }
            return {200, "oauth_token=" + kAccess + "&oauth_token_secret=" + kAccessSecret +
                             "&user_id=" + kMe + "&screen_name=TwitterDev"};
        }
        if (oauth["oauth_token"] != kAccess) {
            return {401, "{\"errors\":[{\"code\":89,\"message\":\"Invalid or expired token.\"}]}"};
        }
        if (r.path == "/2/users/me") {
            return Json("users_me.json");
        }
        if (r.path == "/2/users/" + kMe + "/timelines/reverse_chronological") {
            return Json("home_timeline.json");
        }
        if (r.path == "/2/tweets" && r.method == "POST") {
            return {201, ReadFixture("twitter/post_tweet.json")};
        }
        if (r.path == "/2/media/upload" && r.method == "POST") {
            return {200, "{\"data\":{\"id\":\"1880028106020515999\",\"media_key\":"
                         "\"3_1880028106020515999\",\"expires_after_secs\":86400}}"};
        }
        ADD_FAILURE() << "unexpected " << r.method << " " << r.path;
        return {404, "{}"};
    }

    static std::string PinOf(const std::string& token) {
        for (const auto& t : kRequestTokens) {
            if (token == t.token) {
                return t.pin;
            }
        }
        return {};
    }

    std::atomic<int> m_issued{0};
};

class XOAuth1Test : public RealAdapterTest<XAdapter> {
protected:
    XOAuth1Test() : RealAdapterTest("quillet-x1") {}

    void Start(const std::string& callback) {
        m_x.callback = callback;
        NetworkConfig config = Config(m_x, kConsumerKey, kAppSecret, "/2/");
        config.oauth1 = true;
        config.cacheTtl = 60;
        m_adapter = std::make_unique<XAdapter>(
            config, *m_grants, *m_http, [](const std::string&) { return std::string(); },
            TestClock());
    }

    FakeX1 m_x;
};

TEST_F(XOAuth1Test, SignInByCallbackThenSignedCalls) {
    Start("https://relay.example/intf/twitter/callback");
    const auto url = m_adapter->BeginSignIn("st-1");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, m_x.Url() + "/oauth/authorize?oauth_token=req-A-1");
    const Params back = {{"oauth_token", "req-A-1"}, {"oauth_verifier", kCallbackVerifier}};
    EXPECT_EQ(m_adapter->CallbackState(back), "st-1");
    EXPECT_EQ(m_adapter->CallbackState({{"denied", "req-A-1"}}), "st-1");
    EXPECT_FALSE(m_adapter->CallbackState({{"oauth_token", "req-B-2"}}));
    // The callback belongs to the state it was begun with, and works once.
    EXPECT_FALSE(m_adapter->FinishSignIn(back, "st-other"));
    ASSERT_TRUE(m_adapter->BeginSignIn("st-2"));
    const auto result = m_adapter->FinishSignIn(
        {{"oauth_token", "req-B-2"}, {"oauth_verifier", kCallbackVerifier}}, "st-2");
    ASSERT_TRUE(result);
    EXPECT_FALSE(m_adapter->FinishSignIn(
        {{"oauth_token", "req-B-2"}, {"oauth_verifier", kCallbackVerifier}}, "st-2"));
    EXPECT_EQ(result->accountName, kMe);
    EXPECT_EQ(result->accessToken.size(), 64u);
    EXPECT_EQ(result->accessSecret.size(), 64u);
    const Credentials c{result->accessToken, result->accessSecret};
    EXPECT_TRUE(m_adapter->TokenValid(kMe, c));

    // A query signed with the token, a JSON body left out of the signature; the token lasts.
    m_now += 400LL * 86400;
    const auto home = Call(c, "public_timeline", {{"limit", "7"}});
    EXPECT_EQ(Text(home, "result/status/id"), "1460323737035677698");
    EXPECT_EQ(Text(Call(c, "update_status", {{"status", "Hello world!"}}), "id"),
              "1445880548472328192");
    // A picture upload is signed like every other call, its multipart body left out.
    EXPECT_EQ(
        Text(Call(c, "update_status",
                  {{"status", "Hello world!"}, {"pic", std::string("\xff\xd8\xff\xe0=&", 6)}}),
             "id"),
        "1445880548472328192");
    EXPECT_EQ(m_x.Count("/2/media/upload"), 1);
    EXPECT_EQ(m_x.badSignatures, 0);

    const std::string db = ReadFileBytes(Db()) + ReadFileBytes(Db() + "-wal");
    for (const std::string& secret :
         {kAccess, kAccessSecret, kAppSecret, result->accessToken, result->accessSecret}) {
        EXPECT_EQ(db.find(secret), std::string::npos) << secret;
    }
}

TEST_F(XOAuth1Test, SignInByThePinXShows) {
    Start("oob");
    ASSERT_TRUE(m_adapter->BeginSignIn("st-a"));
    ASSERT_TRUE(m_adapter->BeginSignIn("st-b"));
    EXPECT_FALSE(m_adapter->FinishSignInWithPin("1234567"));
    // Two sign-ins at once: each PIN finishes its own.
    const auto a = m_adapter->FinishSignInWithPin(kRequestTokens[0].pin);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->accountName, kMe);
    EXPECT_FALSE(m_adapter->FinishSignInWithPin(kRequestTokens[0].pin));
    EXPECT_TRUE(m_adapter->FinishSignInWithPin(kRequestTokens[1].pin));
    EXPECT_TRUE(Text(Call({a->accessToken, a->accessSecret}, "public_timeline"), "_error").empty());
    // A request token waits no longer than the relay's sign-in state.
    ASSERT_TRUE(m_adapter->BeginSignIn("st-c"));
    m_now += 601;
    EXPECT_FALSE(m_adapter->FinishSignInWithPin(kRequestTokens[0].pin));
    EXPECT_EQ(m_x.badSignatures, 0);
}

TEST_F(XOAuth1Test, ARefusedSignatureIsNoRevokedToken) {
    Start("https://relay.example/intf/twitter/callback");
    ASSERT_TRUE(m_adapter->BeginSignIn("st"));
    const auto result = m_adapter->FinishSignIn(
        {{"oauth_token", "req-A-1"}, {"oauth_verifier", kCallbackVerifier}}, "st");
    ASSERT_TRUE(result);
    const Credentials c{result->accessToken, result->accessSecret};
    // X holds another secret for the app (rotated in the portal): every signature fails.
    m_x.appSecret = "rotated";
    const auto refused = Call(c, "public_timeline");
    EXPECT_EQ(Text(refused, "_error_code"), "1");
    EXPECT_NE(Text(refused, "_error").find("signature"), std::string::npos);
    EXPECT_EQ(m_x.badSignatures, 1);
    m_x.appSecret = kAppSecret;
    EXPECT_TRUE(Text(Call(c, "public_timeline"), "_error").empty());
    // A token X no longer knows ends the grant.
    m_x.Force("/2/users/" + kMe + "/timelines/reverse_chronological",
              {401, "{\"errors\":[{\"code\":89,\"message\":\"Invalid or expired token.\"}]}"});
    m_now += 61;
    EXPECT_EQ(Text(Call(c, "public_timeline"), "_error_code"), "2");
}

TEST(NetworkTimes, IsoTimesBecomeUtc) {
    EXPECT_EQ(IsoTime("2021-11-15T19:08:05.000Z"), "2021-11-15 19:08:05+0000");
    EXPECT_EQ(IsoTime("2026-07-29T08:00:00+0800"), "2026-07-29 00:00:00+0000");
    EXPECT_EQ(IsoTime("2026-07-29T08:00:00-05:30"), "2026-07-29 13:30:00+0000");
    EXPECT_EQ(IsoTime("yesterday"), "");
}

} // namespace

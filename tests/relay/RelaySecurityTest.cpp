#include "tests/support/RelayTestUtil.h"
#include "tests/support/TestStore.h"

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quillet::test;

TEST(RelaySecurity, NoSecretReachesTheDatabaseOrTheLog) {
    RelayProcess relay(RelayOptions());
    const std::string id = CreateUser(relay);
    const SignedIn sina = SignInAt(relay, "sina");
    const SignedIn twitter = SignInAt(relay, "twitter");
    ASSERT_FALSE(IsError(HttpGet(AddUrl(relay, id, "sina", sina)).body));
    ASSERT_FALSE(IsError(HttpGet(AddUrl(relay, id, "twitter", twitter)).body));
    ASSERT_NE(HttpGet(relay.BaseUrl() + "/user/query?type=xml&ID=" + id).body.find(sina.token),
              std::string::npos);
    HttpGet(relay.BaseUrl() + "/account/query?account_name=" + sina.name +
            "&account_type=sina&access_token=" + sina.token);
    HttpGet(relay.BaseUrl() + "/intf/smart?sns=sina&access_token=" + sina.token +
            "&category=notify");
    const std::string pin = "7654321";
    HttpGet(relay.BaseUrl() + "/intf/twitter/callback?pincode=" + pin);
    relay.Stop();

    const std::string db = StoreBytes(relay.Store());
    const std::string log = relay.ReadLog();
    ASSERT_FALSE(db.empty());
    ASSERT_NE(log.find("/user/query"), std::string::npos) << "the log holds the requests";
    struct Secret {
        const char* what;
        std::string value;
    };
    const Secret secrets[] = {{"relay user ID", id},
                              {"sina token", sina.token},
                              {"twitter token", twitter.token},
                              {"twitter secret", twitter.secret},
                              {"password", "password=demo"},
                              {"PIN", pin}};
    for (const Secret& s : secrets) {
        ASSERT_FALSE(s.value.empty()) << s.what;
        EXPECT_EQ(db.find(s.value), std::string::npos) << s.what << " in the database";
        EXPECT_EQ(log.find(s.value), std::string::npos) << s.what << " in the log";
    }
}

TEST(RelaySecurity, KeyFileIsPrivateAndAccountsSurviveARestart) {
    std::string dir;
    std::string id;
    SignedIn s;
    {
        RelayProcess first(RelayOptions());
        first.KeepData();
        dir = first.DataDir();
        struct stat st {};
        ASSERT_EQ(::stat(first.KeyFilePath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 32);
        id = CreateUser(first);
        s = SignInAt(first, "facebook");
        ASSERT_FALSE(IsError(HttpGet(AddUrl(first, id, "facebook", s)).body));
    }
    RelayProcess second(RelayOptions({"--demo"}, dir));
    const std::string body = HttpGet(second.BaseUrl() + "/user/query?ID=" + id).body;
    EXPECT_NE(body.find(s.token), std::string::npos) << body;
    std::filesystem::remove_all(dir);
}

TEST(RelaySecurity, DatabaseFilesArePrivate) {
    RelayProcess relay(RelayOptions());
    if (relay.OnPostgres()) {
        GTEST_SKIP() << "the PostgreSQL server keeps its own files";
    }
    ASSERT_NE(CreateUser(relay), "");
    for (const std::string& path : {relay.DatabasePath(), relay.DatabasePath() + "-wal"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

// logrotate moves the file away and sends SIGHUP; the relay then writes to a new file.
TEST(RelaySecurity, LogFileIsReopenedOnHangup) {
    const std::string dir =
        std::filesystem::temp_directory_path() / ("relay-log-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/relay.log";
    RelayProcess relay(RelayOptions({"--log-file", path}));
    HttpGet(relay.BaseUrl() + "/user/operate?method=first");
    std::filesystem::rename(path, path + ".1");
    ASSERT_EQ(::kill(relay.Pid(), SIGHUP), 0);
    std::string now;
    for (int i = 0; i < 50 && now.find("method=second") == std::string::npos; ++i) {
        HttpGet(relay.BaseUrl() + "/user/operate?method=second");
        now = ReadFileBytes(path);
    }
    const std::string old = ReadFileBytes(path + ".1");
    EXPECT_NE(old.find("method=first"), std::string::npos) << old;
    EXPECT_NE(now.find("method=second"), std::string::npos) << now;
    EXPECT_EQ(now.find("method=first"), std::string::npos) << now;
    relay.Stop();
    std::filesystem::remove_all(dir);
}

TEST(RelaySecurity, BusyStoreAnswersRetryableError) {
    RelayProcess relay(RelayOptions({"--demo", "--busy-timeout", "50"}));
    ASSERT_FALSE(IsError(HttpGet(relay.BaseUrl() + "/user/operate?method=create").body));
    auto lock = std::make_unique<StoreLock>(relay.Store());
    const std::string busy = HttpGet(relay.BaseUrl() + "/user/operate?method=create").body;
    lock.reset();
    EXPECT_EQ(Field(busy, "_error_code"), "1") << busy;
    EXPECT_FALSE(IsError(HttpGet(relay.BaseUrl() + "/user/operate?method=create").body));
}

// The budget belongs to the account: signing in again for a fresh token does not renew it, and
// made-up tokens are refused before anything is counted for them.
TEST(RelaySecurity, RequestBudgetPerAccount) {
    StartEarlyInAMinute();
    RelayProcess relay(RelayOptions({"--demo", "--rate-limit", "3"}));
    const SignedIn a = SignInAt(relay, "sina");
    const SignedIn again = SignInAt(relay, "sina");
    const SignedIn b = SignInAt(relay, "sina", "alice");
    const auto poll = [&](const std::string& token) {
        return HttpGet(relay.BaseUrl() + "/intf/smart?sns=sina&access_token=" + token +
                       "&category=notify")
            .body;
    };
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Field(poll("made-up-" + std::to_string(i)), "_error_code"), "2");
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(IsError(poll(i % 2 ? a.token : again.token))) << i;
    }
    EXPECT_EQ(Field(poll(a.token), "_error_code"), "3");
    EXPECT_EQ(Field(poll(again.token), "_error_code"), "3") << "the same account";
    EXPECT_FALSE(IsError(poll(b.token))) << "another account has its own budget";
}

TEST(RelaySecurity, NewRelayUsersAreLimitedPerAddress) {
    StartEarlyInAMinute();
    RelayProcess relay(RelayOptions({"--creates-per-minute", "5"}));
    const std::string url = relay.BaseUrl() + "/user/operate?method=create";
    HttpClient client;
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(Field(client.Get(url).body, "ID"), "") << i;
    }
    const std::string refused = client.Get(url).body;
    EXPECT_EQ(Field(refused, "_error_code"), "3") << refused;
    HttpClient other;
    other.SetSourceAddress("127.0.4.1");
    EXPECT_NE(Field(other.Get(url).body, "ID"), "");
}

TEST(RelayHttp, OversizedAndMalformedRequestsAreRefusedAndServingGoesOn) {
    RelayProcess relay(RelayOptions());
    const std::string base = relay.BaseUrl();
    std::string manyParams = "/user/query?ID=x";
    for (int i = 0; i < 80; ++i) {
        manyParams += "&p" + std::to_string(i) + "=1";
    }
    struct Case {
        const char* what;
        std::string path;
        long status;
    };
    const Case cases[] = {
        {"target too long", "/user/query?ID=" + std::string(60000, 'a'), 414},
        {"value too long", "/intf/smart?status=" + std::string(41000, 'a'), 414},
        {"too many parameters", manyParams, 414},
        {"broken escape", "/user/query?ID=%zz", 400},
        {"cut escape", "/user/query?ID=%4", 400},
    };
    for (const Case& c : cases) {
        const HttpResult r = HttpGet(base + c.path);
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    EXPECT_TRUE(IsError(HttpGet(base + "/user/query?ID=%zz").body));
    EXPECT_EQ(HttpGet(base + "/", {"X-Big: " + std::string(70000, 'h')}).status, 431);
    EXPECT_EQ(HttpPost(base + "/user/operate", std::string(70000, 'b')).status, 413);
    // A 4096-character CJK status fits: about 36 KB once percent-encoded.
    std::string cjk;
    for (int i = 0; i < 4096; ++i) {
        cjk += "\xE4\xBD\xA0";
    }
    const SignedIn s = SignInAt(relay, "facebook");
    const HttpResult longStatus =
        HttpGet(base + "/intf/smart?sns=facebook&access_token=" + s.token +
                "&category=update_status&status=" + UrlEncode(cjk));
    EXPECT_EQ(longStatus.status, 200);
    EXPECT_FALSE(IsError(longStatus.body)) << longStatus.body.substr(0, 200);
    EXPECT_FALSE(IsError(HttpGet(base + "/user/operate?method=create").body)) << "still serving";
}

TEST(RelayHttp, KeepAliveReusesTheConnection) {
    RelayProcess relay(RelayOptions());
    HttpClient client;
    EXPECT_EQ(client.Get(relay.BaseUrl() + "/user/operate?method=create").newConnections, 1);
    EXPECT_EQ(client.Get(relay.BaseUrl() + "/user/operate?method=create").newConnections, 0);
}

TEST(RelayHttp, ConcurrentPostsAreAllStored) {
    RelayProcess relay(RelayOptions());
    const SignedIn s = SignInAt(relay, "sina", "eve");
    const std::string post = relay.BaseUrl() + "/intf/smart?sns=sina&access_token=" + s.token +
                             "&category=update_status&status=";
    constexpr int kThreads = 12;
    constexpr int kPosts = 10;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> acknowledged(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HttpClient client;
            for (int i = 0; i < kPosts; ++i) {
                const std::string text =
                    "concurrent-" + std::to_string(t) + "-" + std::to_string(i);
                const HttpResult r = client.Get(post + text);
                if (r.status == 200 && !IsError(r.body)) {
                    acknowledged[static_cast<size_t>(t)].push_back(text);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::string timeline =
        HttpGet(relay.BaseUrl() + "/intf/smart?sns=sina&access_token=" + s.token +
                "&category=timeline&limit=200&ID=" + s.name)
            .body;
    size_t total = 0;
    for (const auto& list : acknowledged) {
        for (const auto& text : list) {
            ++total;
            EXPECT_NE(timeline.find(">" + text + "<"), std::string::npos) << text;
        }
    }
    EXPECT_GT(total, static_cast<size_t>(kThreads * kPosts / 2)) << "most posts acknowledged";
}

// Bytes that are not UTF-8 (or a NUL) in any value the relay stores or looks up are refused at
// the edge with 400, on either store, and the log stays one line per request.
TEST(RelayHttp, QueryValuesThatAreNotUtf8AreRefused) {
    RelayProcess relay(RelayOptions());
    const std::string base = relay.BaseUrl();
    const std::string id = CreateUser(relay);
    const char* bad[] = {"%FF",   "%C0%AF", "%ED%A0%80", "%F4%90%80%80",
                         "a%00b", "%E4%BD", "x%0A%FF"};
    for (const char* b : bad) {
        const std::string v = b;
        const std::string gets[] = {
            "/user/query?ID=" + v,
            "/user/operate?method=add&ID=" + id + "&account_type=sina&account_name=" + v +
                "&access_token=t&expire_in=1",
            "/user/operate?method=delete&ID=" + v + "&account_type=sina&account_name=x",
            "/account/query?account_type=sina&account_name=" + v,
            "/intf/smart?sns=sina&category=user&access_token=t&screen_name=" + v,
        };
        for (const std::string& path : gets) {
            const HttpResult r = HttpGet(base + path);
            EXPECT_EQ(r.status, 400) << path << "\n" << r.body;
            EXPECT_TRUE(IsError(r.body)) << path;
        }
        HttpClient browser;
        const std::string state = FormState(browser.Get(base + "/intf/sina/oauth").body);
        const HttpResult post = browser.Post(
            base + "/intf/sina/oauth", "state=" + state + "&screen_name=" + v + "&password=x");
        EXPECT_EQ(post.status, 400) << v;
        EXPECT_EQ(HttpPost(base + "/user/query", "ID=" + v).status, 400) << v;
    }
    // Good UTF-8 goes on as before.
    EXPECT_EQ(HttpGet(base + "/account/query?account_type=sina&account_name=%E4%BD%A0").status,
              200);
    relay.Stop();
    const std::string log = relay.ReadLog();
    EXPECT_EQ(log.find(" error: "), std::string::npos) << log;
    EXPECT_EQ(log.find('\xFF'), std::string::npos);
}

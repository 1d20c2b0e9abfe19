#include "tests/support/PgCluster.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/TestStore.h"
#include "tests/support/WorkFolder.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace quillet::test;

namespace {

// The value of one sample line ("name{labels} value"), or -1 when the line is missing.
double Sample(const std::string& text, const std::string& series) {
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) {
        return -1;
    }
    return std::stod(text.substr(at + series.size() + 2));
}

// Runs the relay with args until it ends by itself; its exit code and what it wrote.
std::pair<int, std::string> RunToEnd(const std::string& args) {
    const std::string command = std::string(QUILLET_RELAY_BINARY) + " " + args + " 2>&1";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out) {
        return {-1, "cannot start " + command};
    }
    std::string text;
    char buf[256];
    while (const size_t n = std::fread(buf, 1, sizeof buf, out)) {
        text.append(buf, n);
    }
    const int status = ::pclose(out);
    return {WEXITSTATUS(status), text};
}

} // namespace

TEST(RelayOps, HealthFollowsTheStore) {
    RelayProcess relay(RelayOptions({"--demo", "--busy-timeout", "50"}));
    const HttpResult ok = HttpGet(relay.BaseUrl() + "/healthz");
    EXPECT_EQ(ok.status, 200) << ok.body;

    auto lock = std::make_unique<StoreLock>(relay.Store());
    const HttpResult locked = HttpGet(relay.BaseUrl() + "/healthz");
    lock.reset();
    EXPECT_EQ(locked.status, 503) << locked.body;
    EXPECT_EQ(HttpGet(relay.BaseUrl() + "/healthz").status, 200) << "healthy again";

    const std::string metrics = HttpGet(relay.BaseUrl() + "/metrics").body;
    EXPECT_GE(Sample(metrics, "quillet_relay_store_errors_total"), 1) << metrics;
    EXPECT_EQ(Sample(metrics, R"(quillet_relay_requests_total{endpoint="/healthz",status="503"})"),
              1)
        << metrics;
}

TEST(RelayOps, MetricsCountRequestsWithBoundedLabels) {
    RelayProcess relay(RelayOptions());
    const SignedIn sina = SignInAt(relay, "sina");
    const std::string poll =
        relay.BaseUrl() + "/intf/smart?sns=sina&category=notify&access_token=" + sina.token;
    HttpClient keep; // one connection stays open while the metrics are read
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(keep.Get(poll).status, 200);
    }
    // Paths a client makes up, secrets in the query: none of it may become a label.
    const std::string id = CreateUser(relay);
    for (const std::string& path :
         {"/no/such/" + id, "/" + sina.token, "/intf/x" + id + "/oauth"}) {
        EXPECT_EQ(HttpGet(relay.BaseUrl() + path + "?ID=" + id).status, 404) << path;
    }
    const HttpResult res = keep.Get(relay.BaseUrl() + "/metrics?ID=" + id);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.Header("content-type").find("text/plain"), std::string::npos);
    const std::string& text = res.body;
    EXPECT_EQ(text.find(id), std::string::npos) << "a user ID in the metrics";
    EXPECT_EQ(text.find(sina.token), std::string::npos) << "a token in the metrics";
    EXPECT_EQ(Sample(text, R"(quillet_relay_requests_total{endpoint="/intf/smart",status="200"})"),
              3)
        << text;
    EXPECT_EQ(Sample(text, R"(quillet_relay_requests_total{endpoint="other",status="404"})"), 3)
        << text;
    EXPECT_EQ(
        Sample(text, R"(quillet_relay_request_duration_seconds_count{endpoint="/intf/smart"})"), 3);
    EXPECT_EQ(
        Sample(
            text,
            R"(quillet_relay_request_duration_seconds_bucket{endpoint="/intf/smart",le="+Inf"})"),
        3);
    EXPECT_GE(Sample(text, "quillet_relay_open_connections"), 1);
    EXPECT_EQ(Sample(text, "quillet_relay_store_errors_total"), 0);

    // Every sample line has the exposition format's shape, and buckets never decrease.
    const std::regex line(R"([a-z_]+(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? [0-9.e+-]+)");
    std::istringstream lines(text);
    double lastBucket = 0;
    std::string lastSeries;
    for (std::string l; std::getline(lines, l);) {
        if (l.starts_with("# HELP ") || l.starts_with("# TYPE ")) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        if (l.find("_bucket{") == std::string::npos) {
            continue;
        }
        const std::string series = l.substr(0, l.find(",le="));
        const double value = std::stod(l.substr(l.rfind(' ') + 1));
        if (series == lastSeries) {
            EXPECT_GE(value, lastBucket) << l;
        }
        lastSeries = series;
        lastBucket = value;
    }
}

// The config file sets options as the flags do, and a flag on the command line wins.
TEST(RelayOps, ConfigFileWithJsonLogs) {
    StartEarlyInAMinute();
    const WorkFolder folder;
    const std::string config = (folder.Path() / "relay.conf").string();
    std::ofstream(config) << "# the relay\n\n  log-format = json \nrate-limit=1\ndemo = yes\n";
    RelayProcess relay(RelayOptions({"--config", config, "--rate-limit", "2"}));
    const SignedIn sina = SignInAt(relay, "sina");
    const std::string poll =
        relay.BaseUrl() + "/intf/smart?sns=sina&category=notify&access_token=" + sina.token;
    EXPECT_FALSE(IsError(HttpGet(poll).body));
    EXPECT_FALSE(IsError(HttpGet(poll).body)) << "the command line's budget, not the file's";
    EXPECT_EQ(Field(HttpGet(poll).body, "_error_code"), "3");
    const std::string id = CreateUser(relay);
    // A public value with a quote, a backslash and a control character in it.
    HttpGet(relay.BaseUrl() + "/user/query?type=a%22b%5Cc%01d&ID=" + id);
    relay.Stop();

    const std::string log = relay.ReadLog();
    EXPECT_EQ(log.find(sina.token), std::string::npos) << log;
    EXPECT_EQ(log.find(id), std::string::npos) << log;
    EXPECT_EQ(log.find("password=demo"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("path":"/user/query","query":"type=a\"b\\c_d&ID=*","status":200,)"),
              std::string::npos)
        << log;
    // One object a line: a quote inside a string is always escaped, so the unescaped quotes
    // pair up, and no line is left open.
    const std::regex object(
        R"(\{"time":"[0-9T:Z-]+",("[a-z]+":("([^"\\]|\\["\\u0-9a-f])*"|[0-9.]+),?)+\})");
    std::istringstream lines(log);
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) {
        EXPECT_TRUE(std::regex_match(l, object)) << l;
    }
    EXPECT_GT(count, 5);
}

TEST(RelayOps, ConfigFileRefusesUnknownKeys) {
    const WorkFolder folder;
    const std::string config = (folder.Path() / "bad.conf").string();
    std::ofstream(config) << "threads = 2\ncolour = blue\n";
    const auto [code, text] = RunToEnd("--config " + config + " --listen 127.0.0.1:0");
    EXPECT_EQ(code, 2) << text;
    EXPECT_NE(text.find("bad.conf:2: unknown key: colour"), std::string::npos) << text;
}

// The store named in a config file goes through the same parsing as --store: both PostgreSQL
// schemes are taken (here a server that is not there stops the relay with the reason), anything
// else is refused.
TEST(RelayOps, ConfigFileNamesTheStore) {
    const WorkFolder folder;
    const std::string config = (folder.Path() / "store.conf").string();
    struct Case {
        std::string store;
        int code;
        const char* says;
    };
    const std::string nowhere = "quillet@/relay?host=" + (folder.Path() / "none").string();
    for (const Case& c : {Case{"postgresql://" + nowhere, 1, "postgresql: cannot connect"},
                          Case{"postgres://" + nowhere, 1, "postgresql: cannot connect"},
                          Case{"mysql://db/relay", 2, "--store wants sqlite:PATH or postgresql://"},
                          Case{"sqlite:", 2, "--store wants sqlite:PATH or postgresql://"}}) {
        std::ofstream(config) << "store = " << c.store
                              << "\nkey-file = " << (folder.Path() / "relay.key").string() << "\n";
        const auto [code, text] = RunToEnd("--config " + config + " --listen 127.0.0.1:0");
        EXPECT_EQ(code, c.code) << c.store << ": " << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.store << ": " << text;
    }
}

// SIGTERM while a request waits for the store: no new connection is taken, the request is
// answered, and the relay exits 0.
TEST(RelayOps, SigtermFinishesTheRequestInFlight) {
    RelayProcess relay(RelayOptions({"--demo", "--busy-timeout", "5000"}));
    ASSERT_FALSE(IsError(HttpGet(relay.BaseUrl() + "/user/operate?method=create").body));
    auto lock = std::make_unique<StoreLock>(relay.Store());
    auto inFlight = std::async(std::launch::async, [&] {
        return HttpGet(relay.BaseUrl() + "/user/operate?method=create");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(relay.Pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const HttpResult late = HttpGet(relay.BaseUrl() + "/healthz");
    lock.reset();
    const HttpResult answered = inFlight.get();
    EXPECT_EQ(late.status, 0) << "a connection accepted after SIGTERM";
    EXPECT_EQ(answered.status, 200);
    EXPECT_FALSE(IsError(answered.body)) << answered.body;
    // The one SIGTERM is enough: a second one could land in the relay's last steps.
    EXPECT_EQ(relay.WaitForExit(10000), 0);
}

// A request that outlasts the drain time does not hold the relay up.
TEST(RelayOps, SigtermWaitsNoLongerThanTheBound) {
    RelayProcess relay(
        RelayOptions({"--demo", "--busy-timeout", "20000", "--shutdown-timeout", "1"}));
    ASSERT_FALSE(IsError(HttpGet(relay.BaseUrl() + "/user/operate?method=create").body));
    auto lock = std::make_unique<StoreLock>(relay.Store());
    auto inFlight = std::async(std::launch::async, [&] {
        return HttpGet(relay.BaseUrl() + "/user/operate?method=create");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    const int code = relay.Stop(); // killed after about five seconds
    const auto took = std::chrono::steady_clock::now() - started;
    lock.reset();
    inFlight.get();
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, std::chrono::seconds(4));
}

// The database server stopped under a running relay: calls answer "try again" (code 1) and the
// health check 503, nothing crashes, and once the server is back the next call works on fresh
// connections.
TEST(RelayOps, StoreServerDownGivesRetryableErrorsUntilItIsBack) {
    if (!TestsUsePostgres()) {
        GTEST_SKIP() << "only a database server can go away under the relay";
    }
    RelayProcess relay(RelayOptions({"--demo", "--busy-timeout", "200"}));
    const SignedIn sina = SignInAt(relay, "sina");
    const std::string smart =
        relay.BaseUrl() + "/intf/smart?sns=sina&access_token=" + sina.token + "&category=";
    ASSERT_EQ(Field(HttpGet(smart + "timeline").body, "_error_code"), "");
    ASSERT_EQ(HttpGet(relay.BaseUrl() + "/healthz").status, 200);

    PgCluster& cluster = SharedPgCluster();
    cluster.Stop();
    for (const char* category : {"timeline", "notify", "update_status&status=down"}) {
        const HttpResult down = HttpGet(smart + category);
        EXPECT_EQ(down.status, 200) << category;
        EXPECT_EQ(Field(down.body, "_error_code"), "1") << category << ": " << down.body;
    }
    EXPECT_EQ(HttpGet(relay.BaseUrl() + "/healthz").status, 503);
    cluster.Start();

    EXPECT_EQ(HttpGet(relay.BaseUrl() + "/healthz").status, 200);
    const HttpResult back = HttpGet(smart + "update_status&status=back");
    EXPECT_FALSE(IsError(back.body)) << back.body;
    EXPECT_NE(HttpGet(smart + "timeline").body.find("back"), std::string::npos);
    const std::string metrics = HttpGet(relay.BaseUrl() + "/metrics").body;
    EXPECT_GE(Sample(metrics, "quillet_relay_store_errors_total"), 4) << metrics;
    EXPECT_EQ(relay.Stop(), 0) << relay.ReadLog();
}

// libpq quotes the part of a store URL it cannot read, which can be the password: no message
// the relay writes carries it, nor a password read from --store-password-file.
TEST(RelayOps, StorePasswordsNeverShowInMessages) {
    const WorkFolder folder;
    const std::string key = (folder.Path() / "relay.key").string();
    const std::string passwordFile = (folder.Path() / "store-password").string();
    std::ofstream(passwordFile) << "S3crFromFile%zz\n";
    ::chmod(passwordFile.c_str(), 0600);
    const std::string runs[] = {
        "--store 'postgresql://quillet:S3cr%zzPW@127.0.0.1:1/db'",
        "--store 'postgresql://quillet:S3crPW@127.0.0.1:1/db?sslmode=nonsense'",
        "--store 'postgresql://quillet@127.0.0.1:1/db?sslmode=x' --store-password-file " +
            passwordFile,
    };
    for (const std::string& run : runs) {
        const auto [code, out] = RunToEnd("--listen 127.0.0.1:0 --key-file " + key + " " + run);
        EXPECT_EQ(code, 1) << run << "\n" << out;
        EXPECT_NE(out.find("cannot connect"), std::string::npos) << out;
        EXPECT_EQ(out.find("S3cr"), std::string::npos) << out;
    }
    const auto [code, out] =
        RunToEnd("--store postgresql://q@127.0.0.1:1/db --store-password-file /nonexistent/x");
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("cannot read the store password file"), std::string::npos) << out;
}

// A config file or key file others can read is named in a warning at start, in the log's own
// format; a private one is not.
TEST(RelayOps, SecretFilesReadableByOthersAreWarnedAbout) {
    const WorkFolder folder;
    const std::string config = (folder.Path() / "relay.conf").string();
    std::ofstream(config) << "demo = yes\nlog-format = json\n";
    std::string dir;
    std::string key;
    {
        RelayProcess first(RelayOptions({}));
        first.KeepData();
        dir = first.DataDir();
        key = first.KeyFilePath();
    }
    ::chmod(config.c_str(), 0644);
    ::chmod(key.c_str(), 0640);
    {
        RelayProcess shared(RelayOptions({"--config", config}, dir));
        shared.Stop();
        const std::string log = shared.ReadLog();
        EXPECT_NE(log.find("\"message\":\"warning: the config file " + config +
                           " can be read by others (mode 644)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("warning: the key file " + key + " can be read by others (mode 640)"),
                  std::string::npos)
            << log;
    }
    ::chmod(config.c_str(), 0600);
    ::chmod(key.c_str(), 0600);
    RelayProcess kept(RelayOptions({"--config", config, "--log-file", dir + "/second.log"}, dir));
    kept.Stop();
    EXPECT_EQ(ReadFileBytes(dir + "/second.log").find("warning"), std::string::npos);
    std::filesystem::remove_all(dir);
}

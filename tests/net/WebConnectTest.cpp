/*
 * Tests the request layer against ScriptedServer, a local HTTP server that answers with pushed
 * replies and records the requests, targets and bodies it saw. RequestChecked parses the reply. It
 * retries error codes 0 and 1, maps code 2 to EAccountExpiredError and code 3 to ERateLimitError,
 * returns other replies, and throws EConnectError when nothing readable arrives; RequestTree
 * returns null for that last case. Transport tests check scheme limits, credential splitting, size
 * caps, deadlines and nested requests run by a QCoreApplication message pump. DownloadPictureTest
 * runs in a temporary working folder and checks that pictures are cached, rejected or replaced by
 * the fallback image.
 */
#include "core/Global.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "net/web_connect.h"
#include "platform/Graphic.h"
#include "platform/MessagePump.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WorkFolder.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QTimer>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillet;
using quillet::test::ScriptedReply;
using quillet::test::ScriptedServer;
using quillet::test::WorkFolder;

namespace {

// The code is inserted as raw text, so callers can also pass negative or non-numeric codes.
std::string ErrorReply(const std::string& code) {
    return "<reply><_error type=\"str\">failed</_error><_error_code type=\"int\">" + code +
           "</_error_code></reply>";
}

const std::string OkReply = "<reply><ok type=\"str\">yes</ok></reply>";

// A real 4 by 4 PNG, encoded in memory, for downloads that must decode.
std::string PngBytes() {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Codes 1 and 0 each cause another request, and the third reply succeeds, so exactly three
// requests are made.
TEST(RequestChecked, RetriesCodesZeroAndOneThenReturnsTheReply) {
    ScriptedServer server;
    server.Push({200, ErrorReply("1")});
    server.Push({200, ErrorReply("0")});
    server.Push({200, OkReply});
    auto tree = RequestChecked(server.Url("/intf/smart?a=1"));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->GetByKey("ok")->AsText(), "yes");
    EXPECT_EQ(server.RequestCount(), 3);
}

// The one pushed reply answers all four requests, meaning the first try plus three retries. The
// EConnectError that follows carries the requested URL.
TEST(RequestChecked, GivesUpAfterThreeRetries) {
    ScriptedServer server;
    server.Push({200, ErrorReply("1")});
    const std::string url = server.Url("/busy");
    try {
        RequestChecked(url);
        FAIL() << "no error raised";
    } catch (const EConnectError& e) {
        EXPECT_EQ(e.URL, url);
    }
    EXPECT_EQ(server.RequestCount(), 4);
}

TEST(RequestChecked, MapsErrorCodes) {
    ScriptedServer expired;
    expired.Push({200, ErrorReply("2")});
    EXPECT_THROW(RequestChecked(expired.Url()), EAccountExpiredError);

    ScriptedServer limited;
    limited.Push({200, ErrorReply("3")});
    EXPECT_THROW(RequestChecked(limited.Url()), ERateLimitError);
}

// A limit's reply may say how long it lasts; the error carries it, and nothing for a bad value.
TEST(RequestChecked, ARateLimitCarriesTheWaitItsReplyNames) {
    // Only a non-negative integer in _retry_after is taken. A missing, textual or negative value
    // leaves RetryAfter at 0.
    const struct {
        std::string extra;
        std::int64_t wait;
    } cases[] = {
        {"<_retry_after type=\"int\">120</_retry_after>", 120},
        {"", 0},
        {"<_retry_after type=\"str\">soon</_retry_after>", 0},
        {"<_retry_after type=\"int\">-5</_retry_after>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        ScriptedServer limited;
        std::string reply = ErrorReply("3");
        // The extra field goes just before the closing reply tag.
        reply.insert(reply.size() - std::string("</reply>").size(), c.extra);
        limited.Push({200, reply});
        try {
            RequestChecked(limited.Url());
            ADD_FAILURE() << "no rate limit";
        } catch (const ERateLimitError& e) {
            EXPECT_EQ(e.RetryAfter, c.wait);
        }
    }
}

// None of these replies is retried or raised: each is returned after a single request.
TEST(RequestChecked, ReturnsOtherRepliesAsTheyAre) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"repeated status", ErrorReply("4")},
        {"negative code", ErrorReply("-1")},
        {"code without error", "<r><_error_code type=\"int\">2</_error_code></r>"},
        {"error without code", "<r><_error type=\"str\">None</_error></r>"},
        {"non-numeric code", "<r><_error type=\"str\">x</_error><_error_code type=\"str\">two"
                             "</_error_code></r>"},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.Push({200, c.body});
        std::unique_ptr<TNodeDict> tree;
        EXPECT_NO_THROW(tree = RequestChecked(server.Url())) << c.name;
        EXPECT_NE(tree, nullptr) << c.name;
        EXPECT_EQ(server.RequestCount(), 1) << c.name;
    }
}

// A 404 status does not stop its body from being parsed.
TEST(RequestChecked, ReadsTheBodyWhateverTheStatus) {
    ScriptedServer server;
    server.Push({404, OkReply});
    auto tree = RequestChecked(server.Url("/missing"));
    EXPECT_EQ(tree->GetByKey("ok")->AsText(), "yes");
}

// RequestChecked throws for each of these replies, while RequestTree returns null for the same
// ones.
TEST(RequestChecked, NoReadableReplyIsAConnectError) {
    const struct {
        const char* name;
        ScriptedReply reply;
    } cases[] = {
        {"empty", {200, ""}},
        {"not xml", {200, "Service Unavailable", "text/plain"}},
        {"binary", {500, std::string("\0\x01\xff\xfe", 4), "application/octet-stream"}},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.Push(c.reply);
        EXPECT_THROW(RequestChecked(server.Url()), EConnectError) << c.name;
        EXPECT_EQ(RequestTree(server.Url()), nullptr) << c.name;
    }
}

// XML cut off mid-tag still yields the fields that were complete before the cut.
TEST(RequestChecked, CutShortReplyGivesThePartialTree) {
    ScriptedServer server;
    server.Push({200, "<reply><a type=\"str\">1</a><b type=\"list\"><i type=\"int\">5</i><i ty"});
    auto tree = RequestChecked(server.Url());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->GetByKey("a")->AsText(), "1");
}

TEST(RequestChecked, UnreachableAndSilentServersEndInConnectError) {
    int port;
    {
        ScriptedServer gone;
        port = std::stoi(gone.Url().substr(17));
    }
    EXPECT_THROW(RequestChecked("http://127.0.0.1:" + std::to_string(port) + "/"), EConnectError);

    const TRequestTimeouts saved = RequestTimeouts();
    // Short timeouts let the hanging reply fail quickly; the saved values are restored afterwards.
    SetRequestTimeouts({2000, 1});
    ScriptedServer silent;
    silent.Push({200, OkReply, "text/xml", 0, /*hang=*/true});
    EXPECT_THROW(RequestChecked(silent.Url()), EConnectError);
    SetRequestTimeouts(saved);
}

// A port on 127.0.0.1 that takes connections and never answers: tells whether anything
// connected, whatever protocol it spoke.
class SilentPort {
public:
    // Binds loopback with port 0, so the kernel picks a free port, which getsockname then reads
    // back. The socket is non-blocking, so accept returns at once when nobody has connected.
    SilentPort() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), size);
        listen(m_fd, 16);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~SilentPort() { close(m_fd); }
    std::string Address(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(m_port) + "/share/x";
    }
    // Takes every connection made so far; whether there was any.
    bool Connected() {
        // Accepts and closes each queued connection until accept fails, which on this non-blocking
        // socket means the queue is empty.
        bool any = false;
        for (int fd; (fd = accept(m_fd, nullptr, nullptr)) >= 0; any = true)
            close(fd);
        return any;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Picture addresses come from other people's statuses: nothing but the web is ever read.
TEST(Transport, FetchesOnlyHttpAndHttpsAlsoThroughRedirects) {
    WorkFolder work("quillet-scheme");
    const std::string secret = (work.Path() / "secret.txt").string();
    std::ofstream(secret) << "local secret";
    const TRequestTimeouts saved = RequestTimeouts();
    SetRequestTimeouts({1000, 1}); // an old client stalls on a silent port; this one never goes

    // A file URL is refused in either letter case, so the local file is never read.
    EXPECT_EQ(RequestText("file://" + secret), "");
    EXPECT_EQ(RequestText("FILE://" + secret), "");
    SilentPort port;
    // None of these schemes may even open a connection to the listening port.
    for (const char* scheme : {"gopher", "smb", "ftp", "dict"}) {
        EXPECT_EQ(RequestText(port.Address(scheme)), "") << scheme;
        EXPECT_FALSE(port.Connected()) << scheme << " was fetched";
    }

    ScriptedServer target;
    target.Push({200, "followed"});
    const struct {
        std::string location;
        std::string expected;
    } redirects[] = {
        {"file://" + secret, ""},
        {port.Address("ftp"), ""},
        {port.Address("gopher"), ""},
        {target.Url("/there"), "followed"}, // web redirects are still followed
    };
    for (const auto& r : redirects) {
        ScriptedServer server;
        // Each server answers with a 302 whose Location header is the redirect target.
        server.Push({302, "moved", "text/plain", 0, false, r.location});
        EXPECT_EQ(RequestText(server.Url("/here")), r.expected) << r.location;
        EXPECT_FALSE(port.Connected()) << r.location << " was fetched";
    }
    // Only the web redirect reached the target server.
    EXPECT_EQ(target.RequestCount(), 1);
    SetRequestTimeouts(saved);
}

// A handler run during a wait may make its own request; what that request raises reaches the
// caller of the outer one with its own type, not as a connection failure of the outer URL.
TEST(Transport, ANestedRequestsErrorReachesTheCallerWithItsOwnType) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // The QTimer and the message pump need a Qt application object in this thread.
    QCoreApplication app(argc, argv);
    const struct {
        const char* code;
        std::function<void(const std::string&)> expect;
    } cases[] = {
        {"2",
         [](const std::string& url) { EXPECT_THROW(RequestChecked(url), EAccountExpiredError); }},
        {"3", [](const std::string& url) { EXPECT_THROW(RequestChecked(url), ERateLimitError); }},
        {"2", [](const std::string& url) { EXPECT_THROW(RequestTree(url), EAccountExpiredError); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case uses a new pump, installed while it runs and removed before the pump is
        // destroyed.
        auto pump = std::make_unique<TQtMessagePump>();
        SetMessagePump(pump.get());
        ScriptedServer slow;
        slow.Push({200, OkReply, "text/xml", 3000});
        ScriptedServer nested;
        nested.Push({200, ErrorReply(c.code)});
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout,
                         [&] { RequestChecked(nested.Url("/intf/smart?category=notify")); });
        // The timer fires while the outer request waits for its slow reply, and its handler makes
        // the nested request that raises.
        timer.start(20);
        const auto started = std::chrono::steady_clock::now();
        c.expect(slow.Url("/intf/smart?category=public_timeline"));
        // The outer transfer, no longer wanted, is stopped rather than waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
        EXPECT_EQ(nested.RequestCount(), 1);
        SetMessagePump(nullptr);
        pump.reset();
    }
}

TEST(ConnectError, TheMessageShowsTheAddressWithoutItsSecrets) {
    ScriptedServer server;
    server.Push({200, ""});
    const std::string base = server.Url("/user/operate");
    try {
        // Values of ID, access_token and access_secret must show as "…", while the other
        // parameters stay readable.
        RequestChecked(base + "?method=add&ID=0a1b2c3d&account_type=sina&account_name=bob"
                              "&access_token=tok%2Ben&access_secret=s3cr3t&expire_in=60");
        FAIL() << "no error raised";
    } catch (const EConnectError& e) {
        const std::string shown = base + "?method=add&ID=…&account_type=sina&account_name=bob"
                                         "&access_token=…&access_secret=…&expire_in=60";
        EXPECT_EQ(e.URL, shown);
        // what() places the shown address between two fixed text lines, separated by "\r\n".
        EXPECT_EQ(std::string(e.what()),
                  "网络连接失败，无法连接到网址：\r\n" + shown + "\r\n请检查网络连接！");
    }
}

TEST(Transport, OverLongRepliesAreDroppedWhole) {
    ScriptedServer server;
    // One byte over MaxReplyBytes drops the whole reply instead of cutting it short.
    server.Push({200, std::string(MaxReplyBytes + 1, 'x')});
    EXPECT_EQ(RequestText(server.Url()), "");
}

TEST(Transport, PostSendsTheBodyToTheUrlAsGiven) {
    ScriptedServer server;
    server.Push({200, "thanks"});
    std::string stream = "before:";
    // HttpPost appends the reply to the given string, keeping what was already in it.
    HttpPost(server.Url("/post/here?keep=1"), "a=1&b=2", stream);
    EXPECT_EQ(stream, "before:thanks");
    EXPECT_EQ(server.Targets().at(0), "/post/here?keep=1");
}

TEST(Transport, TheUiKeepsRunningDuringARequest) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    TQtMessagePump pump;
    SetMessagePump(&pump);

    ScriptedServer slow;
    // The delayed reply keeps the outer request waiting while the timer keeps firing.
    slow.Push({200, OkReply, "text/xml", 600});
    ScriptedServer quick;
    quick.Push({200, "<r><nested type=\"str\">done</nested></r>"});

    std::vector<std::string> events;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Only the first tick makes a nested request, so later ticks just count that events were
        // still being handled.
        if (++ticks == 1) {
            auto nested = RequestTree(quick.Url());
            events.push_back(nested ? nested->GetByKey("nested")->AsText() : "nested failed");
        }
    });
    timer.start();
    auto outer = RequestTree(slow.Url());
    events.push_back(outer ? "outer" : "outer failed");
    timer.stop();
    SetMessagePump(nullptr);

    // The nested request finishes first, inside the outer wait. At least three ticks show the
    // timer kept firing during the request.
    EXPECT_EQ(events, (std::vector<std::string>{"done", "outer"}));
    EXPECT_GE(ticks, 3);
}

// Runs each download test inside a temporary folder with the working directory moved into run. The
// relative CachePath "../Cache" then stays inside the root, next to Res/Images.
class DownloadPictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("quillet-dl-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "run");
        fs::create_directories(m_root / "Res/Images");
        QImage broken(1, 1, QImage::Format_RGB32);
        broken.fill(Qt::gray);
        // A gray 1 by 1 JPEG at Res/Images/broken_img.jpg, the fallback the corrupt-picture test
        // expects back.
        broken.save(QString::fromStdString((m_root / "Res/Images/broken_img.jpg").string()),
                    "JPEG");
        m_savedCwd = fs::current_path();
        fs::current_path(m_root / "run");
        CachePath = "../Cache";
        Cache().SetUserID("u");
        Cache().SetAccountType(atSina);
        // The shared Cache() object outlives each test, so a counter gives every test an account
        // name that Cache() has not had before.
        Cache().SetAccountName("a" + std::to_string(m_counter++));
    }
    void TearDown() override {
        fs::current_path(m_savedCwd);
        fs::remove_all(m_root);
    }
    size_t CachedFiles() const {
        size_t n = 0;
        for (auto& entry : fs::directory_iterator(Cache().PicturesDir()))
            n += entry.is_regular_file();
        return n;
    }

    fs::path m_root;
    fs::path m_savedCwd;
    static inline int m_counter = 0;
};

TEST_F(DownloadPictureTest, SecondDownloadComesFromTheCache) {
    ScriptedServer server;
    server.Push({200, PngBytes(), "image/png"});
    const std::string url = server.Url("/pictures/a.png?size=large");
    // The first download fetches the picture and stores it under FileNameFromURL of the URL; the
    // second is served from that file.
    auto first = DownloadPicture(url);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Format(), TGraphicFormat::gfPNG);
    auto second = DownloadPicture(url);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Bytes(), first->Bytes());
    EXPECT_EQ(server.RequestCount(), 1);
    EXPECT_TRUE(fs::exists(Cache().PicturesDir() + "/" + FileNameFromURL(url)));
}

TEST_F(DownloadPictureTest, TextIsNoPictureAndIsNotStored) {
    ScriptedServer server;
    server.Push({200, "<html>not a picture</html>", "text/html"});
    // A text reply is no picture: nothing is returned and nothing is stored.
    EXPECT_EQ(DownloadPicture(server.Url("/p")), nullptr);
    EXPECT_EQ(CachedFiles(), 0u);
}

TEST_F(DownloadPictureTest, CorruptPictureShowsTheFallbackAndIsNotStored) {
    ScriptedServer server;
    // A valid PNG signature followed by garbage cannot decode. The caller gets the JPEG fallback,
    // and the cache stays empty.
    server.Push({200, "\x89PNG\r\n\x1a\n but then garbage", "image/png"});
    auto picture = DownloadPicture(server.Url("/p.png"));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->Format(), TGraphicFormat::gfJPEG);
    EXPECT_EQ(CachedFiles(), 0u);
}

TEST_F(DownloadPictureTest, OverLongKeysBecomeAStableHash) {
    const std::string url = "http://127.0.0.1/" + std::string(400, 'p') + ".png";
    // A long URL becomes a name that fits, stays the same on every call, and differs from the name
    // of another URL. A short URL keeps its plain file name.
    const std::string key = CacheFileName(url);
    EXPECT_LE(key.size(), 255u);
    EXPECT_EQ(key, CacheFileName(url));
    EXPECT_NE(key, CacheFileName(url + "?2"));
    EXPECT_EQ(CacheFileName("http://h/a.png"), FileNameFromURL("http://h/a.png"));

    ScriptedServer server;
    server.Push({200, PngBytes(), "image/png"});
    const std::string longUrl = server.Url("/" + std::string(300, 'q') + ".png");
    ASSERT_NE(DownloadPicture(longUrl), nullptr);
    ASSERT_NE(DownloadPicture(longUrl), nullptr);
    // The long URL is still cached under its hashed name, so the second download needs no request.
    EXPECT_EQ(server.RequestCount(), 1);
}

} // namespace

namespace {

TEST(Transport, CredentialsTravelInAFormBodyNeverInTheAddress) {
    // Addresses whose query holds ID, access_token, an access secret in any case, or pincode go to
    // the bare path, with the query moved to the body and the fragment dropped. Addresses with
    // none of those parameters go unchanged with an empty body.
    const struct {
        std::string url, sentTo, body;
    } cases[] = {
        {"http://h/user/query?type=xml&ID=u1", "http://h/user/query", "type=xml&ID=u1"},
        {"http://h/intf/smart?sns=sina&access_token=t&category=x", "http://h/intf/smart",
         "sns=sina&access_token=t&category=x"},
        {"http://h/a?Access_Secret=s#frag", "http://h/a", "Access_Secret=s"},
        {"http://h/intf/twitter/callback?pincode=1234567", "http://h/intf/twitter/callback",
         "pincode=1234567"},
        // Nothing secret: the address goes as it is.
        {"http://h/user/operate?method=create", "http://h/user/operate?method=create", ""},
        {"http://h/p.png?size=large&IDX=1", "http://h/p.png?size=large&IDX=1", ""},
        {"http://h/plain", "http://h/plain", ""},
    };
    for (const auto& c : cases) {
        const TFormRequest request = SplitCredentials(c.url);
        EXPECT_EQ(request.URL, c.sentTo) << c.url;
        EXPECT_EQ(request.Body, c.body) << c.url;
    }

    // What a server (and every proxy's access log on the way) sees in the request line.
    ScriptedServer server;
    // The one pushed reply answers all three requests below.
    server.Push({200, OkReply});
    RequestText(server.Url("/user/query?type=xml&ID=feedbeef"));
    RequestTree(server.Url("/intf/smart?sns=sina&access_token=tok3n&access_secret=s3cret"));
    RequestText(server.Url("/user/operate?method=create"));
    const std::vector<std::string> targets = server.Targets();
    EXPECT_EQ(targets, (std::vector<std::string>{"/user/query", "/intf/smart",
                                                 "/user/operate?method=create"}));
    EXPECT_EQ(server.Bodies(),
              (std::vector<std::string>{"type=xml&ID=feedbeef",
                                        "sns=sina&access_token=tok3n&access_secret=s3cret", ""}));
}

// A server sending a byte now and then never stalls; the whole request still ends in time.
TEST(Transport, EveryRequestHasATotalDeadline) {
    const TRequestTimeouts saved = RequestTimeouts();
    // Deadlines are shortened for this test and restored before the assertion.
    SetRequestTimeouts({2000, 30, 400});
    ScriptedServer server;
    ScriptedReply trickle{200, std::string(OkReply) + std::string(200, ' ')};
    // 50 ms between bytes of a body over 200 bytes long, so the whole body would arrive far later
    // than the deadline allows.
    trickle.trickleMs = 50; // the whole reply would take ten seconds
    server.Push(trickle);
    const std::string text = RequestText(server.Url("/slow"));
    SetRequestTimeouts(saved);
    // The deadline cut the transfer, so less text arrived than was sent.
    EXPECT_LT(text.size(), trickle.body.size());
}

} // namespace

TEST_F(DownloadPictureTest, APictureDownloadIsBoundedInBytes) {
    ScriptedServer server;
    // A valid picture followed by more than a picture may weigh.
    server.Push({200, PngBytes() + std::string(MaxPictureBytes, '\0'), "image/png"});
    const std::unique_ptr<TGraphic> picture = DownloadPicture(server.Url("/huge.png"));
    EXPECT_EQ(picture, nullptr);
    EXPECT_EQ(CachedFiles(), 0u);
    ScriptedServer small;
    small.Push({200, PngBytes(), "image/png"});
    // A picture within the limit is returned and stored as the only cached file.
    EXPECT_NE(DownloadPicture(small.Url("/small.png")), nullptr);
    EXPECT_EQ(CachedFiles(), 1u);
}

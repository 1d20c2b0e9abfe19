// The HTTP layer on its own, with a handler of the test's: what it answers when the handler
// fails knows nothing of the relay's reply dialect.
#include "relay/http/HttpServer.h"

#include "tests/support/LoopbackConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quillet::relay;
using namespace quillet::test;

namespace {

class Wire : public LoopbackConnection {
public:
    using LoopbackConnection::LoopbackConnection;

    // Sends a request and reads until the server closes the connection.
    std::string Exchange(const std::string& request) {
        EXPECT_EQ(::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL),
                  ssize_t(request.size()));
        std::string reply;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, size_t(n));
        }
        return reply;
    }
};

TEST(HttpServer, AFailingHandlerGetsAPlainTextServerError) {
    HttpServer server(
        "127.0.0.1", 0,
        [](const HttpRequest& request) -> HttpResponse {
            if (request.path == "/fails") {
                throw std::runtime_error("the handler broke");
            }
            HttpResponse res;
            res.body = "<reply/>";
            return res;
        },
        HttpLimits{}, 1);
    std::thread running([&] { server.Run(); });

    Wire failing(server.Port());
    ASSERT_TRUE(failing.Connected());
    const std::string reply =
        failing.Exchange("GET /fails HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "internal error\n");
    EXPECT_EQ(reply.find("the handler broke"), std::string::npos);

    // Serving goes on.
    Wire next(server.Port());
    EXPECT_NE(next.Exchange("GET /other HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")
                  .find("<reply/>"),
              std::string::npos);
    server.Stop();
    running.join();
}

// What follows a reply (a notification cursor moving past its items) happens only once it was
// written: not for a client gone before its reply, not for HEAD, which sends no body.
TEST(HttpServer, DeliveredRunsOnlyOnceTheReplyWasWritten) {
    std::mutex mutex;
    std::condition_variable changed;
    bool clientGone = false;
    std::vector<std::string> delivered;
    HttpServer server(
        "127.0.0.1", 0,
        [&](const HttpRequest& request) {
            if (request.path == "/gone") {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(10), [&] { return clientGone; });
            }
            HttpResponse res;
            res.body = "<reply/>";
            res.delivered = [&, path = request.path] {
                const std::lock_guard lock(mutex);
                delivered.push_back(path);
                changed.notify_all();
            };
            return res;
        },
        HttpLimits{}, 1);
    std::thread running([&] { server.Run(); });

    {
        Wire gone(server.Port());
        ASSERT_TRUE(gone.Connected());
        const std::string request = "GET /gone HTTP/1.1\r\nHost: relay\r\n\r\n";
        ASSERT_EQ(::send(gone.Fd(), request.data(), request.size(), MSG_NOSIGNAL),
                  ssize_t(request.size()));
        // Reset, not a polite close: the server's write fails.
        const linger reset{1, 0};
        ::setsockopt(gone.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    {
        const std::lock_guard lock(mutex);
        clientGone = true;
        changed.notify_all();
    }
    Wire head(server.Port());
    EXPECT_NE(head.Exchange("HEAD /head HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")
                  .find("200"),
              std::string::npos);
    Wire got(server.Port());
    EXPECT_NE(got.Exchange("GET /got HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")
                  .find("<reply/>"),
              std::string::npos);
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return !delivered.empty(); });
        EXPECT_EQ(delivered, std::vector<std::string>{"/got"});
    }
    server.Stop();
    running.join();
}

// A page of the given length whose every byte tells where it stands, so a piece written twice,
// left out or sent out of order shows.
std::string Page(size_t length) {
    std::string page(length, ' ');
    for (size_t i = 0; i < length; ++i) {
        page[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return page;
}

// Reads one reply framed by Content-Length; empty when the connection ends first.
std::string ReadReply(int fd, size_t piece, bool head = false) {
    std::string reply;
    std::vector<char> buffer(piece);
    size_t end = std::string::npos;
    while (end == std::string::npos || reply.size() < end) {
        const size_t split = reply.find("\r\n\r\n");
        if (end == std::string::npos && split != std::string::npos) {
            const size_t at = reply.find("Content-Length: ");
            end = split + 4 + (head ? 0 : std::stoul(reply.substr(at + 16)));
            continue;
        }
        // Never past this reply: what follows belongs to the next one.
        const size_t want = end == std::string::npos ? 1 : std::min(piece, end - reply.size());
        const ssize_t n = ::recv(fd, buffer.data(), want, 0);
        if (n <= 0) {
            return {};
        }
        reply.append(buffer.data(), size_t(n));
    }
    return reply;
}

// A client that takes in little at a time: the window it offers is a few kilobytes.
int SlowReader(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Serves "/page": a body of its own text with a large shared page and two small ones spliced in
// at its start, middle and end. The handler lets go of the page before the reply is written, as
// a cache evicting it would, so only the reply keeps it.
class SplicingServer {
public:
    SplicingServer()
        : m_server(
              "127.0.0.1", 0, [this](const HttpRequest& request) { return Answer(request); },
              HttpLimits{}, 2),
          m_running([this] { m_server.Run(); }) {}
    ~SplicingServer() {
        m_server.Stop();
        m_running.join();
    }

    uint16_t Port() const { return m_server.Port(); }
    static std::string Expected() { return "A<r>" + Page(kPageBytes) + "</r>Z"; }

    // Waits until n replies were delivered; their paths in order.
    std::vector<std::string> Delivered(size_t n) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_delivered.size() >= n; });
        return m_delivered;
    }

    static constexpr size_t kPageBytes = 3 << 20;

private:
    HttpResponse Answer(const HttpRequest& request) {
        HttpResponse res;
        res.delivered = [this, path = request.path] {
            const std::lock_guard lock(m_mutex);
            m_delivered.push_back(path);
            m_changed.notify_all();
        };
        if (request.path != "/page") {
            res.body = "<small/>";
            return res;
        }
        res.body = "<r></r>";
        res.shared = {{0, std::make_shared<const std::string>("A")},
                      {3, std::make_shared<const std::string>(Page(kPageBytes))},
                      {7, std::make_shared<const std::string>("Z")}};
        return res;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_delivered;
    HttpServer m_server;
    std::thread m_running;
};

std::string BodyOf(const std::string& reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

// The page is far larger than what the reader's window and the socket buffers hold, so the
// server's writes end part way through a piece again and again.
TEST(HttpServer, ASharedPageReachesASlowReaderWholeAndInOrder) {
    SplicingServer server;
    const int fd = SlowReader(server.Port());
    const std::string request = "GET /page HTTP/1.1\r\nHost: relay\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const std::string reply = ReadReply(fd, 1000);
    ::close(fd);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(
        reply.find("Content-Length: " + std::to_string(SplicingServer::Expected().size()) + "\r\n"),
        std::string::npos);
    EXPECT_TRUE(BodyOf(reply) == SplicingServer::Expected());
    EXPECT_EQ(server.Delivered(1), std::vector<std::string>{"/page"});
}

// Requests sent all at once are answered one after another in their order, a HEAD among them
// with the length of the whole page and no body, and the connection serves on after each.
TEST(HttpServer, PipelinedRequestsAroundSharedPagesAreAnsweredInOrder) {
    SplicingServer server;
    const int fd = SlowReader(server.Port());
    const std::string requests = "GET /page HTTP/1.1\r\nHost: relay\r\n\r\n"
                                 "HEAD /page HTTP/1.1\r\nHost: relay\r\n\r\n"
                                 "GET /small HTTP/1.1\r\nHost: relay\r\n\r\n"
                                 "GET /page HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), ssize_t(requests.size()));
    const std::string length =
        "Content-Length: " + std::to_string(SplicingServer::Expected().size()) + "\r\n";

    const std::string first = ReadReply(fd, 1000);
    EXPECT_TRUE(BodyOf(first) == SplicingServer::Expected());
    const std::string head = ReadReply(fd, 1000, true);
    EXPECT_NE(head.find(length), std::string::npos) << head;
    EXPECT_EQ(BodyOf(head), "");
    EXPECT_EQ(BodyOf(ReadReply(fd, 1000)), "<small/>");
    const std::string last = ReadReply(fd, 1000);
    EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(BodyOf(last) == SplicingServer::Expected());
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the connection ends after the last reply";
    ::close(fd);
    EXPECT_EQ(server.Delivered(3), (std::vector<std::string>{"/page", "/small", "/page"}));
}

// Requests whose path starts "/quick" are answered on the thread that read them, the others by
// the workers; each answer is its path ("/quick/count": how many quick replies were delivered),
// and which thread gave it is kept.
class QuickServer {
public:
    explicit QuickServer(std::function<HttpResponse(const HttpRequest&)> slow = {})
        : m_server(
              "127.0.0.1", 0,
              [this, slow](const HttpRequest& request) {
                  Note(request.path, false);
                  return slow ? slow(request) : Reply(request.path);
              },
              HttpLimits{}, 1) {
        m_server.AnswerQuickly([this](const HttpRequest& request) -> std::optional<HttpResponse> {
            if (!request.path.starts_with("/quick")) {
                return std::nullopt;
            }
            Note(request.path, true);
            if (request.path == "/quick/count") {
                return Reply(std::to_string(m_delivered.load()));
            }
            HttpResponse res = Reply(request.path);
            res.delivered = [this] { ++m_delivered; };
            return res;
        });
        m_running = std::thread([this] { m_server.Run(); });
    }
    ~QuickServer() {
        m_server.Stop();
        m_running.join();
    }

    static HttpResponse Reply(const std::string& body) {
        HttpResponse res;
        res.body = body;
        return res;
    }
    uint16_t Port() const { return m_server.Port(); }
    // The threads that answered quickly, and those that ran the handler.
    std::pair<std::set<std::thread::id>, std::set<std::thread::id>> Threads() {
        const std::lock_guard lock(m_mutex);
        return {m_quickThreads, m_workerThreads};
    }
    std::vector<std::string> Answered() {
        const std::lock_guard lock(m_mutex);
        return m_answered;
    }

private:
    void Note(const std::string& path, bool quick) {
        const std::lock_guard lock(m_mutex);
        m_answered.push_back(path);
        (quick ? m_quickThreads : m_workerThreads).insert(std::this_thread::get_id());
    }

    std::mutex m_mutex;
    std::vector<std::string> m_answered;
    std::set<std::thread::id> m_quickThreads, m_workerThreads;
    std::atomic<int> m_delivered{0};
    HttpServer m_server;
    std::thread m_running;
};

// The bodies of the replies on a connection, in the order they came, until it closes.
std::vector<std::string> Bodies(const std::string& replies) {
    std::vector<std::string> bodies;
    for (size_t at = 0; (at = replies.find("Content-Length: ", at)) != std::string::npos;) {
        const size_t length = std::stoul(replies.substr(at + 16));
        const size_t start = replies.find("\r\n\r\n", at) + 4;
        bodies.push_back(replies.substr(start, length));
        at = start + length;
    }
    return bodies;
}

// A worker's reply takes longer than the quick ones sent after it, and is still written first;
// what follows a quick reply (delivered) is done before the next request is read.
TEST(HttpServer, PipelinedQuickAndWorkerRepliesKeepTheirOrder) {
    QuickServer server([](const HttpRequest& request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return QuickServer::Reply(request.path);
    });
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Connected());
    std::string requests;
    for (const char* path : {"/slow/1", "/quick/1", "/quick/count", "/slow/2", "/quick/2"}) {
        requests += std::string("GET ") + path + " HTTP/1.1\r\nHost: relay\r\n\r\n";
    }
    requests += "GET /quick/count HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";

    EXPECT_EQ(Bodies(wire.Exchange(requests)),
              (std::vector<std::string>{"/slow/1", "/quick/1", "1", "/slow/2", "/quick/2", "2"}));
    EXPECT_EQ(server.Answered(), (std::vector<std::string>{"/slow/1", "/quick/1", "/quick/count",
                                                           "/slow/2", "/quick/2", "/quick/count"}));
    const auto [quick, workers] = server.Threads();
    ASSERT_EQ(quick.size(), 1u);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(*quick.begin(), *workers.begin()) << "a quick request went to a worker";
}

// With its only worker held by a slow request, the server still answers quick ones on other
// connections, and the slow one once it is let go.
TEST(HttpServer, ASlowRequestHoldsNoQuickOneBack) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    QuickServer server([&](const HttpRequest& request) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        return QuickServer::Reply(request.path);
    });
    Wire slow(server.Port());
    ASSERT_TRUE(slow.Connected());
    const std::string request = "GET /slow HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(slow.Fd(), request.data(), request.size(), MSG_NOSIGNAL),
              ssize_t(request.size()));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }

    // (A count: the other quick replies have a delivered step, which takes a worker.)
    for (int i = 0; i < 3; ++i) {
        Wire quick(server.Port());
        EXPECT_EQ(Bodies(quick.Exchange(
                      "GET /quick/count HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")),
                  std::vector<std::string>{"0"});
    }

    {
        const std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_EQ(Bodies(slow.Exchange("")), std::vector<std::string>{"/slow"});
}

} // namespace

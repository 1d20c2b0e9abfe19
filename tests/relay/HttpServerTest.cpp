// The HTTP layer on its own, with a handler of the test's: what it answers when the handler
// fails knows nothing of the relay's reply dialect.
#include "relay/http/HttpServer.h"

#include "tests/support/LoopbackConnection.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

} // namespace

#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillet::test {

// One request as the fake network received it, its query and form body decoded.
struct FakeRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> form; // an application/x-www-form-urlencoded body
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;

    // The single value of a query or form parameter; empty when absent.
    std::string Param(const std::string& name) const;
};

struct FakeReply {
    FakeReply(int status = 200, std::string body = {}, int delayMs = 0)
        : status(status), body(std::move(body)), delayMs(delayMs) {}

    int status;
    std::string body;
    int delayMs; // waits this long before answering
    std::vector<std::pair<std::string, std::string>> headers;
};

// A network played on 127.0.0.1 (a free port) from its public documentation: each request goes
// to the handler, which checks it and answers. Connections are served one at a time and closed
// after each answer.
class FakeNetwork {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;
    explicit FakeNetwork(Handler handler);
    ~FakeNetwork();

    std::string Url() const; // "http://127.0.0.1:PORT"
    // Requests received so far, and how many went to a path.
    std::vector<FakeRequest> Requests() const;
    int Count(const std::string& path) const;

private:
    void Serve();

    Handler m_handler;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    mutable std::mutex m_mutex;
    std::vector<FakeRequest> m_requests;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

std::string ReadFixture(const std::string& relativePath);

} // namespace quillet::test

#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet::test {

// One canned answer of the scripted server.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/xml; charset=utf-8";
    int delayMs = 0;           // wait before answering
    bool hang = false;         // accept, read the request, never answer
    std::string location = ""; // sent as the Location header (give a 3xx status with it)
    int trickleMs = 0;         // send the body one byte at a time, this long apart
};

// A small HTTP/1.1 server on 127.0.0.1 that answers requests with replies queued in advance,
// in order (the last one repeats), for what the real relay cannot be made to say on demand.
class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();

    void Push(ScriptedReply reply);
    // Answers every request from now on with what Answer makes of its target ("/path?query",
    // the parameters of a posted form appended as a query), in place of the queued replies;
    // called on the server's threads, one per connection.
    using Answerer = std::function<ScriptedReply(const std::string& target)>;
    void Answer(Answerer answer);
    std::string Url(const std::string& target = "/") const;
    int RequestCount() const;
    std::vector<std::string> Targets() const; // request targets ("/path?query") in arrival order
    std::vector<std::string> Bodies() const;  // request bodies ("" for none), in the same order

private:
    void AcceptLoop();
    void Serve(int fd);
    void Trickle(int fd, const std::string& head, const ScriptedReply& reply);
    ScriptedReply NextReply(const std::string& target);
    // Joins the connections that have ended (the caller holds m_mutex).
    void ReapConnections();

    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    int m_listenFd = -1;
    int m_port = 0;
    bool m_stopping = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    std::deque<ScriptedReply> m_replies;
    Answerer m_answer;
    std::vector<std::string> m_targets;
    std::vector<std::string> m_bodies;
    std::thread m_acceptor;
    std::vector<Connection> m_connections;
};

} // namespace quillet::test

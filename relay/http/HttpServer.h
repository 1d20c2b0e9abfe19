#pragma once

#include "relay/SharedPart.h"
#include "relay/http/ClientAddress.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::relay {

struct HttpRequest {
    std::string method; // "GET", "POST", ...
    std::string path;   // the target before "?", still encoded
    std::string query;  // the target after "?", still encoded
    std::string body;
    std::string contentType;
    std::string ifNoneMatch;
    std::string cookie; // the Cookie field
    std::string origin; // the Origin field a browser sends with a form
    std::string host;   // the Host field
    std::string remote; // the client's address: the peer's, or behind a trusted proxy the one
                        // it names
};

struct HttpResponse {
    unsigned status = 200;
    std::string contentType = "text/xml; charset=utf-8";
    std::string body;
    // Parts of the body kept elsewhere (cached pages), spliced into body where they stand and
    // written from where they are.
    std::vector<SharedPart> shared;
    std::vector<std::pair<std::string, std::string>> headers;
    // Run by the server on a worker once the whole reply was written to the connection, before
    // the connection's next request is read; never when the write failed or the body was not
    // sent (HEAD), so the client may not have it.
    std::function<void()> delivered;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Answers a request on the thread that read it when it can do so at once, without waiting on
// anything (the network, another process, a lock held for long); nothing sends it to the workers.
using QuickHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
// Told of a request the server refused itself (400, 413, 414, 431, 501), with what of it was
// read: at least the client's address.
using RefusalHandler = std::function<void(const HttpRequest&, unsigned status)>;

struct HttpLimits {
    size_t maxTarget = 48 * 1024;
    size_t maxHeader = 64 * 1024; // request line and all header fields
    size_t maxBody = 64 * 1024;
    // A multipart/form-data POST (a status with up to four pictures of 5 MB) may be this long.
    size_t maxUploadBody = 24 * 1024 * 1024;
    std::chrono::seconds idle{30};
    // Connections served at once; 0: as many as the descriptor limit leaves room for. At the cap
    // the connection idle the longest is closed to make room for a new one.
    size_t maxConnections = 0;
    // On SIGTERM, how long requests in flight may take to finish before the server stops anyway.
    std::chrono::milliseconds drain{10000};
    TrustedProxies trustedProxies;
};

// Reads one request from raw bytes with the parser and limits a connection uses: 200 with the
// request in out, 0 when the bytes end before the request does, else the status a connection
// would refuse it with (400, 413, 414, 431 or 501).
unsigned ParseRequest(std::string_view bytes, const HttpLimits& limits, HttpRequest& out);

// An HTTP/1.1 server with keep-alive. Each connection stays on one I/O thread (as many as there
// are cores, at most threads), which reads its requests and writes its replies; a request the
// quick handler answers is answered there, with no other thread woken. The handler runs on one
// of threads workers and may block. Requests beyond the limits get 413, 414 or 431, requests
// framed in a way it cannot read safely get 400 or 501, and the connection is closed.
class HttpServer {
public:
    HttpServer(const std::string& host, uint16_t port, HttpHandler handler, HttpLimits limits,
               int threads);
    ~HttpServer();

    uint16_t Port() const;
    std::string Host() const;
    size_t MaxConnections() const;
    // Client connections open now, from any thread.
    size_t OpenConnections() const;
    // Called on the server's threads when the process gets SIGHUP (reopen the log).
    void OnHangup(std::function<void()> handler);
    // Set before Run().
    void OnRefusal(RefusalHandler handler);
    // Set before Run(); without one every request goes to the workers.
    void AnswerQuickly(QuickHandler handler);
    // Serves until Stop() or SIGINT/SIGTERM. False when a handler was still busy after the drain
    // time: its thread is left running, so the caller must end the process at once.
    bool Run();
    // Stops accepting and closes idle connections; returns from Run() once the requests in
    // flight are answered, or when the drain time is up.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quillet::relay

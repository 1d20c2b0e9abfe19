#pragma once

#include "relay/WorkerPool.h"

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillet::relay {

// One part of a multipart/form-data body sent to a network.
struct UpstreamPart {
    std::string name;
    std::string data;
    std::string fileName;    // empty: a plain field
    std::string contentType; // empty: none
};

struct UpstreamRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;                              // "Name: value" lines
    std::string body;                                              // sent with POST
    std::string contentType = "application/x-www-form-urlencoded"; // empty: none
    // A POST with parts goes as multipart/form-data under a boundary of curl's own; body and
    // contentType are not sent then.
    std::vector<UpstreamPart> parts;
};

struct UpstreamResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case

    // The first value of a header (name in lower case); empty when there is none.
    std::string Header(const std::string& lowerName) const;
};

// A request that got no usable answer: no connection, a time-out, an answer too large. Its
// text names the host and path only, never the query or the body (they may carry secrets).
class UpstreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpstreamOptions {
    long connectTimeoutMs = 5000;
    long totalTimeoutMs = 20000;
    size_t maxBody = 4 * 1024 * 1024;
    int threads = 4;
    size_t maxQueued = 64;
    // Refuses every host but 127.0.0.1 and ::1 (the test suite's fakes).
    bool loopbackOnly = false;
};

// HTTP to the networks over libcurl, on a small bounded pool of its own so that slow networks
// hold no more than a few threads; callers beyond the queue fail at once. TLS is verified and
// redirects are never followed: an API answer that moves is an error, not a new destination.
class UpstreamHttp {
public:
    explicit UpstreamHttp(UpstreamOptions options = {});

    // Throws UpstreamError when no complete answer came; any HTTP status is an answer.
    UpstreamResponse Send(const UpstreamRequest& request);
    // How many requests were sent (answered or not).
    size_t Sent() const { return m_sent.load(); }

private:
    UpstreamResponse Perform(const UpstreamRequest& request);

    UpstreamOptions m_options;
    WorkerPool m_pool;
    std::atomic<size_t> m_sent{0};
};

// "https://host/path" of a URL, for messages: the query and anything after it cut off.
std::string UrlForMessage(const std::string& url);

} // namespace quillet::relay

/*
 * Sends one HTTP request through libcurl and collects its answer. Send checks the loopback rule,
 * then runs Perform on the bounded worker pool and throws UpstreamError when the pool refuses it.
 * Perform builds a fresh easy handle for each request and fills the header list and either a
 * multipart or a plain POST body. It routes the body and header callbacks into one Received
 * record, whose size cap ends the transfer early. Failures become UpstreamError carrying only the
 * URL up to its query.
 */
#include "relay/upstream/UpstreamHttp.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <memory>

namespace quillet::relay {

namespace {

// Shared by OnBody and OnHeader for one transfer. maxBody must be set before curl_easy_perform,
// since at 0 any non-empty chunk counts as too large.
struct Received {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t maxBody = 0;
    bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    const size_t n = size * count;
    // Checks before appending, so the body never exceeds maxBody: with 4 MiB, a chunk that would
    // reach 4 MiB plus one byte is refused whole. Returning fewer bytes than given makes curl stop
    // the transfer, and Perform then reports it through tooLarge.
    if (r->body.size() + n > r->maxBody) {
        r->tooLarge = true;
        return 0; // ends the transfer
    }
    r->body.append(data, n);
    return n;
}

std::string Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // Keeps the bytes from the first to the last non-whitespace one, so " text/html\r\n" yields
    // "text/html"; an empty or all-blank value yields an empty string.
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    const std::string_view line(data, size * count);
    // curl passes every header line, including the status line and the blank closing line. Lines
    // without a colon, other than the status line, are ignored. Names are lowered so Header can
    // compare exactly, and repeated names are kept in arrival order.
    const size_t colon = line.find(':');
    if (line.starts_with("HTTP/")) {
        r->headers.clear(); // a new answer (after 100 Continue) starts its own headers
    } else if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r->headers.emplace_back(std::move(name), Trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

bool IsLoopback(const std::string& url) {
    CURLU* handle = curl_url();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> owner(handle, curl_url_cleanup);
    char* host = nullptr;
    // A URL curl cannot parse, or one without a host, counts as not loopback, so loopbackOnly
    // refuses it. IPv6 hosts come back bracketed, hence "[::1]"; names such as localhost do not
    // match.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return false;
    }
    const std::string text(host);
    curl_free(host);
    return text == "127.0.0.1" || text == "[::1]";
}

} // namespace

std::string UpstreamResponse::Header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) {
            return value;
        }
    }
    return {};
}

std::string UrlForMessage(const std::string& url) {
    return url.substr(0, std::min(url.find_first_of("?#"), url.size()));
}

UpstreamHttp::UpstreamHttp(UpstreamOptions options)
    : m_options(options), m_pool(options.threads, options.maxQueued) {
    // A function-local static runs curl_global_init once per process, however many UpstreamHttp
    // objects are built.
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialized;
}

UpstreamResponse UpstreamHttp::Send(const UpstreamRequest& request) {
    if (m_options.loopbackOnly && !IsLoopback(request.url)) {
        throw UpstreamError("refused to leave the loopback: " + UrlForMessage(request.url));
    }
    UpstreamResponse response;
    if (!m_pool.Run([&] { response = Perform(request); })) {
        throw UpstreamError("too many network requests at once");
    }
    return response;
}

UpstreamResponse UpstreamHttp::Perform(const UpstreamRequest& request) {
    // Counted before any failure, so Sent includes requests that got no answer or could not even
    // get a handle.
    ++m_sent;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        throw UpstreamError("cannot start a network request");
    }
    CURL* c = curl.get();
    Received received;
    received.maxBody = m_options.maxBody;
    // The list goes to headerOwner only after the last append, since each append may return a new
    // head. curl reads it during curl_easy_perform.
    curl_slist* headers = nullptr;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerOwner(nullptr,
                                                                            curl_slist_free_all);
    for (const std::string& line : request.headers) {
        headers = curl_slist_append(headers, line.c_str());
    }
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
    if (request.method == "POST" && !request.parts.empty()) {
        mime.reset(curl_mime_init(c));
        for (const UpstreamPart& part : request.parts) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.fileName.empty()) {
                curl_mime_filename(p, part.fileName.c_str());
            }
            if (!part.contentType.empty()) {
                curl_mime_type(p, part.contentType.c_str());
            }
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (request.method == "POST") {
        // No type at all for a POST without a body (curl would claim a form otherwise).
        headers =
            curl_slist_append(headers, request.contentType.empty()
                                           ? "Content-Type:"
                                           : ("Content-Type: " + request.contentType).c_str());
        // POSTFIELDS points into request.body rather than copying it. The explicit size lets an
        // empty body go out as zero bytes.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    // No "Expect: 100-continue" round trip for bodies above 1 KB.
    headers = curl_slist_append(headers, "Expect:");
    headerOwner.reset(headers);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // Only http and https are allowed, and redirects stay unfollowed, so a 3xx comes back as an
    // ordinary status.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, m_options.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, m_options.totalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quillet-relay");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
    const CURLcode rc = curl_easy_perform(c);
    const std::string where = UrlForMessage(request.url);
    // tooLarge is tested before rc because the aborted write also leaves rc as an error; testing
    // rc first would report the host as unreachable.
    if (received.tooLarge) {
        throw UpstreamError("the answer of " + where + " is too large");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        throw UpstreamError(where + " did not answer in time");
    }
    if (rc != CURLE_OK) {
        throw UpstreamError(where + " could not be reached: " + curl_easy_strerror(rc));
    }
    UpstreamResponse response;
    // Any status, 4xx and 5xx included, is returned rather than thrown.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(received.body);
    response.headers = std::move(received.headers);
    return response;
}

} // namespace quillet::relay

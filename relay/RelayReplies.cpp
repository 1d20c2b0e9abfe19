#include "relay/RelayReplies.h"

#include "relay/http/Query.h"
#include "relay/xml/ReplyWriter.h"

#include <charconv>

namespace quillet::relay {

HttpResponse Xml(std::string body, unsigned status) {
    HttpResponse res;
    res.status = status;
    res.body = std::move(body);
    // Most replies carry tokens or a user's private data: nothing may keep a copy.
    res.headers.emplace_back("Cache-Control", "no-store");
    // A browser shown a reply must never take it for a page or a script.
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return res;
}

HttpResponse Error(std::string_view text, int code, unsigned status) {
    ReplyWriter w;
    w.Error(text, code);
    return Xml(w.Finish(), status);
}

HttpResponse Ok() {
    ReplyWriter w;
    w.Str("result", "ok");
    return Xml(w.Finish());
}

HttpResponse Html(std::string body, unsigned status) {
    HttpResponse res;
    res.status = status;
    res.contentType = "text/html; charset=utf-8";
    res.body = std::move(body);
    res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("X-Frame-Options", "DENY");
    return res;
}

HttpResponse PlainReply(std::string body) {
    HttpResponse res = Xml(std::move(body));
    res.contentType = "text/plain; charset=utf-8";
    return res;
}

HttpResponse Redirect(std::string location) {
    HttpResponse res;
    res.status = 302;
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("Location", std::move(location));
    res.headers.emplace_back("Cache-Control", "no-store");
    return res;
}

Required Single(const Params& params, std::string_view name, bool optional) {
    const size_t n = CountParam(params, name);
    if (n > 1) {
        return {nullptr, "repeated parameter " + std::string(name)};
    }
    if (n == 0) {
        return {nullptr, optional ? std::string() : "missing parameter " + std::string(name)};
    }
    return {FindParam(params, name), {}};
}

std::optional<int64_t> ParseInteger(std::string_view text) {
    int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace quillet::relay

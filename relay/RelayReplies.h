#pragma once

#include "relay/http/HttpServer.h"
#include "relay/networks/NetworkAdapter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::relay {

// The shapes of the relay's answers, shared by its endpoints.
HttpResponse Xml(std::string body, unsigned status = 200);
HttpResponse Error(std::string_view text, int code = -1, unsigned status = 200);
HttpResponse Ok();
HttpResponse Html(std::string body, unsigned status = 200);
// The landing page and the PIN callback hand the reply over as the page's text itself.
HttpResponse PlainReply(std::string body);
HttpResponse Redirect(std::string location);

// A parameter that must be given exactly once; repeating it is refused, so two different
// values can never be read by two different checks.
struct Required {
    const std::string* value = nullptr;
    std::string problem;
};
Required Single(const Params& params, std::string_view name, bool optional = false);

std::optional<int64_t> ParseInteger(std::string_view text);

} // namespace quillet::relay

#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillet {

// Percent-encodes every byte but the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~),
// so a value can neither cut nor inject query parameters.
std::string PercentEncode(std::string_view value);

// A request address: a configured base, used as it is, and the query part whose "%s" and "%d"
// slots are filled per request.
struct TURLTemplate {
    std::string Base;
    std::string Query;
};

// The base followed by the query with its slots filled in order, each argument
// percent-encoded. The base is never scanned for slots: a "%s" or "%d0" in a configured
// address stays as it is and shifts no argument.
std::string FormatQuery(const TURLTemplate& url, std::initializer_list<std::string_view> args);

} // namespace quillet

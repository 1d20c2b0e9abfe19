#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::relay {

// Query parameters in arrival order, already percent-decoded; names may repeat.
using Params = std::vector<std::pair<std::string, std::string>>;

struct QueryLimits {
    size_t maxParams = 64;
    size_t maxName = 64;
    size_t maxValue = 40000; // a 4096-character status in CJK, percent-encoded, fits
};

enum class QueryError { none, malformed, tooMany, tooLong };

// The value of a hexadecimal digit, either case; -1 for any other character.
int HexValue(char c);

// Decodes "%XX" escapes. A "+" stays a plus unless plusIsSpace (HTML form bodies), so a
// status "a+b" sent by the client arrives intact. Nothing for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false);

// Splits "a=1&b=2" into decoded pairs in arrival order, appending to out. Empty pieces
// ("a=1&&b=2") are skipped; a piece without "=" is a name with an empty value.
QueryError ParseQuery(std::string_view query, Params& out, const QueryLimits& limits = {},
                      bool plusIsSpace = false);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) without NUL: what a store's text column and a log line can take.
bool IsCleanText(std::string_view text);

// The first value of name, or nothing.
const std::string* FindParam(const Params& params, std::string_view name);
size_t CountParam(const Params& params, std::string_view name);

} // namespace quillet::relay

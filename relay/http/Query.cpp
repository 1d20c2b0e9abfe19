#include "relay/http/Query.h"

#include <algorithm>

namespace quillet::relay {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

namespace {

// Where the next escape (or '+' read as a space) is, or the end. A search for '%' alone runs
// through memchr; find_first_of tried each character against the set in a call of its own.
size_t NextSpecial(std::string_view text, size_t from, bool plusIsSpace) {
    if (!plusIsSpace) {
        return std::min(text.find('%', from), text.size());
    }
    const auto at = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                 [](char c) { return c == '%' || c == '+'; });
    return static_cast<size_t>(at - text.begin());
}

// Appends the decoded text to out; false for a broken escape.
bool DecodeInto(std::string& out, std::string_view text, bool plusIsSpace) {
    out.reserve(out.size() + text.size());
    size_t i = 0;
    while (true) {
        // Runs without escapes are copied whole rather than a character at a time.
        const size_t next = NextSpecial(text, i, plusIsSpace);
        out.append(text.data() + i, next - i);
        if (next == text.size()) {
            return true;
        }
        if (text[next] == '+') {
            out += ' ';
            i = next + 1;
            continue;
        }
        if (next + 2 >= text.size()) {
            return false;
        }
        const int hi = HexValue(text[next + 1]);
        const int lo = HexValue(text[next + 2]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        i = next + 3;
    }
}

} // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    if (!DecodeInto(out, text, plusIsSpace)) {
        return std::nullopt;
    }
    return out;
}

QueryError ParseQuery(std::string_view query, Params& out, const QueryLimits& limits,
                      bool plusIsSpace) {
    // Room for every piece at once (bounded by the limit), rather than growing pair by pair.
    const size_t pieces = static_cast<size_t>(std::count(query.begin(), query.end(), '&')) + 1;
    out.reserve(out.size() + std::min(pieces, limits.maxParams + 1));
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        if (out.size() >= limits.maxParams) {
            return QueryError::tooMany;
        }
        const size_t eq = piece.find('=');
        const std::string_view rawName = piece.substr(0, eq);
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        // Decoded in place, into the pair the list keeps.
        auto& [name, value] = out.emplace_back();
        if (!DecodeInto(name, rawName, plusIsSpace) || !DecodeInto(value, rawValue, plusIsSpace)) {
            out.pop_back();
            return QueryError::malformed;
        }
        if (name.size() > limits.maxName || value.size() > limits.maxValue) {
            out.pop_back();
            return QueryError::tooLong;
        }
    }
    return QueryError::none;
}

const std::string* FindParam(const Params& params, std::string_view name) {
    for (const auto& [n, v] : params) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

size_t CountParam(const Params& params, std::string_view name) {
    size_t n = 0;
    for (const auto& p : params) {
        n += p.first == name ? 1 : 0;
    }
    return n;
}

bool IsCleanText(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) {
            return false;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The length of the sequence and the range its second byte must be in.
        size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + n > text.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

} // namespace quillet::relay

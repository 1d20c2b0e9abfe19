/*
 * Parses a multipart/form-data body. FormBoundary takes the boundary from a Content-Type value,
 * and ParseMultipart walks the body from one delimiter line to the next. For each part it reads
 * the header block with ReadPartHeader, which reads the Content-Disposition parameters through
 * FieldParams, then copies the data up to the next delimiter found by FindDelimiter. Failures come
 * back as a MultipartError holding a sentence, and the limits cap the number of parts and each
 * header block's length.
 */
#include "relay/http/Multipart.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace quillet::relay {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    // Compares byte by byte, folding ASCII case; the cast to unsigned char keeps bytes above 127
    // out of tolower's undefined range.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view text) {
    // Strips spaces and tabs at both ends, so "  a b\t" gives "a b", and text made only of blanks
    // gives an empty view.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The parameters after the first ";" of a field value (name=token or name="quoted"), in
// order; nothing when one cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> FieldParams(std::string_view rest) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        // Every round must start at a ";" or at the end. For example `; name="a\"b";
        // filename=x.png` gives (name, a"b) and (filename, x.png). Names are lowercased, values
        // keep their case, and repeated names are all kept in order.
        rest = Trim(rest);
        if (rest.empty()) {
            return out;
        }
        if (rest.front() != ';') {
            return std::nullopt;
        }
        rest = Trim(rest.substr(1));
        const size_t eq = rest.find('=');
        if (eq == std::string_view::npos) {
            return std::nullopt;
        }
        std::string name(Trim(rest.substr(0, eq)));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        rest = Trim(rest.substr(eq + 1));
        std::string value;
        // A quoted value ends at the first unescaped quote, and a backslash keeps the next byte as
        // it is. With no closing quote the whole parameter list is refused. Text after the quote
        // must be ";" or the end, or the next round refuses it.
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    ++i;
                }
                value += rest[i];
            }
            if (i >= rest.size()) {
                return std::nullopt;
            }
            rest.remove_prefix(i + 1);
        } else {
            // An unquoted value runs to the next ";" and may be empty, as in "name=".
            const size_t end = std::min(rest.find(';'), rest.size());
            value = std::string(Trim(rest.substr(0, end)));
            rest.remove_prefix(end);
        }
        out.emplace_back(std::move(name), std::move(value));
    }
}

// Fills the part's name, file name and type from its header block (the lines between the
// boundary and the blank line); a sentence when the block cannot be read.
std::optional<std::string> ReadPartHeader(std::string_view block, FormPart& part) {
    bool disposition = false;
    while (!block.empty()) {
        // The last line of the block carries no CR LF, so the removed length is clamped to the
        // block's size.
        const size_t end = std::min(block.find("\r\n"), block.size());
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(std::min(end + 2, block.size()));
        const size_t colon = line.find(':');
        // Folded continuation lines and lines with no name are refused rather than joined.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
            line.front() == '\t') {
            return "a part has a header line that is not \"Name: value\"";
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        // When Content-Type repeats, the last one wins; fields other than these two are skipped.
        if (EqualNoCase(name, "Content-Type")) {
            part.contentType = std::string(value);
            continue;
        }
        if (!EqualNoCase(name, "Content-Disposition")) {
            continue;
        }
        if (disposition) {
            return "a part has two Content-Disposition fields";
        }
        disposition = true;
        const size_t semi = std::min(value.find(';'), value.size());
        if (!EqualNoCase(Trim(value.substr(0, semi)), "form-data")) {
            return "a part is not form-data";
        }
        const auto params = FieldParams(value.substr(semi));
        if (!params) {
            return "a part's Content-Disposition cannot be read";
        }
        // A repeated name or filename parameter leaves the last value.
        for (const auto& [key, v] : *params) {
            if (key == "name") {
                part.name = v;
            } else if (key == "filename") {
                part.fileName = v;
            }
        }
    }
    if (!disposition || part.name.empty()) {
        return "a part has no name";
    }
    return std::nullopt;
}

// Where the delimiter line that ends data starting at from begins (at its CR LF), or npos. A
// boundary text inside the data that is not a whole delimiter line is data.
size_t FindDelimiter(std::string_view body, std::string_view dashBoundary, size_t from) {
    // A hit counts only when "--" follows it (the closing delimiter), or optional spaces and tabs
    // and then CR LF. With boundary "abc", data holding "\r\n--abcdef" is not a hit, and the
    // search resumes one byte later. The returned position is the CR, so callers add 2 to reach
    // the dashes.
    const std::string needle = "\r\n" + std::string(dashBoundary);
    for (size_t at = body.find(needle, from); at != std::string_view::npos;
         at = body.find(needle, at + 1)) {
        std::string_view after = body.substr(at + needle.size());
        if (after.starts_with("--")) {
            return at;
        }
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
            after.remove_prefix(1);
        }
        if (after.starts_with("\r\n")) {
            return at;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::string FormBoundary(std::string_view contentType) {
    // An empty result means no usable boundary: the type is not multipart/form-data, its
    // parameters cannot be read, or no boundary is 1 to 70 bytes long without CR, LF or a quote.
    // The first such boundary wins.
    const size_t semi = std::min(contentType.find(';'), contentType.size());
    if (!EqualNoCase(Trim(contentType.substr(0, semi)), "multipart/form-data")) {
        return {};
    }
    const auto params = FieldParams(contentType.substr(semi));
    if (!params) {
        return {};
    }
    for (const auto& [key, value] : *params) {
        if (key == "boundary" && !value.empty() && value.size() <= 70 &&
            value.find_first_of("\r\n\"") == std::string::npos) {
            return value;
        }
    }
    return {};
}

std::variant<std::vector<FormPart>, MultipartError>
ParseMultipart(std::string_view body, std::string_view boundary, const MultipartLimits& limits) {
    const std::string dashBoundary = "--" + std::string(boundary);
    size_t at = 0;
    // Bytes before the first delimiter are a preamble. In that case the delimiter must follow a CR
    // LF, and at moves past that CR LF onto the dashes.
    if (!body.starts_with(dashBoundary)) {
        at = FindDelimiter(body, dashBoundary, 0);
        if (at == std::string_view::npos) {
            return MultipartError{"the body has no opening boundary"};
        }
        at += 2;
    }
    std::vector<FormPart> parts;
    while (true) {
        size_t p = at + dashBoundary.size();
        // The closing "--" ends parsing and anything after it is ignored, so the body "--b--"
        // yields no parts.
        if (body.substr(p, 2) == "--") {
            return parts;
        }
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) {
            ++p;
        }
        if (body.substr(p, 2) != "\r\n") {
            return MultipartError{"the body ends before its closing boundary"};
        }
        p += 2;
        // The check runs before a part is read, so exactly maxParts parts pass, and with 0 any
        // part is refused.
        if (parts.size() == limits.maxParts) {
            return MultipartError{"the body has more than " + std::to_string(limits.maxParts) +
                                  " parts"};
        }
        FormPart part;
        size_t dataStart = p;
        // A CR LF right after the delimiter means an empty header block; the part then has no name
        // and is refused below.
        if (body.substr(p, 2) == "\r\n") {
            dataStart = p + 2;
        } else {
            const size_t end = body.find("\r\n\r\n", p);
            if (end == std::string_view::npos || end - p > limits.maxPartHeader) {
                // When there is no blank line, the error names the cause by how much is left. With
                // maxPartHeader 1024, 500 header bytes and no blank line gives "ends inside", but
                // 2000 bytes gives "too long".
                return MultipartError{end == std::string_view::npos &&
                                              body.size() - p <= limits.maxPartHeader
                                          ? "the body ends inside a part's header"
                                          : "a part's header is too long"};
            }
            if (auto problem = ReadPartHeader(body.substr(p, end - p), part)) {
                return MultipartError{std::move(*problem)};
            }
            dataStart = end + 4;
        }
        if (part.name.empty()) {
            return MultipartError{"a part has no name"};
        }
        const size_t next = FindDelimiter(body, dashBoundary, dataStart);
        if (next == std::string_view::npos) {
            return MultipartError{"the body ends before its closing boundary"};
        }
        // The data stops before the CR LF that starts the delimiter, so that CR LF never reaches
        // the part.
        part.data = std::string(body.substr(dataStart, next - dataStart));
        parts.push_back(std::move(part));
        // This moves at onto the dashes of the delimiter just found, so the next round checks it
        // for "--" or a new part.
        at = next + 2;
    }
}

} // namespace quillet::relay

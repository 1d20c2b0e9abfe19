#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet::relay {

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;        // the "name" of its Content-Disposition
    std::string fileName;    // its "filename", empty when it has none
    std::string contentType; // its Content-Type field, empty when it has none
    std::string data;
};

struct MultipartLimits {
    size_t maxParts = 32;
    size_t maxPartHeader = 4096; // all header fields of one part together
};

// Why a body was refused, as a plain sentence.
struct MultipartError {
    std::string text;
};

// The boundary named by a "multipart/form-data; boundary=..." Content-Type, or empty when the
// field is not of that type or names no usable boundary (1 to 70 characters).
std::string FormBoundary(std::string_view contentType);

// Splits a whole body into its parts in order. Anything but a well-framed body (a part cut
// short, no closing boundary, a header line it cannot read, a part with no name) is refused:
// a body half read must never pass for a shorter whole one.
std::variant<std::vector<FormPart>, MultipartError>
ParseMultipart(std::string_view body, std::string_view boundary,
               const MultipartLimits& limits = {});

} // namespace quillet::relay

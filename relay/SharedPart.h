#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::relay {

// Bytes kept elsewhere (a cached page) that go into a reply as they are, without a copy: they
// stand at byte `at` of the text they are spliced into, before what that text has there.
struct SharedPart {
    size_t at;
    std::shared_ptr<const std::string> text;
};

// The length of text with the parts spliced in.
size_t SplicedSize(std::string_view text, const std::vector<SharedPart>& parts);
// text with the parts (in order of `at`) spliced in at their places, as one string.
std::string Spliced(std::string_view text, const std::vector<SharedPart>& parts);

} // namespace quillet::relay

#pragma once

#include "relay/networks/SandboxText.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::relay {

// A span of a post's text that Bluesky marks up: a link, a mention or a tag. Offsets count bytes
// of the UTF-8 text, as the network's facets do (a Chinese character is three).
struct Facet {
    enum class Kind { link, mention, tag };
    Kind kind;
    size_t byteStart = 0;
    size_t byteEnd = 0;
    std::string value; // the URL, the handle without "@", the tag without "#"
};

// The links, mentions and tags a person typed, in order and never overlapping.
std::vector<Facet> FindFacets(std::string_view text);

// The text cut into the client's blocks along the facets the network sent: links as "url",
// mentions as "mention" (extra: the account's DID), tags as "trend"; facets that do not fall on
// the text (out of range, overlapping, cutting a character) are left as plain text.
struct ShownFacet {
    Facet facet;
    std::string did; // mentions
};
std::vector<TextBlock> BlocksOfFacets(std::string_view text, std::vector<ShownFacet> facets);

} // namespace quillet::relay

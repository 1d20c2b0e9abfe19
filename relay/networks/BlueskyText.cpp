/*
 * Finds the links, mentions and tags typed in a post as byte-offset facets, and cuts a received
 * post's text into client blocks along the facets the network sent. FindFacets walks the text once
 * and tests for a facet only at a boundary. TrimTrailing cuts each match to its end, and the scan
 * resumes past the match, so facets come out in order and never overlap. BlocksOfFacets sorts the
 * network's facets by start and drops any that overlap an earlier one, leave the text, cut a UTF-8
 * character or are mentions without a DID. The gaps between the facets it keeps become "normal"
 * blocks.
 */
#include "relay/networks/BlueskyText.h"

#include <algorithm>

namespace quillet::relay {

namespace {

// Only ASCII whitespace counts, so no byte of a multi-byte UTF-8 character ever ends a run.
bool Space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where a facet may start: at the beginning, after a space or an opening bracket.
bool Boundary(std::string_view text, size_t at) {
    return at == 0 || Space(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '(';
}

// The run of characters from start that are not spaces.
size_t RunEnd(std::string_view text, size_t start) {
    size_t end = start;
    while (end < text.size() && !Space(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    return end;
}

// Sentence punctuation after a link, mention or tag is not part of it; a closing bracket is
// kept only when the run opened one.
size_t TrimTrailing(std::string_view text, size_t start, size_t end) {
    while (end > start) {
        const char c = text[end - 1];
        if (c == ')') {
            const std::string_view run = text.substr(start, end - start);
            if (std::count(run.begin(), run.end(), '(') >=
                std::count(run.begin(), run.end(), ')')) {
                break;
            }
        } else if (std::string_view(".,;:!?\"'").find(c) == std::string_view::npos) {
            break;
        }
        --end;
    }
    return end;
}

// An underscore or any non-ASCII byte ends a handle, so "@a.b_c" is read as "a.b".
bool HandleChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// A handle needs a dot that is neither first nor last, and no empty label. "bob" and "a..b" fail,
// "a.b" passes.
bool ValidHandle(std::string_view handle) {
    return handle.size() >= 3 && handle.size() <= 253 && handle.find('.') != std::string::npos &&
           handle.front() != '.' && handle.back() != '.' && handle.find("..") == std::string::npos;
}

// One UTF-8 lead byte or ASCII: a facet never starts or ends inside a character.
bool CharStart(std::string_view text, size_t at) {
    // A position at or past the end counts as a character start, so a facet may end exactly at the
    // text's end.
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

} // namespace

std::vector<Facet> FindFacets(std::string_view text) {
    std::vector<Facet> found;
    size_t i = 0;
    while (i < text.size()) {
        if (!Boundary(text, i)) {
            ++i;
            continue;
        }
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("https://") || rest.starts_with("http://")) {
            const size_t end = TrimTrailing(text, i, RunEnd(text, i));
            if (end > i + 8) {
                found.push_back({Facet::Kind::link, i, end, std::string(text.substr(i, end - i))});
            }
            // Whether kept or not, the whole run is skipped, and max keeps the scan moving by at
            // least one byte.
            i = std::max(end, i + 1);
            continue;
        }
        if (rest.starts_with('@')) {
            size_t end = i + 1;
            while (end < text.size() && HandleChar(text[end])) {
                ++end;
            }
            // The trimming starts after the '@', so "@alice.bsky.social." loses only its final dot
            // before the check.
            end = TrimTrailing(text, i + 1, end);
            const std::string_view handle = text.substr(i + 1, end - i - 1);
            if (ValidHandle(handle)) {
                // The facet spans the '@' as well, while its value is the handle alone.
                found.push_back({Facet::Kind::mention, i, end, std::string(handle)});
            }
            i = std::max(end, i + 1);
            continue;
        }
        if (rest.starts_with('#')) {
            // The tag runs to the next space, so "#a#b" is one run that fails the '#' test and is
            // skipped whole.
            const size_t end = TrimTrailing(text, i + 1, RunEnd(text, i + 1));
            const std::string_view tag = text.substr(i + 1, end - i - 1);
            // "#1" is a number, not a tag; the network takes tags of up to 64 characters.
            const bool digits = tag.find_first_not_of("0123456789") == std::string_view::npos;
            // The count skips UTF-8 continuation bytes (10xxxxxx), so it counts characters, not
            // bytes, for the limit of 64.
            const auto chars = std::count_if(tag.begin(), tag.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            });
            if (!tag.empty() && !digits && chars <= 64 && tag.find('#') == std::string::npos) {
                found.push_back({Facet::Kind::tag, i, end, std::string(tag)});
            }
            i = std::max(end, i + 1);
            continue;
        }
        ++i;
    }
    return found;
}

std::vector<TextBlock> BlocksOfFacets(std::string_view text, std::vector<ShownFacet> facets) {
    // With facets sorted by start, one pass can drop overlaps by comparing each start with the end
    // of the last facet kept.
    std::sort(facets.begin(), facets.end(), [](const ShownFacet& a, const ShownFacet& b) {
        return a.facet.byteStart < b.facet.byteStart;
    });
    std::vector<TextBlock> blocks;
    const auto plain = [&](size_t from, size_t to) {
        if (to <= from) {
            return;
        }
        if (!blocks.empty() && blocks.back().type == "normal") {
            blocks.back().text += text.substr(from, to - from);
        } else {
            blocks.push_back({"normal", std::string(text.substr(from, to - from)), ""});
        }
    };
    size_t at = 0;
    for (const ShownFacet& shown : facets) {
        const Facet& f = shown.facet;
        // Offsets that are equal pass the overlap test: a facet may begin exactly where the
        // previous one ended.
        if (f.byteStart < at || f.byteEnd <= f.byteStart || f.byteEnd > text.size() ||
            !CharStart(text, f.byteStart) || !CharStart(text, f.byteEnd)) {
            continue;
        }
        // A mention the network named no DID for stays inside the plain text around it.
        if (f.kind == Facet::Kind::mention && shown.did.empty()) {
            continue;
        }
        // For "hi @a.b" with a mention from 3 to 7, this emits "hi " as normal, and the next step
        // emits "@a.b" with its DID as extra.
        plain(at, f.byteStart);
        const std::string span(text.substr(f.byteStart, f.byteEnd - f.byteStart));
        switch (f.kind) {
        case Facet::Kind::link:
            blocks.push_back({"url", span, f.value});
            break;
        case Facet::Kind::mention:
            blocks.push_back({"mention", span, shown.did});
            break;
        case Facet::Kind::tag:
            blocks.push_back({"trend", span, f.value});
            break;
        }
        at = f.byteEnd;
    }
    plain(at, text.size());
    return blocks;
}

} // namespace quillet::relay

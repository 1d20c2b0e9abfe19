#include "relay/networks/BlueskyText.h"

#include <gtest/gtest.h>

namespace quillet::relay {
namespace {

std::string Spans(std::string_view text) {
    std::string out;
    for (const Facet& f : FindFacets(text)) {
        const char* kind = f.kind == Facet::Kind::link      ? "link"
                           : f.kind == Facet::Kind::mention ? "mention"
                                                            : "tag";
        out += std::string(kind) + "[" + std::to_string(f.byteStart) + "," +
               std::to_string(f.byteEnd) + ")=" + f.value + ";";
    }
    return out;
}

TEST(BlueskyText, FacetsAreFoundAtUtf8ByteOffsets) {
    const struct {
        std::string text, spans;
    } cases[] = {
        // A Chinese character is three bytes: the mention starts at 3 * 2 + 1.
        {"你好 @bob.test", "mention[7,16)=bob.test;"},
        {"看 https://example.com/a?b=1.", "link[4,29)=https://example.com/a?b=1;"},
        {"(see https://en.wikipedia.org/wiki/Foo_(bar))",
         "link[5,44)=https://en.wikipedia.org/wiki/Foo_(bar);"},
        {"#中文标签 and #tag!", "tag[0,13)=中文标签;tag[18,22)=tag;"},
        {"😀 @carol.example.com, hi", "mention[5,23)=carol.example.com;"},
        // Not facets: an address, a name without a dot, a number, text glued to the sign.
        {"mail a@b.com @bob #1 x#y http:/x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Spans(c.text), c.spans) << c.text;
    }
}

TEST(BlueskyText, BlocksFollowTheFacetsAndSkipThoseThatDoNotFit) {
    const std::string text = "你好 @bob.test https://x.org #t";
    const auto blocks =
        BlocksOfFacets(text, {{{Facet::Kind::tag, 31, 33, "t"}, {}},
                              {{Facet::Kind::mention, 7, 16, "bob.test"}, "did:plc:bob"},
                              {{Facet::Kind::link, 17, 30, "https://x.org"}, {}},
                              // cuts a character, runs past the end, overlaps: plain text
                              {{Facet::Kind::link, 1, 4, "x"}, {}},
                              {{Facet::Kind::tag, 32, 99, "x"}, {}},
                              {{Facet::Kind::link, 8, 12, "x"}, {}}});
    const std::vector<TextBlock> expected = {
        {"normal", "你好 ", ""}, {"mention", "@bob.test", "did:plc:bob"},
        {"normal", " ", ""},     {"url", "https://x.org", "https://x.org"},
        {"normal", " ", ""},     {"trend", "#t", "t"},
    };
    EXPECT_EQ(blocks, expected);
}

} // namespace
} // namespace quillet::relay

#include "core/StatusLength.h"

#include <gtest/gtest.h>

using namespace quillet;

namespace {

struct Case {
    const char* what;
    const char* utf8;
    int graphemes;
    int utf16;
};

// What a person counts, against what a UTF-16 count would say.
const Case Cases[] = {
    {"empty", "", 0, 0},
    {"ASCII", "hello", 5, 5},
    {"Chinese", "你好世界", 4, 4},
    {"emoji outside the BMP", "😀", 1, 2},
    {"emoji with a skin tone", "👍🏽", 1, 4},
    {"flag from two regional indicators", "🇯🇵", 1, 4},
    {"family joined by zero-width joiners", "👨‍👩‍👧‍👦", 1, 11},
    {"keycap", "1️⃣", 1, 3},
    {"letter with a combining accent", "e\u0301", 1, 2},
    {"Hangul syllable from jamo", "\u1100\u1161\u11A8", 1, 3},
    {"CR LF", "a\r\nb", 3, 4},
    {"family, flag and thumb side by side", "👨‍👩‍👧‍👦🇯🇵👍🏽", 3, 19},
    {"two flags after a family", "👨‍👩‍👧‍👦🇯🇵🇫🇷", 3, 19},
    {"three flags and a lone flag letter", "🇯🇵🇫🇷🇩🇪🇫", 4, 14},
    {"mixed", "Hi 🇫🇷👍🏽 中文!", 9, 15},
};

TEST(StatusLength, GraphemesAreCountedAsAPersonSeesThem) {
    for (const Case& c : Cases) {
        const QString text = QString::fromUtf8(c.utf8);
        EXPECT_EQ(GraphemeCount(text), c.graphemes) << c.what;
        EXPECT_EQ(StatusTextLength(atBluesky, text), c.graphemes) << c.what;
        for (TAccount_Type other : {atSina, atTwitter, atFacebook})
            EXPECT_EQ(StatusTextLength(other, text), c.utf16) << c.what;
    }
}

TEST(StatusLength, BlueskyAllowsThreeHundredOfWhatAPersonSees) {
    EXPECT_EQ(AccountTextLimits[atBluesky], 300);
    // 300 skin-toned thumbs fit bluesky although they are 1,200 UTF-16 units; 301 do not.
    QString thumbs;
    for (int i = 0; i < 300; ++i)
        thumbs += QString::fromUtf8("👍🏽");
    EXPECT_EQ(StatusTextLength(atBluesky, thumbs), 300);
    EXPECT_GT(StatusTextLength(atFacebook, thumbs), AccountTextLimits[atBluesky]);
    EXPECT_EQ(StatusTextLength(atBluesky, thumbs + "!"), 301);
}

} // namespace

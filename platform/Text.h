#pragma once

#include <string>
#include <string_view>

// Text helpers every layer shares: names compared the way protocols and file formats compare
// them, and UTF-8 written from code points.
namespace quillet {

// 'A' to 'Z' become 'a' to 'z'; every other byte, UTF-8 included, stays. Independent of the
// locale, so a name never matches differently on another machine.
constexpr char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two names are equal but for the letter case of ASCII letters.
constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t code);

} // namespace quillet

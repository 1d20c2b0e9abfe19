#include "StatusLength.h"

#include <QTextBoundaryFinder>
#include <vector>

namespace quillet {

namespace {

constexpr bool IsFlagLetter(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// For each position between two flag letters (regional indicators), how many letters of their
// run come before it; -1 at every other position.
std::vector<int> FlagLettersBefore(const QString& text) {
    std::vector<int> before(static_cast<size_t>(text.size()) + 1, -1);
    int run = 0;
    qsizetype at = 0;
    while (at < text.size()) {
        char32_t c = text[at].unicode();
        qsizetype width = 1;
        if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[at], text[at + 1]);
            width = 2;
        }
        if (IsFlagLetter(c) && run > 0)
            before[static_cast<size_t>(at)] = run;
        run = IsFlagLetter(c) ? run + 1 : 0;
        at += width;
    }
    return before;
}

} // namespace

int GraphemeCount(const QString& text) {
    // Qt's finder miscounts a run of flag letters that follows a joined emoji and cuts a flag in
    // two; inside such a run the breaks are set here, one after every pair of letters.
    const std::vector<int> flagLetters = FlagLettersBefore(text);
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary())
        count += flagLetters[static_cast<size_t>(at)] < 0 ? 1 : 0;
    for (int before : flagLetters)
        count += before > 0 && before % 2 == 0 ? 1 : 0;
    return count;
}

int StatusTextLength(TAccount_Type type, const QString& text) {
    if (type == atBluesky)
        return GraphemeCount(text);
    return static_cast<int>(text.size());
}

} // namespace quillet

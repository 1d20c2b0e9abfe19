#pragma once

#include <string_view>

namespace quillet {

// What to do with a link clicked in a status, whose target and shown text come from other
// people. Only the web is opened: file://, smb://, javascript:, a program's own scheme or a
// .desktop file could read local files or start programs.
enum class TLinkVerdict {
    Open,    // an http or https address shown as itself (or as plain words)
    Confirm, // a web address whose shown text names another address: show the real one, ask
    Refuse,  // anything but http and https, or no address at all
};

TLinkVerdict JudgeLink(std::string_view target, std::string_view shownText);

} // namespace quillet

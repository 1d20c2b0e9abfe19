#pragma once

namespace quillet {

// Screen readers see a rich view as a list of its rows (a document when it has no table), each
// row as a list item named by its text, and each jump item of a row (an author, a mention, a
// web link, an action such as 评论) as a link inside it that can be pressed. Installed once,
// by the first view made.
void InstallRichViewAccessibility();

} // namespace quillet

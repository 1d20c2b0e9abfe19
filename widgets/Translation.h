#pragma once

#include <QString>
#include <string_view>

namespace quillet {

// A text of the layers below the window (Chinese UTF-8, marked QT_TRANSLATE_NOOP("quillet", ...)
// where it is written) in the language the window speaks.
QString Translated(std::string_view chinese);

} // namespace quillet

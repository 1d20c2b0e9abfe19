#pragma once

#include "Global.h"

#include <QString>

namespace quillet {

// Characters as a person sees them: an emoji with its modifiers, a flag or a family of joined
// emoji counts once, and so does a letter with its combining marks.
int GraphemeCount(const QString& text);

// The length a network measures a status by, to hold against AccountTextLimits: the older
// networks count UTF-16 code units, bluesky counts what a person sees.
int StatusTextLength(TAccount_Type type, const QString& text);

} // namespace quillet

#pragma once

#include <string_view>

namespace quillet {

enum class TUiLanguage { Chinese, English };
enum class TShownTimeZone { Beijing, Local };

// [UI] Language of Main.INI: "zh", "en", or "auto", which follows the system's language
// (systemLanguage, a locale name such as "zh_CN" or "de_DE"): Chinese for Chinese, English for
// any other. Missing or unknown, Chinese: the client's own language.
TUiLanguage DecideLanguage(std::string_view setting, std::string_view systemLanguage);
// [UI] TimeZone: "beijing" or "local"; missing or unknown, the language's own: Beijing time in
// Chinese, the computer's zone in English.
TShownTimeZone DecideTimeZone(std::string_view setting, TUiLanguage language);

// The zone FormatServiceTime shows times in, chosen once at start; Beijing until then.
TShownTimeZone ShownTimeZone();
void SetShownTimeZone(TShownTimeZone zone);

} // namespace quillet

#include "core/UiLanguage.h"

#include <atomic>

namespace quillet {

namespace {

std::atomic<TShownTimeZone> TimeZoneInForce{TShownTimeZone::Beijing};

} // namespace

TUiLanguage DecideLanguage(std::string_view setting, std::string_view systemLanguage) {
    if (setting == "en")
        return TUiLanguage::English;
    if (setting != "auto")
        return TUiLanguage::Chinese;
    return systemLanguage.starts_with("zh") ? TUiLanguage::Chinese : TUiLanguage::English;
}

TShownTimeZone DecideTimeZone(std::string_view setting, TUiLanguage language) {
    if (setting == "beijing")
        return TShownTimeZone::Beijing;
    if (setting == "local")
        return TShownTimeZone::Local;
    return language == TUiLanguage::Chinese ? TShownTimeZone::Beijing : TShownTimeZone::Local;
}

TShownTimeZone ShownTimeZone() {
    return TimeZoneInForce.load();
}

void SetShownTimeZone(TShownTimeZone zone) {
    TimeZoneInForce.store(zone);
}

} // namespace quillet

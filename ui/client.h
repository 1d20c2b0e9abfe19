#pragma once

#include "core/UiLanguage.h"

#include <functional>

namespace quillet {

class TMainForm;

// The desktop client from start to end: configuration read, application and window made, the
// event loop run until the window closes, then plug-ins unloaded and the configuration written
// back. Shown runs once the window is shown (tests close it from there). The event loop's code.
int Run(int argc, char** argv, const std::function<void(TMainForm&)>& shown = {});

// The window's language from [UI] Language of Main.INI (and the system's language for "auto");
// sets the zone times are shown in from [UI] TimeZone. LoadConfig first.
TUiLanguage ConfiguredLanguage();
// Installs the window's texts in language into the application (English: the translation built
// into the program; Chinese: the texts as written) and Qt's own texts for it (message-box
// buttons, the file dialog); false when a translation is missing. RemoveTranslations takes
// them out again.
bool LoadTranslations(TUiLanguage language);
void RemoveTranslations();

} // namespace quillet

#pragma once

#include <functional>

namespace quillet {

class TMainForm;

// The desktop client from start to end: configuration read, application and window made, the
// event loop run until the window closes, then plug-ins unloaded and the configuration written
// back. Shown runs once the window is shown (tests close it from there). The event loop's code.
int Run(int argc, char** argv, const std::function<void(TMainForm&)>& shown = {});

// Loads Qt's own Chinese texts (message-box buttons, the file dialog) into the application;
// false when the translation file is not installed.
bool LoadQtTranslations();

} // namespace quillet

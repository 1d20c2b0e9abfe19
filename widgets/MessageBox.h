#pragma once

#include <QString>
#include <functional>
#include <string>
#include <string_view>

class QDialog;
class QUrl;

namespace quillet {

// Message-box flags and results of the old platform, which callers still pass and compare.
inline constexpr int MB_OK = 0;
inline constexpr int MB_YESNO = 4;
inline constexpr int MB_ICONQUESTION = 0x20;
inline constexpr int MB_ICONWARNING = 0x30;
inline constexpr int MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

inline constexpr std::string_view WarningCaption = QT_TRANSLATE_NOOP("quillet", "警告");
inline constexpr std::string_view PromptCaption = QT_TRANSLATE_NOOP("quillet", "提示");

// Shows a modal message box; flags = button set | icon. Returns the pressed button's code.
using TMessageBoxService =
    std::function<int(const QString& text, const QString& caption, int flags)>;
// Replaces the message-box service (tests read what is asked and answer); an empty function
// restores the real one. Returns the previous service.
TMessageBoxService SetMessageBoxService(TMessageBoxService service);

// Runs a modal dialog and returns its result; tests replace it to close the dialog themselves.
using TDialogService = std::function<int(QDialog& dialog)>;
TDialogService SetDialogService(TDialogService service);
int ExecDialog(QDialog& dialog);

int ShowWarning(const QString& text, int buttons = MB_OK);
// A question (MB_YESNO) wears the question icon, a plain message the information icon.
int ShowPrompt(const QString& text, int buttons = MB_OK);

// Opens a link clicked in a status through open when JudgeLink allows it: anything but a web
// address is refused with a warning, and a link whose shown text names another address shows
// its real target and opens only when the person agrees.
void OpenStatusLink(const std::string& target, const std::string& shownText,
                    const std::function<void(const QUrl&)>& open);

} // namespace quillet

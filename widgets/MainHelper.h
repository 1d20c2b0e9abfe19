#pragma once

#include "core/Global.h"

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class QWidget;
class QDialog;

class QUrl;

namespace quillet {

class TAccount;
class TGraphic;
class TSNSContext;
class TSNSViewer;
class TNode;
class TUser;

// Message-box flags and results of the old platform, which callers still pass and compare.
inline constexpr int MB_OK = 0;
inline constexpr int MB_YESNO = 4;
inline constexpr int MB_ICONQUESTION = 0x20;
inline constexpr int MB_ICONWARNING = 0x30;
inline constexpr int MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

inline constexpr std::string_view WarningCaption = "警告";
inline constexpr std::string_view PromptCaption = "提示";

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

// What happens to an exception that escapes a deferred call. The default writes it to stderr;
// the main window installs its own. Returns the previous handler.
using TExceptionHandler = std::function<void(std::exception_ptr)>;
TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler);
void HandleApplicationException(std::exception_ptr error);

// Runs Call on the UI thread's event loop after the current handler has returned.
void RunDeferred(std::function<void()> call);

int ShowWarning(const QString& text, int buttons = MB_OK);
// A question (MB_YESNO) wears the question icon, a plain message the information icon.
int ShowPrompt(const QString& text, int buttons = MB_OK);

// Opens a link clicked in a status through open when JudgeLink allows it: anything but a web
// address is refused with a warning, and a link whose shown text names another address shows
// its real target and opens only when the person agrees.
void OpenStatusLink(const std::string& target, const std::string& shownText,
                    const std::function<void(const QUrl&)>& open);

// Shows the picture unscaled in a dialog that fits it; returns when the dialog is closed.
void ShowLargeImage(std::unique_ptr<TGraphic> picture);

// The current account when a wait begins. After the wait, Same() tells whether that account
// is still the current one: a sign-out, an account switch or a new sign-in makes it false.
class TAccountWatch {
public:
    TAccountWatch();
    // The account seen at the start; null when there was none. After a wait, use it only when
    // Same() is true: it may have been released meanwhile.
    TAccount* Account() const { return m_account; }
    bool Same() const;

private:
    TAccount* m_account;
    TUser* m_user;
    std::string m_userID;
    TAccount_Type m_type = atSina;
    std::string m_name;
};

// A status context from one status node, parsed, with the buttons of the current account.
std::unique_ptr<TSNSContext> MakeStatusContext(const TNode& node);
// Fills Viewer with the current account's home timeline. The fills wait for the request (the
// pictures come later, in the background) and yield to the event loop between slices of rows, so
// other handlers run meanwhile; they stop quietly when, during one of those waits, the viewer is
// destroyed or emptied (a second fill empties it too) or the current account changes. False when
// the relay answered with an error reply (nothing to show), true otherwise.
bool FillHomeTimeline(TSNSViewer& viewer);
// Fills Viewer with one user's timeline; false (viewer untouched) when a Sina account asks for
// another user's timeline, or when no account is current.
bool FillUserTimeline(TSNSViewer& viewer, const std::string& userID);

} // namespace quillet

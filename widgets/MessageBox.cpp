#include "widgets/MessageBox.h"

#include "core/LinkPolicy.h"
#include "widgets/Translation.h"

#include <QDialog>
#include <QMessageBox>
#include <QUrl>
#include <utility>

namespace quillet {

namespace {

int ShowQtMessageBox(const QString& text, const QString& caption, int flags) {
    QMessageBox box;
    box.setWindowTitle(caption);
    // Refusal texts and names come from the relay: shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    const int icon = flags & 0xF0;
    box.setIcon(icon == MB_ICONWARNING       ? QMessageBox::Warning
                : icon == MB_ICONQUESTION    ? QMessageBox::Question
                : icon == MB_ICONINFORMATION ? QMessageBox::Information
                                             : QMessageBox::NoIcon);
    const bool question = (flags & 0x0F) == MB_YESNO;
    box.setStandardButtons(question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    const int pressed = box.exec();
    if (!question)
        return IDOK;
    return pressed == QMessageBox::Yes ? IDYES : IDNO;
}

TMessageBoxService& MessageBoxService() {
    static TMessageBoxService service;
    return service;
}

TDialogService& DialogService() {
    static TDialogService service;
    return service;
}

int ShowMessage(const QString& text, std::string_view caption, int flags) {
    const QString title = Translated(caption);
    const TMessageBoxService& service = MessageBoxService();
    return service ? service(text, title, flags) : ShowQtMessageBox(text, title, flags);
}

} // namespace

TMessageBoxService SetMessageBoxService(TMessageBoxService service) {
    return std::exchange(MessageBoxService(), std::move(service));
}

TDialogService SetDialogService(TDialogService service) {
    return std::exchange(DialogService(), std::move(service));
}

int ExecDialog(QDialog& dialog) {
    const TDialogService& service = DialogService();
    return service ? service(dialog) : dialog.exec();
}

void OpenStatusLink(const std::string& target, const std::string& shownText,
                    const std::function<void(const QUrl&)>& open) {
    const QString address = QString::fromStdString(target);
    switch (JudgeLink(target, shownText)) {
    case TLinkVerdict::Refuse:
        ShowWarning(Translated(QT_TRANSLATE_NOOP(
                        "quillet", "只能打开网页链接（http 或 https），这个链接不会打开：\n")) +
                    address);
        return;
    case TLinkVerdict::Confirm:
        if (ShowPrompt(
                Translated(QT_TRANSLATE_NOOP(
                               "quillet", "链接的实际地址与显示的不同：\n%1\n\n要打开这个地址吗？"))
                    .arg(address),
                MB_YESNO | MB_ICONQUESTION) != IDYES)
            return;
        break;
    case TLinkVerdict::Open:
        break;
    }
    open(QUrl(address));
}

int ShowWarning(const QString& text, int buttons) {
    return ShowMessage(text, WarningCaption, buttons | MB_ICONWARNING);
}

int ShowPrompt(const QString& text, int buttons) {
    const int icon = (buttons & 0x0F) == MB_YESNO ? MB_ICONQUESTION : MB_ICONINFORMATION;
    return ShowMessage(text, PromptCaption, buttons | icon);
}

} // namespace quillet

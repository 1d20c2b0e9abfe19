#include "widgets/MainHelper.h"

#include "core/LinkPolicy.h"
#include "data/XMLObj.h"
#include "platform/Graphic.h"
#include "platform/MessagePump.h"
#include "service/User_Intf.h"
#include "views/SNSView.h"
#include "widgets/FrmLargeImage.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QUrl>
#include <chrono>
#include <iostream>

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

void LogException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::cerr << "quillet: unhandled error in a deferred call: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "quillet: unhandled error of unknown type in a deferred call\n";
    }
}

TMessageBoxService& MessageBoxService() {
    static TMessageBoxService service;
    return service;
}

TDialogService& DialogService() {
    static TDialogService service;
    return service;
}

TExceptionHandler& ExceptionHandler() {
    static TExceptionHandler handler;
    return handler;
}

int ShowMessage(const QString& text, std::string_view caption, int flags) {
    const QString title = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    const TMessageBoxService& service = MessageBoxService();
    return service ? service(text, title, flags) : ShowQtMessageBox(text, title, flags);
}

// Rows are drawn in slices of about this long; between slices the window dispatches input,
// timers and painting, so a long fill never freezes it.
constexpr auto FillSliceTime = std::chrono::milliseconds(2);

// Adds the statuses of a timeline reply's "result" list to Viewer, in order, for the watched
// account. Items that are no status (no "id") are left out. Each row may wait for pictures, and
// the fill yields to the event loop between slices: both are waits, after which the fill stops
// when the viewer was destroyed or emptied or the account changed meanwhile.
void AddTimeline(TSNSViewer& viewer, const TNodeDict& reply, const TAccountWatch& account) {
    // An error reply has no "result": it fills nothing.
    const TNodeList* result = ListAt(&reply, "result");
    if (!result)
        return;
    const TAccount_Type type = account.Account()->AccountType;
    auto sliceStart = std::chrono::steady_clock::now();
    for (int i = 1; i <= result->Count(); ++i) {
        const TNode* item = result->GetItem(i);
        if (!IsStatusNode(*item))
            continue;
        std::unique_ptr<TSNSContext> context = MakeStatusContext(*item);
        context->AccountType = type;
        if (!viewer.AddContext(std::move(context)) || !account.Same())
            return;
        if (std::chrono::steady_clock::now() - sliceStart < FillSliceTime)
            continue;
        const TViewerGuard guard(viewer);
        PumpPendingEvents();
        if (!guard.Alive() || !account.Same())
            return;
        sliceStart = std::chrono::steady_clock::now();
    }
}

// Fills Viewer, already emptied, from the reply Request gets for the watched account, unless
// the viewer or the account went away during the request. False for an error reply.
template <class Request>
bool FillTimeline(TSNSViewer& viewer, const TAccountWatch& account, Request request) {
    const TViewerGuard guard(viewer);
    const std::unique_ptr<TNodeDict> reply = request(*account.Account());
    if (!guard.Alive() || !account.Same())
        return true;
    if (reply->ContainsKey("_error"))
        return false;
    AddTimeline(viewer, *reply, account);
    return true;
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

TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler) {
    return std::exchange(ExceptionHandler(), std::move(handler));
}

void HandleApplicationException(std::exception_ptr error) {
    const TExceptionHandler& handler = ExceptionHandler();
    if (handler)
        handler(error);
    else
        LogException(error);
}

void RunDeferred(std::function<void()> call) {
    // Queued on the application object, the call runs once control is back in the event loop.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [call = std::move(call)] {
            try {
                call();
            } catch (...) {
                HandleApplicationException(std::current_exception());
            }
        },
        Qt::QueuedConnection);
}

void OpenStatusLink(const std::string& target, const std::string& shownText,
                    const std::function<void(const QUrl&)>& open) {
    const QString address = QString::fromStdString(target);
    switch (JudgeLink(target, shownText)) {
    case TLinkVerdict::Refuse:
        ShowWarning(QStringLiteral("只能打开网页链接（http 或 https），这个链接不会打开：\n") +
                    address);
        return;
    case TLinkVerdict::Confirm:
        if (ShowPrompt(QStringLiteral("链接的实际地址与显示的不同：\n") + address +
                           QStringLiteral("\n\n要打开这个地址吗？"),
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

void ShowLargeImage(std::unique_ptr<TGraphic> picture) {
    if (!picture)
        return;
    TLargeImageForm form;
    form.SetPicture(*picture);
    ExecDialog(form);
}

std::unique_ptr<TSNSContext> MakeStatusContext(const TNode& node) {
    auto context = std::make_unique<TSNSContext>();
    context->Node->Assign(node);
    context->Parse();
    // Without a current account (signed out) a status shows no buttons.
    const TreButtonType buttons =
        CurrentAccount ? ButtonSet(CurrentAccount->AccountType) : TreButtonType();
    context->Buttons = buttons;
    if (context->HasRetweet)
        context->Retweet->Buttons = buttons;
    return context;
}

TAccountWatch::TAccountWatch() : m_account(CurrentAccount), m_user(CurrentUser) {
    if (m_user)
        m_userID = m_user->ID;
    if (!m_account)
        return;
    m_type = m_account->AccountType;
    m_name = m_account->AccountName;
}

bool TAccountWatch::Same() const {
    // Compared by value too: a new sign-in may reuse the addresses of released objects.
    return m_account && CurrentAccount == m_account && CurrentUser == m_user &&
           (!m_user || m_user->ID == m_userID) && m_account->AccountType == m_type &&
           m_account->AccountName == m_name;
}

bool FillHomeTimeline(TSNSViewer& viewer) {
    viewer.ClearContexts();
    const TAccountWatch account;
    if (!account.Account())
        return true;
    return FillTimeline(viewer, account, [](TAccount& a) { return a.GetPublicTimeline(); });
}

bool FillUserTimeline(TSNSViewer& viewer, const std::string& userID) {
    const TAccountWatch account;
    if (!account.Account())
        return false;
    if (account.Account()->AccountType == atSina && userID != account.Account()->AccountName)
        return false;
    viewer.ClearContexts();
    // The id is copied: the caller's text may be released during the request.
    FillTimeline(viewer, account, [id = userID](TAccount& a) { return a.GetUserTimeline(id); });
    return true;
}

} // namespace quillet

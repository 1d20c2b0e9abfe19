/*
 * Turns an account's trouble state into the text shown beside it, and reauthorizes an account
 * through the network's sign-in dialog. Reauthorize waits twice, once for the dialog and once for
 * the renewal. After each wait it returns if the main form was destroyed or another user is signed
 * in. On success it marks the account well and redraws the health marks. Other outcomes end with a
 * warning or a status line.
 */
#include "ui/AccountTrouble.h"

#include "service/ClientSession.h"
#include "service/SignIn.h"
#include "service/User_Intf.h"
#include "ui/FrmLogin.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "widgets/MessageBox.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>

namespace quillet {

namespace {

// Uses the same context as the QT_TRANSLATE_NOOP marks below, so the marked texts are found at run
// time.
QString Tr(const char* text) {
    return QCoreApplication::translate("TAccountTrouble", text);
}

// Falls back to the given name when the account is gone or has no screen name.
QString ShownName(const TUser& user, TAccount_Type type, const std::string& name) {
    const TAccount* account = user.GetAccount(type, name);
    return Q(account && !account->AccountInfo.ScreenName.empty() ? account->AccountInfo.ScreenName
                                                                 : name);
}

} // namespace

QString TroubleText(const TAccountState& state) {
    switch (state.Trouble) {
    case TAccountTrouble::None:
        return {};
    case TAccountTrouble::Expired:
        return Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "授权已过期"));
    case TAccountTrouble::RateLimited:
        // A default time_point means the reset time is unknown, so no time is shown.
        if (state.ResetAt == std::chrono::system_clock::time_point())
            return Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "访问过于频繁"));
        // Seconds since the epoch become a local QDateTime printed as "HH:mm" in the %1 slot.
        return Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "访问过于频繁，%1 恢复"))
            .arg(QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(
                                                   state.ResetAt.time_since_epoch())
                                                   .count())
                     .toString(QStringLiteral("HH:mm")));
    }
    // Reached only for a value outside the listed cases.
    return {};
}

void Reauthorize(TMainForm& shell, TAccount_Type type, const std::string& name) {
    TUser* user = CurrentUser;
    if (!user)
        return;
    // Held across both waits below.
    const TClientSession::TWaitScope waiting;
    // Turns null if the form is destroyed while the dialog's loop runs.
    QPointer<TMainForm> self(&shell);
    std::string reply;
    const int result = OpenAuthorization(type, reply);
    // Comparing with the saved pointer catches a sign-out or user switch during the dialog.
    if (!self || CurrentUser != user)
        return;
    // Any result other than 1 counts as an unfinished sign-in.
    if (result != 1) {
        shell.SetStatus(Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "重新授权未完成。")), false);
        return;
    }
    shell.SetStatus(Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "重新授权中……")), true);
    const TReauthorization renewed = RenewAccount(reply, *user, type, name);
    if (!self || CurrentUser != user)
        return;
    // Clears the busy status before showing the outcome.
    shell.SetStatus(QString(), false);
    switch (renewed) {
    case TReauthorization::raRenewed:
        AccountHealth().MarkWell({type, name, {}});
        shell.ShowAccountHealth();
        shell.SetStatus(Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "重新授权成功！")), false);
        return;
    case TReauthorization::raOtherAccount:
        ShowWarning(Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "登录的不是这个账号，请用它登录：%1"))
                        .arg(ShownName(*user, type, name)));
        return;
    case TReauthorization::raNotOwned:
        ShowWarning(Q(AccountOwnedText));
        return;
    case TReauthorization::raRefused:
        shell.SetStatus(Tr(QT_TRANSLATE_NOOP("TAccountTrouble", "重新授权未完成。")), false);
        return;
    }
}

} // namespace quillet

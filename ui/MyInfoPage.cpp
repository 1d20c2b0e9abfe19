/*
 * Builds the my-info page, with a tool strip (refresh button, stretch, language choice) over a
 * user viewer that takes the remaining height. A refresh asks the relay for the current account's
 * own profile and shows it in the viewer, or warns and leaves the page unchanged when the relay
 * refuses.
 */
#include "ui/MyInfoPage.h"

#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/LanguageChoice.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "ui/Refusal.h"
#include "views/UserView.h"
#include "widgets/MessageBox.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet {

TMyInfoPage::TMyInfoPage(QWidget* parent) : QWidget(parent) {
    setObjectName("MyInfoPage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QWidget* tools = ToolPanel(this, 27);
    btnUpdateMyInfo = ToolButton(tools, tr("刷新"));
    btnUpdateMyInfo->setObjectName("btnUpdateMyInfo");
    static_cast<QHBoxLayout*>(tools->layout())->addStretch(1);
    tools->layout()->addWidget(new TLanguageChoice(tools));
    layout->addWidget(tools);
    MyInfoViewer = new TUserViewer(this);
    MyInfoViewer->setObjectName("MyInfoViewer");
    NameViews(MyInfoViewer, tr("个人信息"));
    MyInfoViewer->ClearView(); // nobody's information until the first refresh
    layout->addWidget(MyInfoViewer, 1);
    connect(btnUpdateMyInfo, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnUpdateMyInfoClick(); }));
}

void TMyInfoPage::Clear() {
    MyInfoViewer->ClearView();
}

void TMyInfoPage::btnUpdateMyInfoClick() {
    // With no current account there is no profile to ask for, so the click does nothing.
    TAccount* account = CurrentAccount;
    if (!account)
        return;
    // The guard is taken before the request so that the check below can tell whether the session
    // changed while the call waited; an answer for an earlier sign-in is dropped, not shown.
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    const TRelayAnswer answer = UserProfile(*account, "ID", account->AccountName);
    if (!session.Same())
        return;
    // A refusal is no profile: the window says why and the page stays as it was.
    if (answer.Refused) {
        ShowWarning(RefusalMessage(answer.Refusal));
        return;
    }
    // Only reached when the answer is not a refusal, so the reply is the profile to show.
    MyInfoViewer->ShowUser(*answer.Reply);
}

} // namespace quillet

#include "ui/TimelinePage.h"

#include "net/Cache_.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/Draft.h"
#include "ui/ExtraTabs.h"
#include "ui/InputFrame.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "ui/Refusal.h"
#include "views/SNSView.h"
#include "views/TimelineFill.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet {

TTimelinePage::TTimelinePage(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("TimelinePage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    frmUpdateStatus = new TFrameInput(this);
    frmUpdateStatus->setObjectName("frmUpdateStatus");
    frmUpdateStatus->setFixedHeight(167);
    m_composerDraft = new TDraft(frmUpdateStatus->reUpdateStatus);
    layout->addWidget(frmUpdateStatus);
    QWidget* tools = ToolPanel(this, 27);
    btnTimelineRefresh = ToolButton(tools, tr("刷新"));
    btnTimelineRefresh->setObjectName("btnTimelineRefresh");
    btnTimelineRefresh->setToolTip(tr("刷新（F5）"));
    btnUpdateStatus = ToolButton(tools, tr("发博"));
    btnUpdateStatus->setObjectName("btnUpdateStatus");
    static_cast<QHBoxLayout*>(tools->layout())->addStretch(1);
    layout->addWidget(tools);
    TimelineViewer = new TSNSViewer(this);
    TimelineViewer->setObjectName("TimelineViewer");
    NameViews(TimelineViewer, tr("主页"));
    TimelineViewer->OnSNSButtonClick = shell.ExtraTabs().SNSButtonHandler();
    TimelineViewer->OnSNSLinkClick = shell.ExtraTabs().SNSLinkHandler();
    layout->addWidget(TimelineViewer, 1);

    connect(btnTimelineRefresh, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnTimelineRefreshClick(); }));
    connect(btnUpdateStatus, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnUpdateStatusClick(); }));
    connect(frmUpdateStatus->btnUpdateStatusOK, &QPushButton::clicked, this,
            TMainForm::Handler([this] { frmUpdateStatusbtnUpdateStatusOKClick(); }));
    connect(frmUpdateStatus->btnUpdateStatusCancel, &QPushButton::clicked, this,
            TMainForm::Handler([this] { frmUpdateStatusbtnUpdateStatusCancelClick(); }));
    ShowComposer(false);
}

void TTimelinePage::AccountChanged() {
    TimelineViewer->ClearContexts();
    if (!frmUpdateStatus->isHidden())
        ShowComposer(true);
}

void TTimelinePage::ReleaseDraft() {
    m_composerDraft->SetFile(QString());
}

void TTimelinePage::ShowComposer(bool visible) {
    btnUpdateStatus->setVisible(!visible);
    frmUpdateStatus->setVisible(visible);
    // What was typed is written out before the editor is emptied or given another account.
    m_composerDraft->SetFile(QString());
    if (!visible)
        return;
    frmUpdateStatus->SetAccountType(CurrentAccount ? CurrentAccount->AccountType : atSina);
    frmUpdateStatus->ResetInput();
    if (!CurrentUser || !CurrentAccount)
        return;
    m_composerDraft->SetFile(DraftPath(CurrentUser->ID, CurrentAccount->AccountType,
                                       CurrentAccount->AccountName, QStringLiteral("status")));
    const QString saved = m_composerDraft->Load();
    if (!saved.isEmpty())
        frmUpdateStatus->reUpdateStatus->setPlainText(saved);
}

void TTimelinePage::btnUpdateStatusClick() {
    ShowComposer(true);
}

void TTimelinePage::frmUpdateStatusbtnUpdateStatusCancelClick() {
    // Cancel is a deliberate act: the text goes, and so does its draft.
    m_composerDraft->Clear();
    frmUpdateStatus->ResetInput();
    ShowComposer(false);
}

void TTimelinePage::frmUpdateStatusbtnUpdateStatusOKClick() {
    TAccount* account = CurrentAccount;
    if (!account)
        return;
    if (!frmUpdateStatus->CheckLength(account->AccountType))
        return;
    const QString text = frmUpdateStatus->Text();
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    const TPostOutcome outcome = PostStatus(*account, {.Text = text.toStdString()});
    if (!session.Same() || !PostTaken(outcome))
        return;
    m_composerDraft->Clear();
    ShowPrompt(tr("发表成功！"));
    if (!session.Same())
        return;
    const std::unique_ptr<TSNSContext> context = MakeStatusContext(*outcome.Reply);
    context->AccountType = account->AccountType;
    TimelineViewer->AddContext(*context);
}

void TTimelinePage::btnTimelineRefreshClick() {
    QPointer<TTimelinePage> self(this);
    RunDeferred([self] {
        if (self)
            self->RefreshTimeline();
    });
}

void TTimelinePage::RefreshTimeline() {
    // A second refresh while one waits would add the same rows twice.
    if (m_refreshingTimeline)
        return;
    const TClientSession::TWaitScope waiting;
    QPointer<TTimelinePage> self(this);
    m_refreshingTimeline = true;
    m_shell.SetStatus(tr("更新时间线……"), true);
    // Read before the fill: a fresh stored timeline is served without asking the relay.
    const bool cached = Cache().PublicTimelineFresh();
    bool answered = false;
    try {
        answered = FillHomeTimeline(*TimelineViewer);
    } catch (...) {
        if (self)
            self->m_refreshingTimeline = false;
        throw;
    }
    if (!self)
        return;
    m_refreshingTimeline = false;
    if (!answered) {
        // A refusal is not kept: the next refresh asks again.
        if (CurrentAccount)
            Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
        m_shell.SetStatus(tr("刷新失败：服务器没有给出时间线。"), false);
        return;
    }
    if (!cached)
        m_shell.NoteRelayReached(true);
    m_shell.SetStatus(cached && m_shell.RelayUnreachable()
                          ? tr("无法连接服务器：显示的是5分钟内保存的时间线。")
                          : tr("更新成功！"),
                      false);
}

} // namespace quillet

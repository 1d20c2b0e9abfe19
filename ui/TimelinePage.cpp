#include "ui/TimelinePage.h"

#include "net/Cache_.h"
#include "service/ClientSession.h"
#include "service/MergedTimeline.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/AccountChooser.h"
#include "ui/ComposerPictures.h"
#include "ui/Draft.h"
#include "ui/ExtraTabs.h"
#include "ui/InputFrame.h"
#include "ui/Main.h"
#include "ui/MergedPage.h"
#include "ui/MultiPost.h"
#include "ui/OfflineMark.h"
#include "ui/OutboxList.h"
#include "ui/PageTools.h"
#include "ui/ReadingPosition.h"
#include "ui/Refusal.h"
#include "ui/ScheduleDialog.h"
#include "ui/ScheduleList.h"
#include "views/SNSView.h"
#include "views/TimelineFill.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace quillet {

namespace {

// Holds a page's refresh flag up while a fill waits, and lets it down however the fill ends,
// unless the page went meanwhile.
class TRefreshing {
public:
    TRefreshing(const QPointer<TTimelinePage>& page, bool& flag) : m_page(page), m_flag(flag) {
        m_flag = true;
    }
    ~TRefreshing() {
        if (m_page)
            m_flag = false;
    }
    TRefreshing(const TRefreshing&) = delete;
    TRefreshing& operator=(const TRefreshing&) = delete;

private:
    const QPointer<TTimelinePage>& m_page;
    bool& m_flag;
};

} // namespace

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
    AccountChooser = new TAccountChooser(this);
    layout->addWidget(AccountChooser);
    MultiPost = new TMultiPost(shell, this);
    layout->addWidget(MultiPost);
    AddComposerPictures();
    QWidget* tools = ToolPanel(this, 27);
    btnTimelineRefresh = ToolButton(tools, tr("刷新"));
    btnTimelineRefresh->setObjectName("btnTimelineRefresh");
    btnTimelineRefresh->setToolTip(tr("刷新（F5）"));
    btnUpdateStatus = ToolButton(tools, tr("发博"));
    btnUpdateStatus->setObjectName("btnUpdateStatus");
    static_cast<QHBoxLayout*>(tools->layout())->addStretch(1);
    layout->addWidget(tools);
    btnUpdateStatusSchedule = new QPushButton(tr("定时发表"), frmUpdateStatus->spSkinPanel1);
    btnUpdateStatusSchedule->setObjectName("btnUpdateStatusSchedule");
    btnUpdateStatusSchedule->setAccessibleName(tr("定时发表"));
    btnUpdateStatusSchedule->setFixedSize(75, 21);
    // Before the counter and "发表": cancel, stretch, schedule, counter, post.
    static_cast<QHBoxLayout*>(frmUpdateStatus->spSkinPanel1->layout())
        ->insertWidget(2, btnUpdateStatusSchedule);
    ScheduleList = new TScheduleList(shell, this);
    layout->addWidget(ScheduleList);
    OfflineMark = new TOfflineMark(this);
    layout->addWidget(OfflineMark);
    OutboxList = new TOutboxList(shell, this);
    layout->addWidget(OutboxList);
    MultiPost->OnUnreachable = [this](const std::string& account, const TPostRequest& post) {
        OutboxList->Queue(account, post);
    };
    pgHome = new QTabWidget(this);
    pgHome->setObjectName("pgHome");
    pgHome->setDocumentMode(true);
    MergedPage = new TMergedPage(shell);
    MergedPage->Reading->OnCountChanged = [this](int) { ShowCounts(); };
    pgHome->addTab(MergedPage, tr("全部"));
    tabAccountHome = new QWidget;
    tabAccountHome->setObjectName("tabAccountHome");
    auto* homeLayout = new QVBoxLayout(tabAccountHome);
    homeLayout->setContentsMargins(0, 0, 0, 0);
    homeLayout->setSpacing(0);
    TimelineViewer = new TSNSViewer(tabAccountHome);
    TimelineViewer->setObjectName("TimelineViewer");
    HomeReading = new TReadingPosition(*TimelineViewer, tabAccountHome);
    HomeReading->OnCountChanged = [this](int) { ShowCounts(); };
    homeLayout->addWidget(HomeReading->NewBar);
    homeLayout->addWidget(TimelineViewer, 1);
    NameViews(TimelineViewer, tr("主页"));
    TimelineViewer->OnSNSButtonClick = shell.ExtraTabs().SNSButtonHandler();
    TimelineViewer->OnSNSLinkClick = shell.ExtraTabs().SNSLinkHandler();
    pgHome->addTab(tabAccountHome, tr("主页"));
    // The current account's timeline stays the one shown first, as it always was.
    pgHome->setCurrentWidget(tabAccountHome);
    layout->addWidget(pgHome, 1);
    // A tab shown empty fills: the merged one the first time for a user, the account's own
    // after a switch of account made while the merged one was shown.
    connect(pgHome, &QTabWidget::currentChanged, this, TMainForm::Handler([this] {
                const bool merged = pgHome->currentWidget() == MergedPage;
                if (merged ? !MergedPage->Filled()
                           : CurrentAccount && TimelineViewer->Contexts.empty())
                    btnTimelineRefreshClick();
                ShowOfflineMark();
            }));

    connect(btnTimelineRefresh, &QPushButton::clicked, this,
            TMainForm::Handler([this] { RefreshAsked(); }));
    connect(btnUpdateStatus, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnUpdateStatusClick(); }));
    connect(frmUpdateStatus->btnUpdateStatusOK, &QPushButton::clicked, this,
            TMainForm::Handler([this] { frmUpdateStatusbtnUpdateStatusOKClick(); }));
    connect(btnUpdateStatusSchedule, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnUpdateStatusScheduleClick(); }));
    connect(frmUpdateStatus->btnUpdateStatusCancel, &QPushButton::clicked, this,
            TMainForm::Handler([this] { frmUpdateStatusbtnUpdateStatusCancelClick(); }));
    connect(AccountChooser, &TAccountChooser::ChoiceChanged, this, [this] { ChoiceChanged(); });
    // The draft goes only once every chosen account has the post.
    connect(MultiPost, &TMultiPost::AllPosted, this, [this] {
        // The account may have been switched meanwhile: the draft posted is the one sent.
        if (m_composerDraft->File() == m_sentDraft) {
            m_composerDraft->Clear();
            ComposerPictures->Clear();
            // What went to the outbox is there now, not in the composer.
            const auto& targets = MultiPost->Targets();
            if (std::any_of(targets.begin(), targets.end(), [](const TMultiPost::TTarget& t) {
                    return t.State == TMultiPost::TState::Queued;
                }))
                frmUpdateStatus->ResetInput();
        } else {
            QFile::remove(m_sentDraft);
        }
    });
    connect(MultiPost, &TMultiPost::Posted, this,
            [this](TAccount& account, const TNode& status) { ShowPosted(account, status); });
    ShowComposer(false);
    UserChanged();
    FollowAccount();
}

void TTimelinePage::UserChanged() {
    MergedPage->UserChanged();
    OutboxList->UserChanged();
}

void TTimelinePage::ShowHealth() {
    MergedPage->ShowHealth();
}

void TTimelinePage::ShowCounts() {
    const auto caption = [](QString name, int count) {
        return count > 0 ? name + QStringLiteral(" (%1)").arg(count) : name;
    };
    pgHome->setTabText(pgHome->indexOf(MergedPage),
                       caption(tr("全部"), MergedPage->Reading->NewCount()));
    pgHome->setTabText(pgHome->indexOf(tabAccountHome),
                       caption(tr("主页"), HomeReading->NewCount()));
}

void TTimelinePage::FollowAccount() {
    HomeReading->Hold();
    HomeReading->SetTimeline(CurrentAccount ? "home/" + StatusKey(CurrentAccount->AccountType,
                                                                  CurrentAccount->AccountName)
                                            : std::string());
}

void TTimelinePage::ChoiceChanged() {
    const std::vector<TAccount_Type> types = AccountChooser->ChosenTypes();
    frmUpdateStatus->SetAccountTypes(
        types.empty() ? std::vector<TAccount_Type>{frmUpdateStatus->AccountType} : types);
    frmUpdateStatus->RefreshCounter();
}

void TTimelinePage::AddComposerPictures() {
    ComposerPictures = new TComposerPictures(frmUpdateStatus->pnlUpdateStatus);
    static_cast<QVBoxLayout*>(frmUpdateStatus->pnlUpdateStatus->layout())
        ->insertWidget(1, ComposerPictures);
    ComposerPictures->WatchPaste(frmUpdateStatus->reUpdateStatus);
    // The editor keeps its height; the composer grows by the row of pictures.
    const int height = frmUpdateStatus->height();
    const auto fit = [this, height] {
        frmUpdateStatus->setFixedHeight(height + ComposerPictures->sizeHint().height());
    };
    connect(ComposerPictures, &TComposerPictures::Changed, this, fit);
    fit();
}

void TTimelinePage::AccountChanged() {
    UserChanged();
    FollowAccount();
    TimelineViewer->ClearContexts();
    m_homeFetched.reset();
    ShowOfflineMark();
    ScheduleList->Clear();
    if (!frmUpdateStatus->isHidden())
        ShowComposer(true);
}

void TTimelinePage::ReleaseDraft() {
    m_composerDraft->SetFile(QString());
    MultiPost->Reset();
}

void TTimelinePage::ShowComposer(bool visible) {
    btnUpdateStatus->setVisible(!visible);
    frmUpdateStatus->setVisible(visible);
    AccountChooser->setVisible(visible && CurrentUser && CurrentUser->TotalAccountCount() > 1);
    if (!visible)
        MultiPost->hide();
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
    AccountChooser->Fill();
    ChoiceChanged();
}

void TTimelinePage::btnUpdateStatusClick() {
    ShowComposer(true);
}

void TTimelinePage::frmUpdateStatusbtnUpdateStatusCancelClick() {
    // Cancel is a deliberate act: the text goes, and so does its draft.
    m_composerDraft->Clear();
    ComposerPictures->Clear();
    frmUpdateStatus->ResetInput();
    MultiPost->Reset();
    ShowComposer(false);
}

void TTimelinePage::frmUpdateStatusbtnUpdateStatusOKClick() {
    TAccount* account = CurrentAccount;
    if (!account)
        return;
    const std::vector<TAccount*> chosen = AccountChooser->Chosen();
    if (chosen.empty() && AccountChooser->isVisible()) {
        ShowWarning(tr("请选择要发表的账号！"));
        return;
    }
    if (chosen.size() > 1 || (chosen.size() == 1 && chosen.front() != account)) {
        PostToSeveral(chosen);
        return;
    }
    if (!frmUpdateStatus->CheckLength(account->AccountType))
        return;
    const QString text = frmUpdateStatus->Text();
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    // Keyed from the first attempt: a request that reached the relay but whose answer was lost
    // is not posted again when the outbox sends it.
    const TPostRequest post{.Text = text.toStdString(),
                            .IdempotencyKey = TOutbox::NewKey(),
                            .Pictures = ComposerPictures->Pictures()};
    const std::string accountKey =
        std::string(AccountTypeNames[account->AccountType]) + ":" + account->AccountName;
    const std::string userID = CurrentUser->ID;
    TPostOutcome outcome;
    try {
        outcome = PostStatus(*account, post);
    } catch (const EConnectError&) {
        if (!CurrentUser || CurrentUser->ID != userID)
            throw;
        PostToOutbox(accountKey, post);
        return;
    }
    if (!session.Same() || !PostTaken(outcome))
        return;
    m_composerDraft->Clear();
    ComposerPictures->Clear();
    ShowPrompt(tr("发表成功！"));
    if (!session.Same())
        return;
    ShowPosted(*account, *outcome.Reply);
}

void TTimelinePage::ShowPosted(const TAccount& account, const TNode& status) {
    MergedPage->AddPosted(account, status);
    if (&account != CurrentAccount)
        return;
    const std::unique_ptr<TSNSContext> context = MakeStatusContext(status);
    context->AccountType = account.AccountType;
    TimelineViewer->AddContext(*context);
}

void TTimelinePage::PostToOutbox(const std::string& account, const TPostRequest& post) {
    OutboxList->Queue(account, post);
    m_composerDraft->Clear();
    ComposerPictures->Clear();
    frmUpdateStatus->ResetInput();
    m_shell.NoteRelayReached(false);
    m_shell.SetStatus(tr("无法连接服务器：微博已放入发件箱，恢复连接后自动发送。"), false);
}

void TTimelinePage::PostToSeveral(const std::vector<TAccount*>& accounts) {
    if (MultiPost->Sending() || !frmUpdateStatus->CheckLengths())
        return;
    m_composerDraft->Flush();
    m_sentDraft = m_composerDraft->File();
    MultiPost->Send(frmUpdateStatus->Text(), ComposerPictures->Pictures(), accounts);
}

void TTimelinePage::btnUpdateStatusScheduleClick() {
    TAccount* account = CurrentAccount;
    if (!account || !frmUpdateStatus->CheckLength(account->AccountType))
        return;
    TScheduleDialog dialog(this, TScheduleDialog::Earliest());
    if (dialog.exec() != QDialog::Accepted)
        return;
    QPointer<TTimelinePage> self(this);
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    const TPostOutcome outcome =
        PostStatus(*account, {.Text = frmUpdateStatus->Text().toStdString(),
                              .Pictures = ComposerPictures->Pictures(),
                              .ScheduledAt = TScheduleDialog::UtcText(dialog.When())});
    if (!self || !session.Same() || !PostTaken(outcome))
        return;
    m_composerDraft->Clear();
    ComposerPictures->Clear();
    ShowComposer(false);
    ScheduleList->Refresh();
}

void TTimelinePage::btnTimelineRefreshClick() {
    QPointer<TTimelinePage> self(this);
    const bool merged = pgHome->currentWidget() == MergedPage;
    RunDeferred([self, merged] {
        if (self && merged)
            self->MergedPage->Refresh();
        else if (self)
            self->RefreshTimeline();
        if (self)
            self->ShowOfflineMark();
    });
}

void TTimelinePage::RefreshAsked() {
    // Back online, the new sign-in refills the page.
    if (m_shell.Offline() && m_shell.Reconnect())
        return;
    btnTimelineRefreshClick();
}

void TTimelinePage::ShowOfflineMark() {
    if (!m_shell.Offline()) {
        OfflineMark->hide();
        return;
    }
    if (pgHome->currentWidget() == MergedPage)
        OfflineMark->ShowMerged(MergedPage->Fetched());
    else
        OfflineMark->ShowAccount(m_homeFetched);
}

void TTimelinePage::ShowKeptTimeline() {
    QPointer<TTimelinePage> self(this);
    std::optional<std::chrono::system_clock::time_point> fetched;
    {
        const TRefreshing refreshing(self, m_refreshingTimeline);
        HomeReading->Hold();
        fetched = FillKeptHomeTimeline(*TimelineViewer);
    }
    if (!self)
        return;
    m_homeFetched = fetched;
    HomeReading->Restore();
    m_shell.ShowOfflineStatus();
    ShowOfflineMark();
}

void TTimelinePage::RefreshTimeline() {
    // A second refresh while one waits would add the same rows twice.
    if (m_refreshingTimeline)
        return;
    if (m_shell.Offline()) {
        ShowKeptTimeline();
        return;
    }
    const TClientSession::TWaitScope waiting;
    QPointer<TTimelinePage> self(this);
    bool cached = false;
    bool answered = false;
    {
        const TRefreshing refreshing(self, m_refreshingTimeline);
        m_shell.SetStatus(tr("更新时间线……"), true);
        // A kept post that came due may be on the relay's timeline by now, not in the stored one.
        if (CurrentAccount && ScheduleList->AnyDue())
            Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
        // Read before the fill: a fresh stored timeline is served without asking the relay.
        cached = Cache().PublicTimelineFresh();
        HomeReading->Hold();
        answered = FillHomeTimeline(*TimelineViewer);
    }
    if (!self)
        return;
    if (!answered) {
        // A refusal is not kept: the next refresh asks again.
        if (CurrentAccount)
            Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
        m_shell.SetStatus(tr("刷新失败：服务器没有给出时间线。"), false);
        return;
    }
    HomeReading->Restore();
    if (!cached) {
        m_shell.NoteRelayReached(true);
        OutboxList->RelayAnswered();
    }
    // Listed posts come due, wait or fail meanwhile; an empty list is filled when the person
    // schedules one, which keeps a plain refresh to one request.
    if (!cached && !ScheduleList->Rows().empty())
        ScheduleList->Refresh();
    if (!self)
        return;
    m_shell.SetStatus(cached && m_shell.RelayUnreachable()
                          ? tr("无法连接服务器：显示的是5分钟内保存的时间线。")
                          : tr("更新成功！"),
                      false);
}

} // namespace quillet

/*
 * Shows the merged home timeline with a hidden bar of troubled accounts above it and the
 * new-statuses bar of TReadingPosition between them. UserChanged clears the rows, failure reasons,
 * fetch times and account health once the relay user changes. Refresh fills the viewer through
 * FillMergedTimeline, from the relay or, when the shell is offline, from kept timelines. Each
 * account's outcome comes back through Note, which records it and has the shell redraw the health
 * marks. ShowHealth rebuilds one row per troubled account, and ButtonClick sends status buttons to
 * ExtraTabs with an account that brought the row.
 */
#include "ui/MergedPage.h"

#include "service/AccountHealth.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/AccountTrouble.h"
#include "ui/ExtraTabs.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "ui/ReadingPosition.h"
#include "ui/Refusal.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet {

TMergedPage::TMergedPage(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("MergedPage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    HealthBar = new QWidget(this);
    HealthBar->setObjectName("MergedHealthBar");
    m_healthRows = new QVBoxLayout(HealthBar);
    m_healthRows->setContentsMargins(4, 2, 4, 2);
    m_healthRows->setSpacing(2);
    HealthBar->hide();
    layout->addWidget(HealthBar);
    Viewer = new TMergedViewer(this);
    Viewer->setObjectName("MergedViewer");
    Reading = new TReadingPosition(*Viewer, this);
    Reading->SetTimeline("all");
    layout->addWidget(Reading->NewBar);
    layout->addWidget(Viewer, 1);
    NameViews(Viewer, tr("全部"));
    // The handler is built and called at once, so anything ButtonClick throws reaches the
    // application's handler instead of escaping the viewer's callback.
    Viewer->OnSNSButtonClick = [this](TSNSViewer*, TreButtonTypeElement button, TNode* node) {
        TMainForm::Handler([=, this] { ButtonClick(button, node); })();
    };
    Viewer->OnSNSLinkClick = shell.ExtraTabs().SNSLinkHandler();
}

void TMergedPage::UserChanged() {
    // With nobody signed in the id is empty, so signing out always differs from a signed-in user's
    // id.
    const std::string id = CurrentUser ? CurrentUser->ID : std::string();
    // Rows read from the cache go too once the relay answers again.
    if (id == m_userID && !(m_fromCache && !m_shell.Offline()))
        return;
    // The same user passes the early return too when the rows came from the cache and the shell is
    // no longer offline, so kept rows are dropped once the relay answers.
    m_userID = id;
    m_filled = false;
    m_fromCache = false;
    m_failed.clear();
    m_fetched.clear();
    // Health marks belong to the old user's accounts; with them and m_failed emptied, ShowHealth
    // draws from nothing kept.
    AccountHealth().Forget();
    Viewer->Reset();
    Reading->Hold();
    ShowHealth();
}

void TMergedPage::Refresh() {
    TUser* user = CurrentUser;
    // A second refresh while one waits would place every row twice.
    if (!user || m_refreshing)
        return;
    const TClientSession::TWaitScope waiting;
    QPointer<TMergedPage> self(this);
    m_refreshing = true;
    // Filled turns true as soon as a refresh starts, even one that fails or does not complete.
    m_filled = true;
    m_failed.clear();
    m_fetched.clear();
    // Chosen once per refresh: it picks the Kept or Relay source, the busy text and the final
    // status.
    m_fromCache = m_shell.Offline();
    Reading->Hold();
    m_shell.SetStatus(m_fromCache ? tr("读取保存的时间线……") : tr("更新全部时间线……"), true);
    bool completed = false;
    try {
        completed = FillMergedTimeline(
            *Viewer, *user,
            [this, self](const auto& outcome) {
                // The fill may run events while it waits, and the page can be destroyed then; self
                // tells whether Note still has a page to write to.
                if (self)
                    Note(outcome);
            },
            m_fromCache ? TMergedSource::Kept : TMergedSource::Relay);
    } catch (...) {
        // Clears the flag before rethrowing, or every later Refresh would return at once.
        if (self)
            self->m_refreshing = false;
        throw;
    }
    if (!self)
        return;
    m_refreshing = false;
    // A fill that did not complete skips restoring the reading position and the final status.
    if (!completed)
        return;
    Reading->Restore();
    if (m_fromCache) {
        m_shell.ShowOfflineStatus();
        return;
    }
    // Success needs both no recorded failure and a hidden health bar; one rate-limited account
    // shows the bar and so gives the second text.
    m_shell.SetStatus(m_failed.empty() && HealthBar->isHidden()
                          ? tr("更新成功！")
                          : tr("更新完成，有的账号没有读到。"),
                      false);
}

void TMergedPage::AddPosted(const TAccount& account, const TNode& status) {
    // Rows of nobody yet: the first refresh brings the post with the rest.
    if (!m_filled || !CurrentUser || CurrentUser->ID != m_userID)
        return;
    Viewer->PlaceStatus({account.AccountType, account.AccountName, account.AccountInfo.ScreenName},
                        status);
}

void TMergedPage::Note(const TMergedAccountResult& outcome) {
    const TAccountBadge& account = outcome.Account;
    switch (outcome.Result) {
    case TMergedFetch::Filled:
        // A Fetched time means the rows came from a kept timeline: only the time is kept, and
        // neither the account's health nor the relay's reach is touched.
        if (outcome.Fetched) {
            m_fetched.emplace_back(account, *outcome.Fetched);
            break;
        }
        AccountHealth().MarkWell(account);
        m_shell.NoteRelayReached(true);
        break;
    // Passing failures go to m_failed under (network number, name), the key ShowHealth looks up;
    // expiry and rate limits go to AccountHealth instead.
    case TMergedFetch::NotKept:
        m_failed[{int(account.Network), account.Name}] = tr("没有保存的时间线");
        break;
    case TMergedFetch::Expired:
        AccountHealth().MarkExpired(account);
        break;
    case TMergedFetch::RateLimited:
        AccountHealth().MarkRateLimited(account, outcome.RetryAfter);
        break;
    case TMergedFetch::Unreachable:
        m_failed[{int(account.Network), account.Name}] = tr("网络连接失败");
        break;
    case TMergedFetch::Refused:
        m_failed[{int(account.Network), account.Name}] = RefusalMessage(outcome.Refusal);
        break;
    }
    // Runs after every outcome, so the marks grow while the refresh is still going.
    m_shell.ShowAccountHealth();
}

void TMergedPage::ShowHealth() {
    // The button clicked to get here may be among the rows: they go once its click is over.
    while (QLayoutItem* item = m_healthRows->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            // Taking the row off HealthBar at once hides it from the new layout; deleteLater frees
            // it only after the current click returns.
            row->setParent(nullptr);
            row->deleteLater();
        }
        // takeAt hands the layout item to the caller, which must delete it.
        delete item;
    }
    TUser* user = CurrentUser;
    bool any = false;
    for (int type = 0; user && type < AccountTypeCount; ++type) {
        for (int i = 0; i < user->AccountCount(TAccount_Type(type)); ++i) {
            const TAccount* account = user->GetAccount(TAccount_Type(type), i);
            const TAccountBadge badge{account->AccountType, account->AccountName,
                                      account->AccountInfo.ScreenName};
            const TAccountState state = AccountHealth().Of(badge);
            const auto failed = m_failed.find({type, account->AccountName});
            // Trouble from AccountHealth wins: an account both expired and in m_failed shows the
            // expiry text.
            QString reason = TroubleText(state);
            if (reason.isEmpty() && failed != m_failed.end())
                reason = failed->second;
            if (reason.isEmpty())
                continue;
            any = true;
            auto* row = new QWidget(HealthBar);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            auto* label = new QLabel(
                QStringLiteral("⚠ ") + BadgeText(badge) + QStringLiteral("：") + reason, row);
            label->setObjectName("lblAccountTrouble");
            rowLayout->addWidget(label, 1);
            // Only an expired account gets a reauthorize button; other rows are text alone.
            if (state.Trouble == TAccountTrouble::Expired) {
                auto* again = new QPushButton(tr("重新授权"), row);
                again->setObjectName("btnReauthorizeRow");
                again->setAccessibleName(tr("重新授权") + QStringLiteral(" ") + BadgeText(badge));
                // Network and name are copied so the click handler does not depend on the loop's
                // badge.
                const TAccount_Type network = badge.Network;
                const std::string name = badge.Name;
                connect(again, &QPushButton::clicked, this,
                        TMainForm::Handler(
                            [this, network, name] { Reauthorize(m_shell, network, name); }));
                rowLayout->addWidget(again);
            }
            m_healthRows->addWidget(row);
        }
    }
    HealthBar->setVisible(any);
}

void TMergedPage::ButtonClick(TreButtonTypeElement button, TNode* node) {
    const TMergedContext* context = Viewer->ContextOfNode(node);
    TUser* user = CurrentUser;
    if (!context || context->Badges.empty() || !user)
        return;
    // Through the first account that brought the row: one of the network the status is on.
    const TAccountBadge& badge = context->Badges.front();
    // The account may have been removed since the row was placed; then the click does nothing.
    TAccount* account = user->GetAccount(badge.Network, badge.Name);
    if (!account)
        return;
    m_shell.ExtraTabs().reTimelineSNSButtonClick(Viewer, button, node, account);
}

} // namespace quillet

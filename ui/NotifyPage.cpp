/*
 * Builds the notification page and runs its background poll. tmrNotify calls tmrNotifyTimer, which
 * asks the relay through the main form, appends each notification to NotifyViewer, trims the list
 * to the newest MaxNotifyRows and updates the 消息 caption. A failed poll doubles the timer interval
 * up to NotifyMaxInterval and sets an "outage" property on the status line. The next answered poll
 * restores NotifyInterval and, if that property is set, says the connection is back. Clicks on
 * mention and comment rows open a status tab or a comment tab for a copy of the clicked status.
 */
#include "ui/NotifyPage.h"

#include "data/XMLObj.h"
#include "net/web_connect.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/ExtraTabs.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "views/NotifyView.h"
#include "widgets/NavBar.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace quillet {

TNotifyPage::TNotifyPage(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("NotifyPage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    lblNotifyEmpty = new QLabel(tr("暂时没有新消息。新的评论和提到你的微博会出现在这里。"), this);
    lblNotifyEmpty->setObjectName("lblNotifyEmpty");
    lblNotifyEmpty->setContentsMargins(12, 12, 12, 12);
    lblNotifyEmpty->setWordWrap(true);
    layout->addWidget(lblNotifyEmpty);
    NotifyViewer = new TNotifyViewer(this);
    NotifyViewer->setObjectName("NotifyViewer");
    NameViews(NotifyViewer, tr("消息"));
    layout->addWidget(NotifyViewer);

    tmrNotify = new QTimer(this);
    tmrNotify->setObjectName("tmrNotify");
    tmrNotify->setInterval(NotifyInterval);
    connect(tmrNotify, &QTimer::timeout, this, TMainForm::Handler([this] { tmrNotifyTimer(); }));
    // The viewer's callback goes through TMainForm::Handler like the Qt connections, with its
    // arguments copied into the inner lambda.
    NotifyViewer->OnNotifyClick = [this](TNotifyViewer* sender, TNode* object,
                                         const std::string& objectID, const std::string& type) {
        TMainForm::Handler(
            [=, this] { NotifyViewerNotifyClick(sender, object, objectID, type); })();
    };
}

void TNotifyPage::StartPolling(bool notify) {
    // Starting with NotifyInterval also undoes any backed-off interval left by failed polls.
    if (notify)
        tmrNotify->start(NotifyInterval);
    else
        tmrNotify->stop();
}

void TNotifyPage::StopPolling() {
    tmrNotify->stop();
}

void TNotifyPage::tmrNotifyTimer() {
    // One poll at a time: a tick while the last one still waits is skipped.
    if (m_polling || !CurrentAccount || CurrentAccount->AccountType == atTwitter)
        return;
    // The page may be destroyed while AskRelay waits, so every path after the wait checks the
    // guarded pointer before touching members.
    QPointer<TNotifyPage> self(this);
    // Set before the request so that ticks arriving during the wait return early at the check
    // above.
    m_polling = true;
    std::optional<TRelayAnswer> answer;
    // Nobody asked for this poll: a relay that cannot be reached or turns it away is said in the
    // status line, never in a box; an expired account still signs out with its message.
    try {
        answer = m_shell.AskRelay(Notifications);
    } catch (const EConnectError&) {
        if (self) {
            self->m_polling = false;
            self->m_shell.NoteRelayReached(false);
            self->NotifyPollFailed(tr("无法连接服务器"));
        }
        return;
    } catch (const ERateLimitError&) {
        if (self) {
            self->m_polling = false;
            self->NotifyPollFailed(tr("访问过于频繁"));
        }
        return;
    } catch (...) {
        // Any other error still clears the flag before it propagates; otherwise every later tick
        // would be skipped.
        if (self)
            self->m_polling = false;
        throw;
    }
    if (!self)
        return;
    m_polling = false;
    // None: the account changed while the poll waited; its notifications are not this one's.
    if (!answer)
        return;
    NotifyPollAnswered();
    const TNodeDict* reply = answer->Reply.get();
    const TNodeDict* counts = DictAt(reply, "counts");
    if (!counts || !counts->ContainsKey("count"))
        throw EConvertError("notify reply without a count");
    const std::int64_t count = counts->GetByKey("count")->AsInteger();
    const TNodeList* notifies = ListAt(reply, "notifies");
    // Items are taken by position 1 through count. With count 3 and a two-item list, rows 1 and 2
    // are added, and then at i = 3 the list is trimmed and the reply is rejected.
    for (std::int64_t i = 1; i <= count; ++i) {
        if (!notifies || i > notifies->Count()) {
            KeepNewestNotifications();
            throw EConvertError("notify reply with fewer items than its count");
        }
        TNotifyContext context;
        context.Node = std::make_unique<TNodeDict>();
        context.Node->Assign(*notifies->GetItem(i));
        NotifyViewer->AddContext(context);
    }
    KeepNewestNotifications();
    // The empty-list text is shown only while the viewer holds no rows at all.
    lblNotifyEmpty->setVisible(NotifyViewer->Contexts.empty());
    // The caption shows this poll's count, not the number of rows kept.
    m_shell.nbitemNotify->SetCaption(tr("消息(") + QString::number(count) + ")");
    emit NotificationsArrived(int(count));
}

void TNotifyPage::NotifyPollFailed(const QString& reason) {
    // Backoff from the default 5000 ms: 10000, 20000, 40000, then 60000, because 80000 is capped
    // at NotifyMaxInterval.
    const int next = std::min(tmrNotify->interval() * 2, NotifyMaxInterval);
    tmrNotify->setInterval(next);
    // Only the text: the busy strip belongs to whatever the person is waiting for.
    m_shell.StatusBar->setText(
        reason + tr("，暂时收不到消息；%1秒后自动重试。").arg(std::max(1, (next + 999) / 1000)));
    // The marker lets NotifyPollAnswered announce the reconnection once, only after a failure.
    m_shell.StatusBar->setProperty("outage", true);
    m_shell.nbitemNotify->SetCaption(tr("消息(!)"));
}

void TNotifyPage::NotifyPollAnswered() {
    m_shell.NoteRelayReached(true);
    tmrNotify->setInterval(NotifyInterval);
    QLabel* status = m_shell.StatusBar;
    if (!status->property("outage").toBool())
        return;
    status->setProperty("outage", false);
    status->setText(tr("已重新连接到服务器。"));
}

void TNotifyPage::KeepNewestNotifications() {
    auto& rows = NotifyViewer->Contexts;
    if (rows.size() <= MaxNotifyRows)
        return;
    // The last MaxNotifyRows rows are moved out, since rows are appended at the end. With 503
    // rows, the first 3 are dropped and the other 500 are added again after the clear.
    std::vector<std::unique_ptr<TCustomContext>> kept(
        std::make_move_iterator(rows.end() - MaxNotifyRows), std::make_move_iterator(rows.end()));
    NotifyViewer->ClearContexts();
    for (const auto& row : kept)
        NotifyViewer->AddContext(*row);
}

void TNotifyPage::NotifyViewerNotifyClick(TNotifyViewer* /*sender*/, TNode* object,
                                          const std::string& objectID,
                                          const std::string& notifyType) {
    if (!object)
        return;
    // Only mentions and comments open anything; other types and rows without an object are
    // ignored.
    if (notifyType != "mention_status" && notifyType != "comment")
        return;
    // The list may drop its rows while a frame is built: keep a copy of the status.
    TNodeDict status;
    status.Assign(*object);
    const QString caption =
        QString::fromStdString(TextAt(DictAt(&status, "user"), "screen_name")) + tr("的微博");
    // A mention opens a status tab named mention_status_<id> on the extra page.
    if (notifyType == "mention_status") {
        m_shell.ShowPage(m_shell.tabExtra);
        m_shell.ExtraTabs().OpenExtraTab(vkStatus, caption, &status,
                                         QString::fromStdString("mention_status_" + objectID));
        return;
    }
    const QString name = QString::fromStdString("comment_" + objectID);
    // For a current account that is not on Twitter, a comment opens the comment tab. With no
    // account or a Twitter account, it opens a comment view on the extra page instead.
    if (CurrentAccount && CurrentAccount->AccountType != atTwitter) {
        m_shell.ExtraTabs().OpenCommentTab(status, objectID, name);
        return;
    }
    m_shell.ShowPage(m_shell.tabExtra);
    m_shell.ExtraTabs().OpenExtraTab(vkComment, caption, &status, name);
}

} // namespace quillet

/*
 * Posts one text with pictures to several accounts of the current relay user and lists each
 * account's result with a retry button. Send makes a target per account, each with an idempotency
 * key that is reused while the text and pictures stay the same, and Start queues the chosen
 * targets. StartNext and SendOne post them one by one through zero-delay timers, counting
 * m_pending down to Finished, which writes the summary and emits AllPosted when every target is
 * done. Reset bumps m_batch so that timers and sends of the old batch return without effect; a
 * sign-out during a send resets.
 */
#include "ui/MultiPost.h"

#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "ui/Refusal.h"
#include "widgets/Translation.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>

namespace quillet {

namespace {

// The key is "typename:accountname", split at the first colon, so "t:a:b" gives the type text "t"
// and the name "a:b"; null for no user, no colon, an unknown type or an unknown account.
TAccount* AccountOfKey(const std::string& key) {
    const size_t colon = key.find(':');
    if (!CurrentUser || colon == std::string::npos)
        return nullptr;
    const std::optional<TAccount_Type> type = AccountTypeOf(key.substr(0, colon));
    return type ? CurrentUser->GetAccount(*type, key.substr(colon + 1)) : nullptr;
}

// The screen name is preferred, with the account name when it is empty, after the network's
// translated caption.
QString ShownName(const TAccount& account) {
    const std::string& name = account.AccountInfo.ScreenName.empty()
                                  ? account.AccountName
                                  : account.AccountInfo.ScreenName;
    return Translated(AccountTypeCaptions[account.AccountType]) + " " + Q(name);
}

QString StateText(const TMultiPost::TTarget& target) {
    switch (target.State) {
    case TMultiPost::TState::Sending:
        return TMultiPost::tr("发表中……");
    case TMultiPost::TState::Posted:
        return TMultiPost::tr("已发表");
    case TMultiPost::TState::Repeated:
        return TMultiPost::tr("重复：%1").arg(target.Detail);
    case TMultiPost::TState::Refused:
        return TMultiPost::tr("被拒绝：%1").arg(target.Detail);
    case TMultiPost::TState::Failed:
        return TMultiPost::tr("失败：%1").arg(target.Detail);
    case TMultiPost::TState::Queued:
        return TMultiPost::tr("无法连接，已放入发件箱");
    }
    return {};
}

// Done targets are left out of a retry; Sending, Refused and Failed ones are sent again.
bool Done(const TMultiPost::TTarget& target) {
    return target.State == TMultiPost::TState::Posted ||
           target.State == TMultiPost::TState::Repeated ||
           target.State == TMultiPost::TState::Queued;
}

} // namespace

TMultiPost::TMultiPost(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("MultiPost");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 2);
    lstResults = new QListWidget(this);
    lstResults->setObjectName("lstPostResults");
    lstResults->setAccessibleName(tr("各账号的发表结果"));
    lstResults->setMaximumHeight(72);
    layout->addWidget(lstResults, 1);
    btnRetry = new QPushButton(tr("重试"), this);
    btnRetry->setObjectName("btnRetryPost");
    btnRetry->setAccessibleName(tr("重试失败的账号"));
    btnRetry->setFixedSize(75, 21);
    layout->addWidget(btnRetry, 0, Qt::AlignTop);
    connect(btnRetry, &QPushButton::clicked, this, TMainForm::Handler([this] { btnRetryClick(); }));
    hide();
}

// One random key per account string, made on the first ask and kept until m_keys is cleared, so
// every retry of the same post to that account carries the same key.
std::string TMultiPost::KeyFor(const std::string& account) {
    std::string& key = m_keys[account];
    if (key.empty())
        key = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return key;
}

void TMultiPost::Send(const QString& text, std::vector<TPostPicture> pictures,
                      const std::vector<TAccount*>& accounts) {
    if (Sending() || !CurrentUser)
        return;
    // The keys belong to this text and these pictures: another one is another post.
    QString post = text;
    // Each picture adds its path and byte count, so the same text with a picture of another size
    // clears the keys and starts a new post.
    for (const TPostPicture& picture : pictures)
        post += QStringLiteral("\n%1:%2").arg(Q(picture.FilePath)).arg(picture.Bytes.size());
    if (post != m_keysText) {
        m_keys.clear();
        m_keysText = post;
    }
    m_text = text;
    m_pictures = std::move(pictures);
    m_userID = CurrentUser->ID;
    // The previous post's targets and their results are replaced.
    m_targets.clear();
    std::vector<size_t> all;
    for (const TAccount* account : accounts) {
        TTarget target;
        // Built in the form AccountOfKey splits apart again when the send runs.
        target.Account =
            std::string(AccountTypeNames[account->AccountType]) + ":" + account->AccountName;
        target.Type = account->AccountType;
        target.Shown = ShownName(*account);
        target.Key = KeyFor(target.Account);
        all.push_back(m_targets.size());
        m_targets.push_back(std::move(target));
    }
    Start(all);
}

void TMultiPost::btnRetryClick() {
    // A retry needs the user who sent; it resends only the targets that are not done, with their
    // old keys.
    if (Sending() || !CurrentUser || CurrentUser->ID != m_userID)
        return;
    std::vector<size_t> again;
    for (size_t i = 0; i < m_targets.size(); ++i) {
        if (!Done(m_targets[i]))
            again.push_back(i);
    }
    Start(again);
}

void TMultiPost::Reset() {
    // Timers and sends still waiting compare their batch with this one and drop out.
    ++m_batch;
    m_queue.clear();
    m_pending = 0;
    m_targets.clear();
    m_keys.clear();
    m_keysText.clear();
    lstResults->clear();
    hide();
}

void TMultiPost::Start(const std::vector<size_t>& indexes) {
    if (indexes.empty())
        return;
    for (size_t i : indexes)
        m_targets[i].State = TState::Sending;
    // Counts only this start's targets: 3 accounts with 1 failed give 1 on retry, and Finished
    // runs when it reaches 0.
    m_pending = int(indexes.size());
    m_shell.SetStatus(tr("正在发表到%1个账号……").arg(indexes.size()), true);
    ShowResults();
    m_queue.assign(indexes.begin(), indexes.end());
    StartNext(m_batch);
}

// Each send asks for the next before it waits: a wait's event loop runs what was posted after
// the loop around it began, so every request is on its way before the first answer comes.
void TMultiPost::StartNext(std::uint64_t batch) {
    QPointer<TMultiPost> self(this);
    QTimer::singleShot(0, this, TMainForm::Handler([self, batch] {
                           if (!self || batch != self->m_batch || self->m_queue.empty())
                               return;
                           const size_t index = self->m_queue.front();
                           self->m_queue.pop_front();
                           // With a queue of 0, 1 and 2, the first timer takes 0, schedules
                           // another and sends 0; while 0 waits, that timer takes 1 and schedules
                           // the one for 2.
                           if (!self->m_queue.empty())
                               self->StartNext(batch);
                           self->SendOne(index, batch);
                       }));
}

void TMultiPost::SendOne(size_t index, std::uint64_t batch) {
    if (batch != m_batch)
        return;
    // The user who sent is gone, so the results belong to nobody.
    if (!CurrentUser || CurrentUser->ID != m_userID) {
        Reset(); // signed out before this send began
        return;
    }
    // An account removed since Send ends as Failed with the "account gone" text.
    TAccount* account = AccountOfKey(m_targets[index].Account);
    TState state = TState::Failed;
    QString detail = tr("账号已不在");
    if (account) {
        const TClientSession::TWaitScope waiting;
        const TSessionGuard session;
        QPointer<TMultiPost> self(this);
        const TPostRequest post{.Text = m_text.toStdString(),
                                .IdempotencyKey = m_targets[index].Key,
                                .Pictures = m_pictures};
        try {
            const TPostOutcome outcome = PostStatus(*account, post);
            // Any result other than Posted or Repeated counts as Refused.
            state = outcome.Result == TPostResult::Posted     ? TState::Posted
                    : outcome.Result == TPostResult::Repeated ? TState::Repeated
                                                              : TState::Refused;
            // The client's own words for what the relay said, its text beneath.
            detail =
                outcome.Result == TPostResult::Posted ? QString() : RefusalMessage(outcome.Refusal);
            // Posted is emitted only with a reply, while the page lives, the batch is current and
            // the session guard still reports the same session.
            if (self && outcome.Result == TPostResult::Posted && outcome.Reply &&
                batch == m_batch && session.Same())
                emit Posted(*account, *outcome.Reply);
        } catch (const EConnectError& e) {
            // The connection error stays as the detail unless the outbox takes the post; if
            // OnUnreachable throws, its message replaces it and the target stays Failed.
            detail = Q(e.what());
            // Still this user's (a wait may have signed them out): the post waits in their outbox.
            if (self && batch == m_batch && CurrentUser && CurrentUser->ID == m_userID &&
                OnUnreachable) {
                try {
                    OnUnreachable(m_targets[index].Account, post);
                    state = TState::Queued;
                } catch (const std::exception& kept) {
                    detail = Q(kept.what());
                }
            }
        } catch (const std::exception& e) {
            detail = Q(e.what());
        }
        // A switch of account leaves these results standing (they are per account); a sign-out
        // or a Reset makes them nobody's.
        if (!self || batch != m_batch)
            return;
        // A changed session with the same user keeps the results; with another user or none they
        // are reset.
        if (!session.Same() && (!CurrentUser || CurrentUser->ID != m_userID)) {
            Reset();
            return;
        }
    }
    // Only here does a target leave Sending; every return above this leaves m_pending as it is.
    m_targets[index].State = state;
    m_targets[index].Detail = detail;
    --m_pending;
    ShowResults();
    if (m_pending == 0)
        Finished();
}

void TMultiPost::Finished() {
    // Queued targets count as done but are not posted: 4 targets with 2 posted, 1 queued and 1
    // failed give "2/4" and "1 in the outbox", and the keys stay for the retry.
    const auto done = std::count_if(m_targets.begin(), m_targets.end(), Done);
    const auto queued = std::count_if(m_targets.begin(), m_targets.end(),
                                      [](const TTarget& t) { return t.State == TState::Queued; });
    const QString status =
        tr("发表完成：%1/%2个账号已有这条微博。").arg(done - queued).arg(m_targets.size());
    m_shell.SetStatus(queued == 0 ? status : status + tr("%1个账号的已放入发件箱。").arg(queued),
                      false);
    if (size_t(done) != m_targets.size())
        return;
    // Every account has it: the next post of the same text is a new post with new keys.
    m_keys.clear();
    m_keysText.clear();
    emit AllPosted();
}

void TMultiPost::ShowResults() {
    // The whole list is rebuilt on each change, with each line also given as its accessible text.
    lstResults->clear();
    for (const TTarget& target : m_targets) {
        const QString line = target.Shown + "：" + StateText(target);
        auto* item = new QListWidgetItem(line, lstResults);
        item->setData(Qt::AccessibleTextRole, line);
    }
    // Retry is offered only while nothing is being sent and some target is not done.
    const bool retry = !Sending() && std::any_of(m_targets.begin(), m_targets.end(),
                                                 [](const TTarget& t) { return !Done(t); });
    btnRetry->setVisible(retry);
    show();
}

} // namespace quillet

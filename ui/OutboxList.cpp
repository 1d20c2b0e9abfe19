/*
 * Shows and drives the outbox of the signed-in user. UserChanged opens and loads that user's
 * outbox file, Queue adds posts to it, and SendNow sends waiting entries one at a time. Sending
 * stops when none are left, when the relay cannot be reached, or when the user changes. The retry
 * timer runs only while some entry waits. Show rebuilds every row from the outbox's entries after
 * each change, and disables edit and cancel for the entry being sent.
 */
#include "ui/OutboxList.h"

#include "service/ClientSession.h"
#include "service/User_Intf.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "ui/Refusal.h"
#include "widgets/MessageBox.h"
#include "widgets/Translation.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

namespace quillet {

namespace {

// The account as the lists show it: its network and screen name, or its key when the user has
// it no longer.
QString ShownAccount(const std::string& key) {
    // A key such as "sina:alice" splits at its first colon into the network part "sina" and the
    // account name "alice".
    const size_t colon = key.find(':');
    const std::optional<TAccount_Type> type = AccountTypeOf(key.substr(0, colon));
    const TAccount* account =
        type && CurrentUser ? CurrentUser->GetAccount(*type, key.substr(colon + 1)) : nullptr;
    // The raw key is shown when the network is unknown, nobody is signed in, or the user no longer
    // has the account.
    if (!account)
        return Q(key);
    const std::string& name = account->AccountInfo.ScreenName.empty()
                                  ? account->AccountName
                                  : account->AccountInfo.ScreenName;
    return Translated(AccountTypeCaptions[account->AccountType]) + " " + Q(name);
}

// A long post is shown by its beginning; the whole text is the row's tooltip.
QString Shortened(const QString& text) {
    // A 60-character text is shown whole; a 61-character one shows its first 60 characters
    // followed by "…".
    constexpr int Shown = 60;
    return text.size() <= Shown ? text : text.left(Shown) + QStringLiteral("…");
}

// Only Waiting entries count; refused entries alone do not keep the retry timer running.
bool AnyWaiting(const TOutbox& outbox) {
    return std::any_of(outbox.Entries().begin(), outbox.Entries().end(), [](const auto& entry) {
        return entry.State == TOutboxEntry::TState::Waiting;
    });
}

} // namespace

TOutboxList::TOutboxList(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("OutboxList");
    setAccessibleName(tr("发件箱"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(2);
    layout->addWidget(new QLabel(tr("发件箱（恢复连接后自动发送）："), this));
    m_items = new QVBoxLayout;
    layout->addLayout(m_items);
    m_timer = new QTimer(this);
    m_timer->setObjectName("OutboxRetryTimer");
    m_timer->setInterval(RetryMs);
    connect(m_timer, &QTimer::timeout, this, TMainForm::Handler([this] { SendNow(); }));
    setVisible(false);
}

void TOutboxList::UserChanged() {
    const std::string userID = CurrentUser ? CurrentUser->ID : std::string();
    // The same user keeps the open outbox, so it is not loaded again.
    if (userID == m_userID)
        return;
    m_userID = userID;
    m_outbox.reset();
    if (!userID.empty()) {
        m_outbox = std::make_shared<TOutbox>(TOutbox::PathFor(userID));
        const TOutbox::TLoadReport report = m_outbox->Load();
        // Unreadable entries are reported once per load, with where the original file was kept or
        // a note that it could not be saved.
        if (report.Unreadable > 0)
            ShowWarning(tr("发件箱中有%1条微博无法读取，已保留原文件：%2")
                            .arg(report.Unreadable)
                            .arg(report.KeptAt.empty() ? tr("（无法另存）") : Q(report.KeptAt)));
    }
    Show();
    // What waits from an earlier run goes as soon as the window is up.
    if (m_timer->isActive())
        QTimer::singleShot(0, this, TMainForm::Handler([this] { SendNow(); }));
}

void TOutboxList::Queue(const std::string& account, const TPostRequest& post) {
    // While no user's outbox is open, the post is not kept.
    if (!m_outbox)
        return;
    m_outbox->Add(account, post);
    Show();
}

void TOutboxList::SendNow() {
    if (!m_outbox || !CurrentUser || CurrentUser->ID != m_userID || m_outbox->Sending())
        return;
    // The outbox and user ID are copied so that a sign-out or user change during a send can be
    // detected. The local shared pointer keeps the old outbox alive until the send returns.
    const std::shared_ptr<TOutbox> outbox = m_outbox;
    const std::string userID = m_userID;
    QPointer<TOutboxList> self(this);
    int sent = 0;
    for (;;) {
        TOutboxSend result = TOutboxSend::Idle;
        {
            const TClientSession::TWaitScope waiting;
            result = outbox->SendNext(*CurrentUser);
        }
        // The list was destroyed, or another outbox was opened, while the send waited; that outbox
        // is no longer this list's to show.
        if (!self || self->m_outbox != outbox)
            return;
        sent += result == TOutboxSend::Sent;
        Show();
        // The loop stops when nothing is left (Idle) or the relay is unreachable, which leaves the
        // rest for the timer, or when the user changed. Other results move on to the next entry.
        if (result == TOutboxSend::Idle || result == TOutboxSend::Unreachable || !CurrentUser ||
            CurrentUser->ID != userID)
            break;
    }
    if (sent > 0)
        m_shell.SetStatus(tr("发件箱：已发表%1条微博。").arg(sent), false);
}

void TOutboxList::RelayAnswered() {
    // The send is deferred to the next event-loop turn rather than run inside the caller, and only
    // if something waits and no send is in progress.
    if (m_outbox && AnyWaiting(*m_outbox) && !m_outbox->Sending())
        QTimer::singleShot(0, this, TMainForm::Handler([this] { SendNow(); }));
}

void TOutboxList::Edit(const std::string& key, const QString& text) {
    if (m_outbox && m_outbox->Edit(key, text.toStdString()))
        Show();
}

void TOutboxList::Cancel(const std::string& key) {
    if (m_outbox && m_outbox->Cancel(key))
        Show();
}

void TOutboxList::AskEdit(const std::string& key) {
    if (!m_outbox)
        return;
    const auto& entries = m_outbox->Entries();
    // The entry may have been sent or cancelled since its row was drawn; then there is nothing to
    // edit.
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&key](const TOutboxEntry& entry) { return entry.Key == key; });
    if (it == entries.end())
        return;
    bool accepted = false;
    const QString text = QInputDialog::getMultiLineText(this, tr("编辑发件箱中的微博"),
                                                        tr("内容："), Q(it->Text), &accepted);
    // Cancelling the dialog, or leaving only whitespace, keeps the post unchanged.
    if (accepted && !text.trimmed().isEmpty())
        Edit(key, text);
}

QString TOutboxList::StateText(const TOutboxEntry& entry) const {
    // The entry being sent is reported first, whatever its state. This is only called from Show,
    // after m_outbox has been checked.
    if (entry.Key == m_outbox->SendingKey())
        return tr("发送中……");
    if (entry.State == TOutboxEntry::TState::Waiting)
        return tr("等待发送");
    // The account-gone marker is translated directly; every other reason goes through
    // RefusalMessage.
    const QString reason =
        entry.Reason == OutboxAccountGoneText
            ? QCoreApplication::translate("quillet", OutboxAccountGoneText.data())
            : RefusalMessage(entry.Reason);
    return tr("被拒绝：%1").arg(reason);
}

void TOutboxList::Show() {
    // Old rows leave at once (a handler of one of their buttons may still be running, so they
    // are deleted later), so that nothing finds two rows for one entry meanwhile.
    while (QLayoutItem* item = m_items->takeAt(0)) {
        QWidget* row = item->widget();
        row->hide();
        row->setParent(nullptr);
        row->deleteLater();
        delete item;
    }
    const bool any = m_outbox && !m_outbox->Entries().empty();
    // The timer is started only if inactive, so that redrawing does not restart its countdown.
    if (any && AnyWaiting(*m_outbox)) {
        if (!m_timer->isActive())
            m_timer->start();
    } else {
        m_timer->stop();
    }
    setVisible(any);
    if (!any)
        return;
    for (const TOutboxEntry& entry : m_outbox->Entries()) {
        auto* line = new QWidget(this);
        line->setObjectName(QStringLiteral("outbox-%1").arg(Q(entry.Key)));
        auto* bar = new QHBoxLayout(line);
        bar->setContentsMargins(0, 0, 0, 0);
        const QString text = Q(entry.Text);
        const QString caption =
            tr("%1：%2（%3）").arg(ShownAccount(entry.Account), Shortened(text), StateText(entry));
        auto* label = new QLabel(caption, line);
        label->setObjectName("lblOutboxEntry");
        label->setAccessibleName(caption);
        label->setToolTip(text);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
        label->setFocusPolicy(Qt::TabFocus);
        bar->addWidget(label, 1);
        auto* edit = new QPushButton(tr("编辑"), line);
        edit->setObjectName("btnEditOutbox");
        edit->setAccessibleName(tr("编辑发件箱中的微博：%1").arg(Shortened(text)));
        auto* cancel = new QPushButton(tr("取消发送"), line);
        cancel->setObjectName("btnCancelOutbox");
        cancel->setAccessibleName(tr("取消发送：%1").arg(Shortened(text)));
        // The entry in flight cannot be edited or cancelled until its send returns.
        const bool sending = entry.Key == m_outbox->SendingKey();
        edit->setEnabled(!sending);
        cancel->setEnabled(!sending);
        bar->addWidget(edit);
        bar->addWidget(cancel);
        // The key is copied into the handlers, because the entries they came from may change
        // before a click.
        const std::string key = entry.Key;
        connect(edit, &QPushButton::clicked, this,
                TMainForm::Handler([this, key] { AskEdit(key); }));
        connect(cancel, &QPushButton::clicked, this,
                TMainForm::Handler([this, key] { Cancel(key); }));
        m_items->addWidget(line);
    }
}

} // namespace quillet

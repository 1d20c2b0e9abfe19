#include "ui/Conversation.h"

#include "data/XMLObj.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmReply.h"
#include "ui/Main.h"
#include "ui/Refusal.h"
#include "views/CommentView.h"
#include "views/NodeRead.h"
#include "views/TimelineFill.h"
#include "widgets/MessageBox.h"

#include <QApplication>
#include <QPointer>
#include <QTabWidget>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace quillet {

namespace {

QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

TSNSContext& RowContext(TSNSViewer& viewer, int row) {
    return static_cast<TSNSContext&>(*viewer.Contexts.at(std::size_t(row)));
}

struct TMark {
    std::int64_t Count = 0;
    bool Set = false;
};

// Puts a mark's count and state into the row's node, which the row is drawn from.
void DrawMark(TSNSViewer& viewer, int row, bool good, TMark mark) {
    TSNSContext& context = RowContext(viewer, row);
    context.Node->PutValue(good ? "good_count" : "favor_count", good ? "good_count" : "favor_count",
                           nkInt, mark.Count);
    context.Node->PutValue(good ? "liked" : "favourited", good ? "liked" : "favourited", nkBool,
                           mark.Set);
    (good ? context.GoodCount : context.FavorCount) = std::int32_t(mark.Count);
    (good ? context.Liked : context.Favourited) = mark.Set;
    viewer.RedrawButtons(row);
}

// The answer of a call through a given account; none when the session changed while it waited.
std::optional<TRelayAnswer> AskThrough(TAccount& account,
                                       const std::function<TRelayAnswer(TAccount&)>& call) {
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    TRelayAnswer answer = call(account);
    if (!session.Same())
        return std::nullopt;
    return answer;
}

} // namespace

TConversation::TConversation(TMainForm& shell, TExtraTabs& tabs)
    : QObject(&tabs), m_shell(shell), m_tabs(tabs) {}

void TConversation::Reply(TSNSViewer* viewer, const TNode* node, TAccount* through) {
    const int row = viewer ? viewer->RowOfNode(node) : -1;
    if (row < 0)
        return;
    // A comment tab's first row is its status, the others its comments.
    const bool comment = row > 0 && qobject_cast<TCommentViewer*>(viewer->parentWidget());
    const TSNSContext& clicked = RowContext(*viewer, row);
    TNodeDict status;
    status.Assign(*RowContext(*viewer, comment ? 0 : row).Node);
    TReplyTarget target{TextAt(&status, "id"), comment ? clicked.ID : std::string(),
                        Q(clicked.User.ScreenName), Q(EntryText(clicked.Node.get(), "text/text")),
                        through};
    // Nothing of the viewer is used from here: the composer waits, and the row may go meanwhile.
    QPointer<TConversation> self(this);
    std::unique_ptr<TNodeDict> sent;
    {
        // Accounts signed out while the composer is open stay alive until it closes.
        const TClientSession::TWaitScope waiting;
        auto form = std::make_unique<TReplyForm>(std::move(target));
        form->SetSkin(qApp->styleSheet());
        form->OpenDraft();
        m_replyForm = form.get();
        form->exec();
        if (!self)
            return;
        m_replyForm = nullptr;
        if (form->result() != QDialog::Accepted || !form->Sent())
            return;
        sent = std::make_unique<TNodeDict>();
        sent->Assign(*form->Sent());
    }
    m_shell.SetStatus(tr("回复已发送。"), false);
    ShowInCommentTab(status, *sent, through);
}

void TConversation::ShowInCommentTab(const TNodeDict& status, const TNodeDict& comment,
                                     TAccount* through) {
    const std::string statusID = TextAt(&status, "id");
    const QString name = Q("comment_" + statusID);
    QPointer<TConversation> self(this);
    const auto frame = [this, &name]() -> TCommentViewer* {
        for (int i = 0; i < m_tabs.pgExtra->count(); ++i) {
            QWidget* page = m_tabs.pgExtra->widget(i);
            if (page->objectName() == name)
                return page->findChild<TCommentViewer*>(QString(), Qt::FindDirectChildrenOnly);
        }
        return nullptr;
    };
    if (!frame()) {
        // A fresh thread from the relay holds the new comment already.
        m_tabs.OpenCommentTab(status, statusID, name, through);
        if (!self)
            return;
    } else {
        m_shell.ShowPage(m_shell.tabExtra);
    }
    TCommentViewer* thread = frame();
    if (!thread)
        return;
    m_tabs.pgExtra->setCurrentWidget(thread->parentWidget());
    TSNSViewer& viewer = *thread->innerViewer;
    const std::string commentID = TextAt(&comment, "id");
    for (std::size_t row = 1; row < viewer.Contexts.size(); ++row) {
        if (RowContext(viewer, int(row)).ID == commentID)
            return;
    }
    // A tab opened before, or a network without threads: the comment is added to what it shows.
    std::unique_ptr<TSNSContext> row = MakeStatusContext(comment);
    row->Buttons = {btReply};
    viewer.AddContext(std::move(row));
}

void TConversation::ToggleMark(TSNSViewer* viewer, const TNode* node, TreButtonTypeElement button,
                               TAccount* through) {
    const int row = viewer ? viewer->RowOfNode(node) : -1;
    if (row < 0)
        return;
    const bool good = button == btGood;
    const TSNSContext& context = RowContext(*viewer, row);
    const std::string statusID = context.ID;
    const auto key = std::make_pair(statusID, int(button));
    if (m_pending.contains(key))
        return;
    const TMark before{good ? context.GoodCount : context.FavorCount,
                       good ? context.Liked : context.Favourited};
    // Drawn at once; the relay's answer then puts its own numbers in, or the old ones back.
    DrawMark(*viewer, row, good,
             {std::max<std::int64_t>(before.Count + (before.Set ? -1 : 1), 0), !before.Set});
    QPointer<TConversation> self(this);
    const TViewerGuard rows(*viewer);
    const auto restore = [&] {
        if (rows.Alive())
            DrawMark(*viewer, row, good, before);
    };
    m_pending.insert(key);
    m_shell.SetStatus(good ? tr("提交赞……") : tr("提交收藏……"), true);
    std::optional<TRelayAnswer> answer;
    try {
        const auto mark = [&](TAccount& account) {
            return good ? Like(account, statusID, before.Set)
                        : Favourite(account, statusID, before.Set);
        };
        answer = through ? AskThrough(*through, mark) : m_shell.AskRelay(mark);
    } catch (...) {
        if (self)
            m_pending.erase(key);
        restore();
        throw;
    }
    if (!self)
        return;
    m_pending.erase(key);
    m_shell.SetStatus(QString(), false);
    // Another account is current: the row, if still shown, goes back to what it was.
    if (!answer) {
        restore();
        return;
    }
    if (answer->Refused) {
        restore();
        ShowWarning(RefusalMessage(answer->Refusal));
        return;
    }
    if (!rows.Alive())
        return;
    const TNodeDict* reply = answer->Reply.get();
    DrawMark(*viewer, row, good,
             {EntryCount(reply, good ? "good_count" : "favor_count"),
              EntryBool(reply, good ? "liked" : "favourited")});
}

} // namespace quillet

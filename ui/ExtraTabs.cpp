#include "ui/ExtraTabs.h"

#include "data/XMLObj.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/Conversation.h"
#include "ui/FrmRetweet.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "ui/Refusal.h"
#include "views/CommentView.h"
#include "views/CustomViewFrame.h"
#include "views/StatusView.h"
#include "views/UserView.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace quillet {

TExtraTabs::TExtraTabs(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("ExtraTabs");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pgExtra = new QTabWidget(this);
    pgExtra->setObjectName("pgExtra");
    pgExtra->setTabsClosable(true);
    pgExtra->setToolTip(tr("Ctrl+W 关闭当前标签"));
    layout->addWidget(pgExtra);
    connect(pgExtra, &QTabWidget::tabCloseRequested, this,
            [this](int index) { CloseExtraTab(index); });
    OpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    m_conversation = new TConversation(shell, *this);
}

void TExtraTabs::ReleaseClosedPages() {
    std::vector<QPointer<QWidget>> pages;
    pages.swap(m_closedPages);
    for (const QPointer<QWidget>& page : pages)
        delete page.data();
}

void TExtraTabs::CloseAll() {
    for (int i = pgExtra->count() - 1; i >= 0; --i)
        RetireExtraPage(pgExtra->widget(i));
}

TSNSButtonClick TExtraTabs::SNSButtonHandler() {
    return [this](TSNSViewer* sender, TreButtonTypeElement button, TNode* node) {
        TMainForm::Handler([=, this] { reTimelineSNSButtonClick(sender, button, node); })();
    };
}

TSNSButtonClick TExtraTabs::SNSButtonHandlerThrough(const TAccount& account) {
    const TAccount_Type network = account.AccountType;
    const std::string name = account.AccountName;
    return [this, network, name](TSNSViewer* sender, TreButtonTypeElement button, TNode* node) {
        TMainForm::Handler([=, this] {
            TAccount* through = CurrentUser ? CurrentUser->GetAccount(network, name) : nullptr;
            // Never through another account than the thread's own.
            if (!through) {
                ShowWarning(tr("打开这条微博的账号已经不在了。"));
                return;
            }
            reTimelineSNSButtonClick(sender, button, node, through);
        })();
    };
}

TSNSLinkClick TExtraTabs::SNSLinkHandler() {
    return [this](TSNSViewer* sender, const std::string& category, const std::string& extra) {
        TMainForm::Handler([=, this] { TimelineViewerSNSLinkClick(sender, category, extra); })();
    };
}

TCustomViewerFrame* TExtraTabs::OpenExtraTab(TViewerKind kind, const QString& caption,
                                             const TNode* node, const QString& name) {
    for (int i = 0; i < pgExtra->count(); ++i) {
        QWidget* page = pgExtra->widget(i);
        if (page->objectName() != name)
            continue;
        pgExtra->setCurrentIndex(i);
        return page->findChild<TCustomViewerFrame*>(QString(), Qt::FindDirectChildrenOnly);
    }
    // A profile frame asks the relay while it is built: it is built on a sheet of its own, so
    // a sign-out or an account switch meanwhile cannot take the half-built frame away.
    auto sheet = std::make_unique<QWidget>();
    sheet->setObjectName(name);
    auto* layout = new QVBoxLayout(sheet.get());
    layout->setContentsMargins(0, 0, 0, 0);
    const TSessionGuard session;
    TCustomViewerFrame* frame = CreateViewer(sheet.get(), kind, node);
    if (!session.Same())
        return nullptr;
    // Another click may have opened the same tab while this one was built.
    for (int i = 0; i < pgExtra->count(); ++i) {
        if (pgExtra->widget(i)->objectName() == name) {
            pgExtra->setCurrentIndex(i);
            return pgExtra->widget(i)->findChild<TCustomViewerFrame*>(QString(),
                                                                      Qt::FindDirectChildrenOnly);
        }
    }
    layout->addWidget(frame);
    // "回复" on a comment of a thread answers that comment; a status shown alone (a mention)
    // answers its buttons and links as the timeline's rows do.
    if (auto* thread = qobject_cast<TCommentViewer*>(frame)) {
        thread->innerViewer->OnSNSButtonClick = SNSButtonHandler();
        thread->innerViewer->OnSNSLinkClick = SNSLinkHandler();
    }
    if (auto* status = qobject_cast<TStatusViewer*>(frame)) {
        status->innerViewer->OnSNSButtonClick = SNSButtonHandler();
        status->innerViewer->OnSNSLinkClick = SNSLinkHandler();
    }
    NameViews(frame, caption);
    frame->SkinFrame->setStyleSheet(qApp->styleSheet());
    const int index = pgExtra->addTab(sheet.release(), caption);
    pgExtra->setTabToolTip(index, caption + tr("（Ctrl+W 关闭）"));
    pgExtra->setCurrentIndex(index);
    return frame;
}

void TExtraTabs::CloseExtraTab(int index) {
    QWidget* page = pgExtra->widget(index);
    if (!page)
        return;
    RetireExtraPage(page);
    pgExtraAfterClose();
}

void TExtraTabs::RetireExtraPage(QWidget* page) {
    pgExtra->removeTab(pgExtra->indexOf(page));
    page->hide();
    // A handler started from this page may still wait for the relay, with the page's viewer
    // on its stack: the page goes once no handler waits.
    if (!Session().Waiting()) {
        delete page;
        return;
    }
    m_closedPages.emplace_back(page);
}

void TExtraTabs::pgExtraAfterClose() {
    if (pgExtra->count() == 0)
        m_shell.ShowPage(m_shell.tabTimeline);
}

void TExtraTabs::reTimelineSNSButtonClick(TSNSViewer* sender, TreButtonTypeElement buttonType,
                                          TNode* node, TAccount* through) {
    if (!node)
        return;
    if (buttonType == btReply) {
        m_conversation->Reply(sender, node, through);
        return;
    }
    if (buttonType == btGood || buttonType == btFavor) {
        m_conversation->ToggleMark(sender, node, buttonType, through);
        return;
    }
    if (buttonType == btComment) {
        // The viewer may drop its rows while the relay is asked: keep a copy of the status.
        TNodeDict status;
        status.Assign(*node);
        OpenCommentTab(status, TextAt(&status, "id"), QString(), through);
        return;
    }
    if (buttonType == btRetweet)
        ShowRetweetForm(Q(TextAt(DictAt(node, "text"), "text")), TextAt(node, "id"), through);
}

void TExtraTabs::OpenCommentTab(const TNode& fallback, const std::string& statusID,
                                const QString& name, TAccount* through) {
    const auto ask = [&statusID](TAccount& account) { return Comments(account, statusID); };
    // Taken before the wait: the account may be signed out meanwhile.
    const TSNSButtonClick answerThrough = through ? SNSButtonHandlerThrough(*through) : nullptr;
    std::optional<TRelayAnswer> answer;
    if (through) {
        const TClientSession::TWaitScope waiting;
        const TSessionGuard session;
        TRelayAnswer asked = ask(*through);
        if (session.Same())
            answer = std::move(asked);
    } else {
        answer = m_shell.AskRelay(ask);
    }
    if (!answer)
        return;
    const TNode* shown = answer->Reply.get();
    if (answer->Refused) {
        // "None": the relay has no fresh thread; the status as the caller has it is shown.
        if (answer->Refusal != "None") {
            ShowWarning(RefusalMessage(answer->Refusal));
            return;
        }
        shown = &fallback;
    }
    const QString caption = Q(TextAt(DictAt(shown, "user"), "screen_name")) + tr("的微博");
    m_shell.ShowPage(m_shell.tabExtra);
    auto* thread = qobject_cast<TCommentViewer*>(OpenExtraTab(
        vkComment, caption, shown, name.isEmpty() ? Q("comment_" + TextAt(shown, "id")) : name));
    if (thread && answerThrough)
        thread->innerViewer->OnSNSButtonClick = answerThrough;
}

void TExtraTabs::ShowRetweetForm(const QString& text, const std::string& statusID,
                                 TAccount* through) {
    // Accounts signed out while the dialog is open stay alive until it closes.
    const TClientSession::TWaitScope waiting;
    // Owned here rather than by the window: the window may go while the dialog is open.
    auto form = std::make_unique<TRetweetForm>();
    form->SetSkin(qApp->styleSheet());
    form->SetText(text);
    form->OpenDraft(statusID);
    if (through)
        form->SelectAccount(*through);
    form->exec();
}

void TExtraTabs::TimelineViewerSNSLinkClick(TSNSViewer* sender, const std::string& category,
                                            const std::string& extra) {
    if (category == "url") {
        OpenStatusLink(extra, sender ? sender->ClickedLinkText() : std::string(), OpenUrl);
        return;
    }
    m_shell.ShowPage(m_shell.tabExtra);
    if (category == "mention") {
        const bool sina = CurrentAccount && CurrentAccount->AccountType == atSina;
        OpenProfile(sina ? "screen_name" : "ID", extra, true);
        return;
    }
    // The buttons of a profile opened from a status header work as well as from a mention.
    if (category == "header")
        OpenProfile("ID", extra, true);
}

void TExtraTabs::OpenProfile(const std::string& key, const std::string& value,
                             bool connectButtons) {
    QPointer<TExtraTabs> self(this);
    const std::optional<TRelayAnswer> answer = m_shell.AskRelay(
        [&key, &value](TAccount& account) { return UserProfile(account, key, value); });
    if (!answer)
        return;
    // A refusal is no profile: the window says why, no empty tab opens.
    if (answer->Refused) {
        ShowWarning(RefusalMessage(answer->Refusal));
        return;
    }
    const TNodeDict* reply = answer->Reply.get();
    const QString name = Q("user_" + TextAt(reply, "id"));
    const QString caption = Q(TextAt(reply, "screen_name"));
    auto* profile = qobject_cast<TUserViewer*>(OpenExtraTab(vkUser, caption, reply, name));
    if (!self || !profile)
        return;
    TSNSViewer* timeline = profile->TimelineViewer;
    timeline->OnSNSLinkClick = SNSLinkHandler();
    if (connectButtons)
        timeline->OnSNSButtonClick = SNSButtonHandler();
}

} // namespace quillet

#pragma once

#include "views/SNSView.h"

#include <QObject>
#include <set>
#include <string>
#include <utility>

namespace quillet {

class TAccount;
class TExtraTabs;
class TMainForm;
class TNode;
class TReplyForm;

// What "回复", "赞" and "收藏" of a status list do: a reply composer whose comment then shows in
// the status's comment tab, and likes and favourites drawn in the row at once and taken back
// when the relay does not take them.
class TConversation : public QObject {
    Q_OBJECT
public:
    TConversation(TMainForm& shell, TExtraTabs& tabs);

    // Replies to the status of the clicked row, or to the comment when the row is one of a
    // comment tab's.
    // Through names the account the row came from; none: the current account.
    void Reply(TSNSViewer* viewer, const TNode* node, TAccount* through = nullptr);
    // Likes (btGood) or keeps (btFavor) the row's status, or takes it back when it is.
    void ToggleMark(TSNSViewer* viewer, const TNode* node, TreButtonTypeElement button,
                    TAccount* through = nullptr);

    // The reply composer while one is open (tests and screenshots reach it here).
    TReplyForm* OpenReplyForm() const { return m_replyForm; }

private:
    // Shows the comment in the status's comment tab, opening the tab when it is not.
    void ShowInCommentTab(const TNodeDict& status, const TNodeDict& comment, TAccount* through);

    TMainForm& m_shell;
    TExtraTabs& m_tabs;
    TReplyForm* m_replyForm = nullptr;
    // Status id and button of the marks waiting for the relay: a click on one meanwhile waits
    // for its answer rather than sending the opposite.
    std::set<std::pair<std::string, int>> m_pending;
};

} // namespace quillet

#pragma once

#include "views/SNSView.h"
#include "views/ViewerFactory.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QTabWidget;
class QUrl;

namespace quillet {

class TAccount;
class TConversation;
class TCustomViewerFrame;
class TMainForm;
class TNode;

// The extension page (the contents of tabExtra): the closable tabs of a status, its comments
// or a profile, opened from the timeline, a profile's statuses or a notification.
class TExtraTabs : public QWidget {
    Q_OBJECT
public:
    explicit TExtraTabs(TMainForm& shell, QWidget* parent = nullptr);

    // Activates the extension tab called Name, or makes it with a frame of Kind built from Node.
    TCustomViewerFrame* OpenExtraTab(TViewerKind kind, const QString& caption, const TNode* node,
                                     const QString& name);
    void pgExtraAfterClose();
    void CloseExtraTab(int index);
    // Takes a page out of pgExtra and destroys it, once no handler waits.
    void RetireExtraPage(QWidget* page);
    void CloseAll();
    // Destroys the extension pages closed while a handler waited.
    void ReleaseClosedPages();
    // The thread of a status in the tab Name ("comment_" + the shown status's id when empty);
    // Fallback is shown when the relay has no thread for it.
    // The thread is asked through Through, or the current account when none is given.
    void OpenCommentTab(const TNode& fallback, const std::string& statusID, const QString& name,
                        TAccount* through = nullptr);
    // A status row's button. It acts through Through when given (the row came from that
    // account, as in the merged timeline), else through the current account.
    void reTimelineSNSButtonClick(TSNSViewer* sender, TreButtonTypeElement buttonType, TNode* node,
                                  TAccount* through = nullptr);
    void TimelineViewerSNSLinkClick(TSNSViewer* sender, const std::string& category,
                                    const std::string& extra);
    // The handlers of a status list's clicks, shared by the timeline and the profile tabs.
    TSNSButtonClick SNSButtonHandler();
    TSNSLinkClick SNSLinkHandler();
    // The same, acting through one account of the user, found again at each click: a thread
    // opened from a merged row answers as the account the row came from.
    TSNSButtonClick SNSButtonHandlerThrough(const TAccount& account);

    // Replies, likes and favourites of the status lists.
    TConversation& Conversation() { return *m_conversation; }

    QTabWidget* pgExtra;
    // Opens a web address outside the program; tests put their own here.
    std::function<void(const QUrl&)> OpenUrl;

private:
    void OpenProfile(const std::string& key, const std::string& value, bool connectButtons);
    void ShowRetweetForm(const QString& text, const std::string& statusID,
                         TAccount* through = nullptr);

    TMainForm& m_shell;
    TConversation* m_conversation;
    std::vector<QPointer<QWidget>> m_closedPages;
};

} // namespace quillet

#pragma once

#include <QWidget>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QTabWidget;

namespace quillet {

class TAccount;
class TAccountChooser;
class TComposerPictures;
class TDraft;
class TFrameInput;
class TMainForm;
class TMergedPage;
class TOfflineMark;
class TReadingPosition;
class TMultiPost;
class TNode;
class TScheduleList;
class TOutboxList;
struct TPostRequest;
class TSNSViewer;

// The home page (the contents of tabTimeline): the composer, its draft, and two tabs: "全部",
// the merged home timeline of every account, and the current account's home timeline.
class TTimelinePage : public QWidget {
    Q_OBJECT
public:
    explicit TTimelinePage(TMainForm& shell, QWidget* parent = nullptr);

    void ShowComposer(bool visible);
    void btnUpdateStatusClick();
    void frmUpdateStatusbtnUpdateStatusCancelClick();
    void frmUpdateStatusbtnUpdateStatusOKClick();
    // Asks when, then hands the post to the relay to send at that time.
    void btnUpdateStatusScheduleClick();
    void btnTimelineRefreshClick();
    // A refresh the person asked for ("刷新", F5): offline, the relay is asked again first.
    void RefreshAsked();
    void RefreshTimeline();
    // Another account is current: its timeline is empty until refreshed, and an open composer
    // goes on with its draft.
    void AccountChanged();
    // Writes out what was typed and lets the draft file go (sign-out, closing).
    void ReleaseDraft();
    // Another relay user signed in, or nobody: the merged tab forgets the last one's rows.
    void UserChanged();
    // Marks the sick accounts in the merged tab anew.
    void ShowHealth();

    TFrameInput* frmUpdateStatus;
    TAccountChooser* AccountChooser;     // which accounts a post goes to
    TMultiPost* MultiPost;               // a post to several accounts and its results
    TComposerPictures* ComposerPictures; // the pictures attached in the composer
    QPushButton* btnTimelineRefresh;
    QPushButton* btnUpdateStatus;
    QPushButton* btnUpdateStatusSchedule; // in the composer, beside "发表"
    TScheduleList* ScheduleList;
    TOutboxList* OutboxList; // posts that could not reach the relay, sent when it answers again
    TSNSViewer* TimelineViewer;
    QTabWidget* pgHome;
    TMergedPage* MergedPage;
    QWidget* tabAccountHome;
    TReadingPosition* HomeReading;
    TOfflineMark* OfflineMark; // above the tabs while the window is offline

private:
    // The tab captions with the count of statuses newer than the one last read.
    void ShowCounts();
    // The current account's timeline keeps its own reading position.
    void FollowAccount();
    // The counter counts against the tightest of the chosen networks.
    void ChoiceChanged();
    void PostToSeveral(const std::vector<TAccount*>& accounts);
    // The relay could not be reached: the post waits in the outbox and the composer empties.
    void PostToOutbox(const std::string& account, const TPostRequest& post);
    void AddComposerPictures();
    // A status just posted through Account: in the merged rows, and in the account's own when
    // it is the current one.
    void ShowPosted(const TAccount& account, const TNode& status);
    // Offline: the current account's kept timeline instead of the relay's.
    void ShowKeptTimeline();
    // The offline line for the tab shown, hidden while online.
    void ShowOfflineMark();

    TMainForm& m_shell;
    TDraft* m_composerDraft;
    QString m_sentDraft; // the draft of the text sent to several accounts
    bool m_refreshingTimeline = false;
    // When the relay gave the kept timeline shown in the account's tab; none for none.
    std::optional<std::chrono::system_clock::time_point> m_homeFetched;
};

} // namespace quillet

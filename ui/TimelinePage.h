#pragma once

#include <QWidget>

class QPushButton;
class QTabWidget;

namespace quillet {

class TDraft;
class TFrameInput;
class TMainForm;
class TMergedPage;
class TReadingPosition;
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
    void btnTimelineRefreshClick();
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
    QPushButton* btnTimelineRefresh;
    QPushButton* btnUpdateStatus;
    TSNSViewer* TimelineViewer;
    QTabWidget* pgHome;
    TMergedPage* MergedPage;
    QWidget* tabAccountHome;
    TReadingPosition* HomeReading;

private:
    // The tab captions with the count of statuses newer than the one last read.
    void ShowCounts();
    // The current account's timeline keeps its own reading position.
    void FollowAccount();

    TMainForm& m_shell;
    TDraft* m_composerDraft;
    bool m_refreshingTimeline = false;
};

} // namespace quillet

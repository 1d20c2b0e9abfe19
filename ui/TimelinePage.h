#pragma once

#include <QWidget>

class QPushButton;

namespace quillet {

class TDraft;
class TFrameInput;
class TMainForm;
class TSNSViewer;

// The home page (the contents of tabTimeline): the composer, its draft, and the current
// account's home timeline.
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

    TSNSViewer* TimelineViewer;

private:
    TFrameInput* frmUpdateStatus;
    QPushButton* btnTimelineRefresh;
    QPushButton* btnUpdateStatus;
    TMainForm& m_shell;
    TDraft* m_composerDraft;
    bool m_refreshingTimeline = false;
};

} // namespace quillet

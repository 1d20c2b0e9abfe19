#pragma once

#include <QWidget>
#include <vector>

class QPushButton;

namespace quillet {

class TAccount;
class TAccountChooser;
class TDraft;
class TFrameInput;
class TMainForm;
class TMultiPost;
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

    TFrameInput* frmUpdateStatus;
    TAccountChooser* AccountChooser; // which accounts a post goes to
    TMultiPost* MultiPost;           // a post to several accounts and its results
    QPushButton* btnTimelineRefresh;
    QPushButton* btnUpdateStatus;
    TSNSViewer* TimelineViewer;

private:
    // The counter counts against the tightest of the chosen networks.
    void ChoiceChanged();
    void PostToSeveral(const std::vector<TAccount*>& accounts);

    TMainForm& m_shell;
    TDraft* m_composerDraft;
    QString m_sentDraft; // the draft of the text sent to several accounts
    bool m_refreshingTimeline = false;
};

} // namespace quillet

#pragma once

#include <QWidget>
#include <string>

class QLabel;
class QTimer;

namespace quillet {

class TMainForm;
class TNode;
class TNotifyViewer;

// The notification list keeps this many of the newest rows.
inline constexpr int MaxNotifyRows = 500;

// The notification page (the contents of tabNotify): the list of the current account's
// comments and mentions, filled by a background poll of the relay.
class TNotifyPage : public QWidget {
    Q_OBJECT
public:
    explicit TNotifyPage(TMainForm& shell, QWidget* parent = nullptr);

    // Polls every NotifyInterval for an account that has notifications; stops otherwise.
    void StartPolling(bool notify);
    void StopPolling();

    void tmrNotifyTimer();
    void NotifyViewerNotifyClick(TNotifyViewer* sender, TNode* object, const std::string& objectID,
                                 const std::string& notifyType);

    TNotifyViewer* NotifyViewer;
    // The poll's period, and the longest period it backs off to while polls fail (doubling
    // each time); tests make them short.
    int NotifyInterval = 5000;
    int NotifyMaxInterval = 60000;

signals:
    // A notification poll added Count rows to NotifyViewer.
    void NotificationsArrived(int count);

private:
    // Said while the list is empty.
    QLabel* lblNotifyEmpty;
    QTimer* tmrNotify;

    void KeepNewestNotifications();
    // A background poll failed (Reason): said in the status line and on 消息, never in a box,
    // and the poll waits twice as long before the next try.
    void NotifyPollFailed(const QString& reason);
    void NotifyPollAnswered();

    TMainForm& m_shell;
    bool m_polling = false;
};

} // namespace quillet

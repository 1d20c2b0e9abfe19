#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

class QDBusPendingCallWatcher;

namespace quillet {

// Who the notifications come from: the name and icon the notification server shows, and the
// desktop entry it groups them under.
struct TNotifierIdentity {
    QString AppName;
    QString Icon;
    QString DesktopEntry;
};

// Desktop notifications through the freedesktop notification server on a D-Bus session bus.
// The program has one notification at a time: each new one replaces the last while it is still
// shown, so a stream of polls never stacks a column of them.
class TDesktopNotifier : public QObject {
    Q_OBJECT
public:
    TDesktopNotifier(const QDBusConnection& bus, TNotifierIdentity identity,
                     QObject* parent = nullptr);

    // Shows Summary and Body (plain text; the server may read markup, so it is escaped) in
    // place of the last notification. The call does not wait for the server: one made while
    // the last is still unanswered is held and sent with the id that answer brings.
    void Show(const QString& summary, const QString& body);
    // The server's id of the notification shown last; 0 when none is shown.
    std::uint32_t CurrentId() const { return m_id; }
    // Why the last call failed (no notification server, say); empty after a success.
    QString LastError() const { return m_lastError; }

signals:
    // The person clicked the notification (its default action).
    void Activated();
    // A call to the server was answered.
    void Answered();

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnNotificationClosed(uint id, uint reason);

private:
    struct TPending {
        QString Summary;
        QString Body;
    };
    void Send(const TPending& notification);
    void OnReply(QDBusPendingCallWatcher* watcher);

    QDBusConnection m_bus;
    TNotifierIdentity m_identity;
    std::uint32_t m_id = 0;
    bool m_waiting = false;
    std::optional<TPending> m_held;
    QString m_lastError;
};

} // namespace quillet

/*
 * Shows desktop notifications through the Notify method of the freedesktop notification service
 * and keeps them to one at a time by passing the server's last id as the id to replace. Show sends
 * at once, or, while a call is unanswered, keeps only the newest request in m_held. OnReply
 * records the new id or the error, emits Answered, and then sends the held request, so that it
 * replaces the notification just answered. The bus signals for clicks and closings are matched
 * against m_id.
 */
#include "widgets/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace quillet {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
const QString DefaultAction = QStringLiteral("default");

} // namespace

TDesktopNotifier::TDesktopNotifier(const QDBusConnection& bus, TNotifierIdentity identity,
                                   QObject* parent)
    : QObject(parent), m_bus(bus), m_identity(std::move(identity)) {
    m_bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(OnActionInvoked(uint, QString)));
    m_bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(OnNotificationClosed(uint, uint)));
}

void TDesktopNotifier::Show(const QString& summary, const QString& body) {
    const TPending notification{summary, body};
    if (m_waiting) {
        // A newer request overwrites a held one: three Shows during one wait send only the third.
        m_held = notification;
        return;
    }
    Send(notification);
}

void TDesktopNotifier::Send(const TPending& notification) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), m_identity.DesktopEntry}};
    // The Notify arguments in order: app name, id to replace (0 for a new one), icon, summary,
    // body, action key and label pairs, hints, and a timeout of -1 for the server's default.
    call << m_identity.AppName << uint(m_id) << m_identity.Icon << notification.Summary
         << notification.Body.toHtmlEscaped() << QStringList{DefaultAction, tr("查看消息")} << hints
         << int(-1);
    // Set before the call goes out, so any Show made until the reply arrives is held.
    m_waiting = true;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* w) { OnReply(w); });
}

void TDesktopNotifier::OnReply(QDBusPendingCallWatcher* watcher) {
    // Deferred because the watcher is still emitting the signal that called this.
    watcher->deleteLater();
    m_waiting = false;
    const QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError()) {
        m_lastError = reply.error().message();
    } else {
        m_lastError.clear();
        // Kept as the id to replace in the next Notify.
        m_id = reply.value();
    }
    emit Answered();
    if (!m_held)
        return;
    const TPending next = *m_held;
    m_held.reset();
    // Sent only after m_id is updated, so the held request replaces the notification just
    // answered.
    Send(next);
}

void TDesktopNotifier::OnActionInvoked(uint id, const QString& action) {
    // An id of 0 is excluded because m_id is 0 when nothing is shown.
    if (id != 0 && id == m_id && action == DefaultAction)
        emit Activated();
}

void TDesktopNotifier::OnNotificationClosed(uint id, uint /*reason*/) {
    // A closed notification's id may go to another program's next one: never replace it.
    if (id == m_id)
        m_id = 0;
}

} // namespace quillet

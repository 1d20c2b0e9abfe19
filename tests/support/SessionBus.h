#pragma once

// A private D-Bus session bus for one test (the real dbus-daemon with a config of its own,
// listening in a temporary folder), and a notification server on it that owns
// org.freedesktop.Notifications and remembers every call. Header-only: only Qt tests use it.

#include "tests/support/WorkFolder.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quillet::test {

class PrivateSessionBus {
public:
    PrivateSessionBus() : m_folder("quillet-bus") {
        const std::string config = (m_folder.Path() / "session.conf").string();
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n<busconfig><type>session</type>"
                                 "<listen>unix:dir="
                              << m_folder.Path().string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + QString::fromStdString(config),
                        QStringLiteral("--print-address"), QStringLiteral("--nofork")});
        if (!m_daemon.waitForStarted(5000))
            throw std::runtime_error("dbus-daemon did not start");
        while (!m_daemon.canReadLine())
            if (!m_daemon.waitForReadyRead(5000))
                throw std::runtime_error("dbus-daemon gave no address");
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateSessionBus() {
        for (const QString& name : m_names)
            QDBusConnection::disconnectFromBus(name);
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // A connection of its own to the bus under Name (each party of a test has one).
    QDBusConnection Connect(const QString& name) {
        m_names << name;
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        if (!bus.isConnected())
            throw std::runtime_error("cannot reach the private bus at " + m_address.toStdString());
        return bus;
    }

    const QString& Address() const { return m_address; }

private:
    WorkFolder m_folder;
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

// One Notify call as the server received it.
struct ReceivedNotification {
    QString AppName;
    uint ReplacesId = 0;
    QString Icon;
    QString Summary;
    QString Body;
    QStringList Actions;
    QVariantMap Hints;
    int Timeout = 0;
    uint Id = 0; // the id answered
};

// org.freedesktop.Notifications on Bus: answers Notify with ids counting from FirstId (an
// existing id when replaced) and sends the signals a click or a close would.
class NotificationServer : public QDBusVirtualObject {
public:
    static constexpr const char* Service = "org.freedesktop.Notifications";
    static constexpr const char* Path = "/org/freedesktop/Notifications";

    NotificationServer(QDBusConnection bus, uint firstId) : m_bus(bus), m_next(firstId) {
        if (!m_bus.registerVirtualObject(QString::fromLatin1(Path), this) ||
            !m_bus.registerService(QString::fromLatin1(Service)))
            throw std::runtime_error("cannot own org.freedesktop.Notifications");
    }
    ~NotificationServer() override {
        m_bus.unregisterService(QString::fromLatin1(Service));
        m_bus.unregisterObject(QString::fromLatin1(Path));
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String("Notify") || message.arguments().size() != 8)
            return false;
        const QList<QVariant> a = message.arguments();
        ReceivedNotification n;
        n.AppName = a[0].toString();
        n.ReplacesId = a[1].toUInt();
        n.Icon = a[2].toString();
        n.Summary = a[3].toString();
        n.Body = a[4].toString();
        n.Actions = a[5].toStringList();
        n.Hints = qdbus_cast<QVariantMap>(a[6].value<QDBusArgument>());
        n.Timeout = a[7].toInt();
        {
            // The bus may call in on its own thread.
            const QMutexLocker lock(&m_mutex);
            n.Id = n.ReplacesId != 0 ? n.ReplacesId : m_next++;
            m_received.push_back(n);
        }
        connection.send(message.createReply(QVariant::fromValue(n.Id)));
        return true;
    }

    // The signals the server sends when the person clicks a notification or it closes.
    void Invoke(uint id, const QString& action) { Signal("ActionInvoked", {id, action}); }
    void Close(uint id) { Signal("NotificationClosed", {id, 2u}); }

    std::vector<ReceivedNotification> Received() const {
        const QMutexLocker lock(&m_mutex);
        return m_received;
    }

private:
    void Signal(const char* name, const QList<QVariant>& arguments) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QString::fromLatin1(Path), QString::fromLatin1(Service), QString::fromLatin1(name));
        signal.setArguments(arguments);
        m_bus.send(signal);
    }

    QDBusConnection m_bus;
    mutable QMutex m_mutex;
    std::vector<ReceivedNotification> m_received;
    uint m_next;
};

} // namespace quillet::test

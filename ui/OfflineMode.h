#pragma once

#include <QObject>
#include <string>

class QTimer;

namespace quillet {

class TMainForm;

// A window started while the relay could not be reached: signed in as the remembered user from
// what the cache keeps (its accounts without credentials), asking the relay again quietly every
// so often and when the person refreshes; once the relay answers, the user is signed in anew.
class TOfflineMode : public QObject {
    Q_OBJECT
public:
    explicit TOfflineMode(TMainForm& shell);

    // Signs in the kept user ID without the relay; false when the cache keeps no account of it.
    bool Start(const std::string& id);
    // Back to online without signing anybody in (a sign-out).
    void Stop();
    bool Active() const { return m_active; }
    // Asks the relay for the user; when it answers, the user is signed in anew and true is
    // returned. False, leaving the window offline, while the relay cannot be reached.
    bool Reconnect();

    // The quiet retry while offline.
    QTimer* tmrReconnect;
    static constexpr int RetryMs = 30000;

private:
    TMainForm& m_shell;
    std::string m_userID;
    bool m_active = false;
    bool m_reconnecting = false;
};

} // namespace quillet

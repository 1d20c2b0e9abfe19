/*
 * Runs the offline sign-in. Start signs the session in with the cached user and starts the
 * reconnect timer. Each tick calls Reconnect, unless another handler is waiting. Reconnect builds
 * a fresh TUser from the relay; when that succeeds it stops the timer, signs the fresh user in and
 * lets the main form redo its after-sign-in work. m_reconnecting keeps two reconnects from
 * overlapping, and Stop clears m_active so that a reconnect still waiting drops its result.
 */
#include "ui/OfflineMode.h"

#include "core/Global.h"
#include "service/ClientSession.h"
#include "service/OfflineStore.h"
#include "service/User_Intf.h"
#include "ui/Main.h"

#include <QPointer>
#include <QTimer>
#include <memory>

namespace quillet {

TOfflineMode::TOfflineMode(TMainForm& shell) : QObject(&shell), m_shell(shell) {
    setObjectName("OfflineMode");
    tmrReconnect = new QTimer(this);
    tmrReconnect->setObjectName("tmrReconnect");
    tmrReconnect->setInterval(RetryMs);
    connect(tmrReconnect, &QTimer::timeout, this, TMainForm::Handler([this] {
                // Not in the middle of another handler's wait: its session would change under it.
                if (!Session().Waiting())
                    Reconnect();
            }));
}

bool TOfflineMode::Start(const std::string& id) {
    std::unique_ptr<TUser> user = KeptUser(id);
    if (!user)
        return false;
    m_userID = id;
    m_active = true;
    // Ownership of the cached user passes to the session.
    Session().SignIn(std::move(user));
    tmrReconnect->start();
    return true;
}

void TOfflineMode::Stop() {
    m_active = false;
    tmrReconnect->stop();
}

bool TOfflineMode::Reconnect() {
    if (!m_active || m_reconnecting)
        return false;
    const TClientSession::TWaitScope waiting;
    QPointer<TOfflineMode> self(this);
    const TSessionGuard session;
    m_reconnecting = true;
    std::unique_ptr<TUser> user;
    try {
        // Building a TUser asks the relay. EConnectError means the relay is still unreachable and
        // the window stays offline; any other error clears the flag and propagates.
        user = std::make_unique<TUser>(m_userID);
    } catch (const EConnectError&) {
        // The flag is cleared only while the object still exists.
        if (self)
            m_reconnecting = false;
        return false;
    } catch (...) {
        if (self)
            m_reconnecting = false;
        throw;
    }
    if (!self)
        return false;
    m_reconnecting = false;
    // Signed out (or in as somebody else) meanwhile: nothing to bring back.
    if (!session.Same() || !m_active)
        return false;
    // Stopping first clears m_active and the timer, so no further tick tries again after this
    // sign-in.
    Stop();
    m_shell.NoteRelayReached(true);
    Session().SignIn(std::move(user));
    m_shell.AfterSignIn();
    // The message is shown only if AfterSignIn left the window signed in.
    if (m_shell.SignedIn)
        m_shell.SetStatus(tr("已重新连接到服务器。"), false);
    return true;
}

} // namespace quillet

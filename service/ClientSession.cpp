/*
 * Holds the one process-wide session and binds CurrentUser and CurrentAccount to its fields.
 * SignIn, SignOut and Use move any user the session owns into a retired list and raise the
 * generation. Retired users are freed, and the after-waits callback runs, only when no TWaitScope
 * is alive.
 */
#include "service/ClientSession.h"

#include "service/User_Intf.h"

#include <utility>

namespace quillet {

TClientSession& Session() {
    static TClientSession session;
    return session;
}

// Bound once to the session's own fields, so reading these references always gives the current
// values.
TUser* const& CurrentUser = Session().UserSlot();
TAccount* const& CurrentAccount = Session().AccountSlot();

void TClientSession::SignIn(std::unique_ptr<TUser> user) {
    m_currentAccount = nullptr;
    if (m_user)
        m_retired.push_back(std::move(m_user));
    m_user = std::move(user);
    m_currentUser = m_user.get();
    Changed();
    // During a wait the retired user stays alive; the destructor of the last TWaitScope releases
    // it instead.
    if (m_waiting == 0)
        ReleaseRetired();
}

void TClientSession::SignOut() {
    SignIn(nullptr);
}

void TClientSession::SelectAccount(TAccount* account) {
    m_currentAccount = account;
    Changed();
}

void TClientSession::Use(TUser* user, TAccount* account) {
    if (m_user)
        m_retired.push_back(std::move(m_user));
    m_currentUser = user;
    m_currentAccount = account;
    Changed();
    if (m_waiting == 0)
        ReleaseRetired();
}

void TClientSession::Changed() {
    ++m_generation;
}

void TClientSession::SetAfterWaits(std::function<void()> afterWaits) {
    m_afterWaits = std::move(afterWaits);
}

void TClientSession::ReleaseRetired() {
    m_retired.clear();
    if (m_afterWaits)
        m_afterWaits();
}

TClientSession::TWaitScope::TWaitScope() {
    ++Session().m_waiting;
}

TClientSession::TWaitScope::~TWaitScope() {
    TClientSession& session = Session();
    if (--session.m_waiting == 0)
        session.ReleaseRetired();
}

// Any later SignIn, SignOut, SelectAccount or Use raises the generation, so Same() turns false.
TSessionGuard::TSessionGuard() : m_account(CurrentAccount), m_generation(Session().Generation()) {}

bool TSessionGuard::Same() const {
    return Session().Generation() == m_generation;
}

} // namespace quillet

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quillet {

class TAccount;
class TUser;

// The client's signed-in state: the relay user, the account acted through, a generation that
// changes with every switch or sign-out, and the count of handlers waiting for the relay.
// It alone sets CurrentUser and CurrentAccount. A user signed out while a handler waits is
// kept until no handler waits any more, so no waiting handler is left holding a released one.
class TClientSession {
public:
    // Makes User the signed-in user (null: nobody), with no current account. The previous
    // user, if the session owned it, goes once no handler waits.
    void SignIn(std::unique_ptr<TUser> user);
    void SignOut();
    // Makes Account, one of the signed-in user's (or null), the one acted through.
    void SelectAccount(TAccount* account);
    // For a program that keeps its user itself (the command-line client, tests): User and
    // Account become current, the session owns neither.
    void Use(TUser* user, TAccount* account);

    TUser* User() const { return m_currentUser; }
    TAccount* Account() const { return m_currentAccount; }
    std::uint64_t Generation() const { return m_generation; }

    // Counts a handler waiting for the relay while it lives.
    class TWaitScope {
    public:
        TWaitScope();
        ~TWaitScope();
        TWaitScope(const TWaitScope&) = delete;
        TWaitScope& operator=(const TWaitScope&) = delete;
    };
    bool Waiting() const { return m_waiting > 0; }
    // Runs when the last waiting handler returns (and at once when none waits); the window
    // releases what it closed meanwhile. An empty function removes it.
    void SetAfterWaits(std::function<void()> afterWaits);

    // What CurrentUser and CurrentAccount are bound to.
    TUser* const& UserSlot() const { return m_currentUser; }
    TAccount* const& AccountSlot() const { return m_currentAccount; }

private:
    void Changed();
    void ReleaseRetired();

    std::unique_ptr<TUser> m_user;
    std::vector<std::unique_ptr<TUser>> m_retired;
    std::uint64_t m_generation = 0;
    int m_waiting = 0;
    std::function<void()> m_afterWaits;
    TUser* m_currentUser = nullptr;
    TAccount* m_currentAccount = nullptr;
};

TClientSession& Session();

// The session's user and account, for reading; only the session sets them.
extern TUser* const& CurrentUser;
extern TAccount* const& CurrentAccount;

// Taken before a wait: Same() tells afterwards whether the session is still as it was (no
// sign-in, sign-out or account switch meanwhile). Account() is the account current at the
// start; after a wait, use it only while Same() is true.
class TSessionGuard {
public:
    TSessionGuard();
    TAccount* Account() const { return m_account; }
    bool Same() const;

private:
    TAccount* m_account;
    std::uint64_t m_generation;
};

} // namespace quillet

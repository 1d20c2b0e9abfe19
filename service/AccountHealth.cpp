/*
 * Keeps one TAccountState per account in a map keyed by network number and account name; the Mark
 * calls write it and Of reads it. A rate limit with a reset time lapses on read: Of compares it
 * with the replaceable clock, while the stored entry stays until MarkWell or Forget.
 */
#include "service/AccountHealth.h"

namespace quillet {

void TAccountHealth::MarkExpired(const TAccountBadge& account) {
    Set(account, {TAccountTrouble::Expired, {}});
}

void TAccountHealth::MarkRateLimited(const TAccountBadge& account, std::int64_t retryAfterSeconds) {
    TAccountState state{TAccountTrouble::RateLimited, {}};
    // A zero or negative retry leaves ResetAt at the epoch, which Of reads as no reset, so the
    // limit holds.
    if (retryAfterSeconds > 0)
        state.ResetAt = m_clock() + std::chrono::seconds(retryAfterSeconds);
    Set(account, state);
}

void TAccountHealth::MarkWell(const TAccountBadge& account) {
    m_states.erase({int(account.Network), account.Name});
}

void TAccountHealth::Forget() {
    m_states.clear();
}

TAccountState TAccountHealth::Of(const TAccountBadge& account) const {
    const auto found = m_states.find({int(account.Network), account.Name});
    if (found == m_states.end())
        return {};
    const TAccountState& state = found->second;
    if (state.Trouble == TAccountTrouble::RateLimited &&
        state.ResetAt != std::chrono::system_clock::time_point() && state.ResetAt <= m_clock())
        return {};
    return state;
}

void TAccountHealth::Set(const TAccountBadge& account, TAccountState state) {
    m_states[{int(account.Network), account.Name}] = state;
}

TAccountHealth& AccountHealth() {
    static TAccountHealth health;
    return health;
}

} // namespace quillet

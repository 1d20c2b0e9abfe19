#pragma once

#include "service/MergedTimeline.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace quillet {

enum class TAccountTrouble { None, Expired, RateLimited };

struct TAccountState {
    TAccountTrouble Trouble = TAccountTrouble::None;
    // When a rate limit ends; the epoch when the relay named no time.
    std::chrono::system_clock::time_point ResetAt;
};

// What the client last learned of each account's standing with its network: an expired token
// until it is signed in again, a rate limit until its reset. Kept for the signed-in relay user.
class TAccountHealth {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    void MarkExpired(const TAccountBadge& account);
    // A limit with no reset time (RetryAfterSeconds 0) holds until the account answers again.
    void MarkRateLimited(const TAccountBadge& account, std::int64_t retryAfterSeconds);
    void MarkWell(const TAccountBadge& account);
    // Another relay user signed in, or nobody.
    void Forget();
    // A rate limit whose reset has passed reads as no trouble.
    TAccountState Of(const TAccountBadge& account) const;

    void SetClock(Clock clock) { m_clock = std::move(clock); }

private:
    void Set(const TAccountBadge& account, TAccountState state);

    std::map<std::pair<int, std::string>, TAccountState> m_states;
    Clock m_clock = [] { return std::chrono::system_clock::now(); };
};

TAccountHealth& AccountHealth();

} // namespace quillet

#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace quillet::relay {

// Seconds since 1970, UTC. Expiry, PIN lifetimes and budgets read the time through one of
// these, so a test sets the time instead of sleeping.
using Clock = std::function<int64_t()>;

inline int64_t SystemSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace quillet::relay

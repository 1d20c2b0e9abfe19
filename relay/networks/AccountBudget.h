#pragma once

#include "relay/Clock.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::relay {

// What keeps a real network's per-account budgets: answers reused for a time, accounts the
// network rate-limited held back until their reset, and the notification poll asking the network
// at most once a period. Kept in this relay's memory.
class AccountBudget {
public:
    AccountBudget(int64_t ttl, Clock clock);

    // A kept answer of the account for that key, while fresh.
    std::optional<std::string> Cached(const std::string& account, const std::string& key);
    // Keeps answers of the account (key, body) for the period.
    void Keep(const std::string& account, std::vector<std::pair<std::string, std::string>> fresh);
    // Drops every kept answer of the account (after a post).
    void Forget(const std::string& account);

    // Holds the account back until that time.
    void Block(const std::string& account, int64_t until);
    // Seconds the account is still held back; 0 when it is not.
    int64_t BlockedFor(const std::string& account);

    // Whether a notification poll of the account may ask the network now; counts it when so.
    bool NotifyDue(const std::string& account);

    int64_t Now() const { return m_clock(); }

private:
    struct Kept {
        int64_t expiresAt = 0;
        std::string body;
    };
    static std::string Key(const std::string& account, const std::string& key);

    int64_t m_ttl;
    Clock m_clock;
    std::mutex m_mutex;
    std::map<std::string, Kept> m_cache; // account '\0' key
    std::map<std::string, int64_t> m_blockedUntil;
    std::map<std::string, int64_t> m_lastNotify;
};

} // namespace quillet::relay

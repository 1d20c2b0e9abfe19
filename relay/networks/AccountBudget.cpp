#include "relay/networks/AccountBudget.h"

namespace quillet::relay {

namespace {

// Kept answers stay below this many; beyond it new ones are not kept.
constexpr size_t kMaxKept = 10000;

} // namespace

AccountBudget::AccountBudget(int64_t ttl, Clock clock) : m_ttl(ttl), m_clock(std::move(clock)) {}

std::string AccountBudget::Key(const std::string& account, const std::string& key) {
    return account + '\0' + key;
}

std::optional<std::string> AccountBudget::Cached(const std::string& account,
                                                 const std::string& key) {
    const int64_t now = m_clock();
    const std::lock_guard lock(m_mutex);
    const auto hit = m_cache.find(Key(account, key));
    if (hit == m_cache.end() || hit->second.expiresAt <= now) {
        return std::nullopt;
    }
    return hit->second.body;
}

void AccountBudget::Keep(const std::string& account,
                         std::vector<std::pair<std::string, std::string>> fresh) {
    if (m_ttl <= 0 || fresh.empty()) {
        return;
    }
    const int64_t now = m_clock();
    const std::lock_guard lock(m_mutex);
    if (m_cache.size() + fresh.size() > kMaxKept) {
        std::erase_if(m_cache, [now](const auto& e) { return e.second.expiresAt <= now; });
    }
    for (auto& [key, body] : fresh) {
        if (m_cache.size() < kMaxKept) {
            m_cache[Key(account, key)] = {now + m_ttl, std::move(body)};
        }
    }
}

void AccountBudget::Forget(const std::string& account) {
    const std::string prefix = account + '\0';
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_cache, [&](const auto& e) { return e.first.starts_with(prefix); });
}

void AccountBudget::Block(const std::string& account, int64_t until) {
    const std::lock_guard lock(m_mutex);
    m_blockedUntil[account] = until;
}

int64_t AccountBudget::BlockedFor(const std::string& account) {
    const int64_t now = m_clock();
    const std::lock_guard lock(m_mutex);
    const auto blocked = m_blockedUntil.find(account);
    if (blocked == m_blockedUntil.end() || blocked->second <= now) {
        return 0;
    }
    return blocked->second - now;
}

bool AccountBudget::NotifyDue(const std::string& account) {
    const int64_t now = m_clock();
    const std::lock_guard lock(m_mutex);
    const auto last = m_lastNotify.find(account);
    if (last != m_lastNotify.end() && last->second + m_ttl > now) {
        return false;
    }
    m_lastNotify[account] = now;
    return true;
}

} // namespace quillet::relay

#include "relay/WindowCounter.h"

namespace quillet::relay {

WindowCounter::WindowCounter(int64_t windowSeconds, size_t maxKeys)
    : m_window(windowSeconds < 1 ? 1 : windowSeconds), m_maxKeys(maxKeys) {}

void WindowCounter::Roll(int64_t now, std::unordered_map<std::string, int>& dropped) {
    const int64_t window = now / m_window;
    if (window == m_current) {
        return;
    }
    m_current = window;
    dropped.swap(m_counts);
    m_overflow = 0;
}

int& WindowCounter::Slot(const std::string& key, bool create) {
    const auto it = m_counts.find(key);
    if (it != m_counts.end()) {
        return it->second;
    }
    if (m_counts.size() >= m_maxKeys) {
        return m_overflow;
    }
    if (!create) {
        m_zero = 0;
        return m_zero;
    }
    return m_counts[key];
}

int WindowCounter::Add(const std::string& key, int64_t now) {
    // The old window's table is freed after the lock is let go.
    std::unordered_map<std::string, int> dropped;
    const std::lock_guard lock(m_mutex);
    Roll(now, dropped);
    return ++Slot(key, true);
}

int WindowCounter::Count(const std::string& key, int64_t now) {
    std::unordered_map<std::string, int> dropped;
    const std::lock_guard lock(m_mutex);
    Roll(now, dropped);
    return Slot(key, false);
}

size_t WindowCounter::Keys() {
    const std::lock_guard lock(m_mutex);
    return m_counts.size();
}

} // namespace quillet::relay

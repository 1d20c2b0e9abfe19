#include "relay/WindowCounter.h"

namespace quillet::relay {

WindowCounter::WindowCounter(std::string name, int64_t windowSeconds, size_t maxKeys)
    : m_name(std::move(name)), m_window(windowSeconds < 1 ? 1 : windowSeconds), m_maxKeys(maxKeys) {
}

void WindowCounter::Roll(int64_t now, std::unordered_map<std::string, Slot>& dropped) {
    const int64_t window = now / m_window;
    if (window == m_current) {
        return;
    }
    m_current = window;
    dropped.swap(m_counts);
    m_overflow = {};
}

WindowCounter::Slot* WindowCounter::Find(const std::string& key, bool create) {
    const auto it = m_counts.find(key);
    if (it != m_counts.end()) {
        return &it->second;
    }
    if (m_counts.size() >= m_maxKeys) {
        return &m_overflow;
    }
    return create ? &m_counts[key] : nullptr;
}

int WindowCounter::Add(const std::string& key, int64_t now, int limit) {
    // The old window's table is freed after the lock is let go.
    std::unordered_map<std::string, Slot> dropped;
    int count = 0;
    {
        const std::lock_guard lock(m_mutex);
        Roll(now, dropped);
        Slot* slot = Find(key, true);
        ++slot->local;
        count = static_cast<int>(slot->shared + slot->local);
    }
    if (count == limit && m_reached) {
        m_reached();
    }
    return count;
}

int WindowCounter::Count(const std::string& key, int64_t now) {
    std::unordered_map<std::string, Slot> dropped;
    const std::lock_guard lock(m_mutex);
    Roll(now, dropped);
    const Slot* slot = Find(key, false);
    return slot ? static_cast<int>(slot->shared + slot->local) : 0;
}

size_t WindowCounter::Keys() {
    const std::lock_guard lock(m_mutex);
    return m_counts.size();
}

// In the store a key is the counter's name, a zero byte and the key; the shared overflow count
// is the name alone.
WindowCounter::Unsynced WindowCounter::TakeUnsynced() {
    const std::lock_guard lock(m_mutex);
    Unsynced out;
    out.window = m_current;
    for (const auto& [key, slot] : m_counts) {
        if (slot.local != 0) {
            out.deltas.push_back({m_name + '\0' + key, slot.local});
        }
    }
    if (m_overflow.local != 0) {
        out.deltas.push_back({m_name, m_overflow.local});
    }
    return out;
}

void WindowCounter::Synced(const Unsynced& sent, const std::vector<int64_t>& totals) {
    const std::lock_guard lock(m_mutex);
    if (sent.window != m_current) {
        return;
    }
    for (size_t i = 0; i < sent.deltas.size() && i < totals.size(); ++i) {
        const std::string& key = sent.deltas[i].key;
        Slot& slot =
            key.size() == m_name.size() ? m_overflow : m_counts[key.substr(m_name.size() + 1)];
        slot.shared = totals[i];
        slot.local -= sent.deltas[i].delta;
    }
}

} // namespace quillet::relay

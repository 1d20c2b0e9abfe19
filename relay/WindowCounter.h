#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillet::relay {

// Counts events per key (an address, an account) in fixed windows of time. When a window ends
// its whole table is dropped in one step, so no request ever scans it. Keys beyond the cap
// share one count, so a flood of new keys cannot grow the table without bound.
class WindowCounter {
public:
    WindowCounter(int64_t windowSeconds, size_t maxKeys);

    // Counts one event for key; returns the key's count in the current window, this one included.
    int Add(const std::string& key, int64_t now);
    // The key's count in the current window.
    int Count(const std::string& key, int64_t now);
    size_t Keys();

private:
    // Under the lock: the count of key, created when missing and there is room.
    int& Slot(const std::string& key, bool create);
    void Roll(int64_t now, std::unordered_map<std::string, int>& dropped);

    const int64_t m_window;
    const size_t m_maxKeys;
    std::mutex m_mutex;
    int64_t m_current = -1;
    std::unordered_map<std::string, int> m_counts;
    int m_overflow = 0;
    int m_zero = 0;
};

} // namespace quillet::relay

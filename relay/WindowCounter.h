#pragma once

#include "relay/store/Store.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillet::relay {

// Counts events per key (an address, an account) in fixed windows of time. When a window ends
// its whole table is dropped in one step, so no request ever scans it. Keys beyond the cap
// share one count, so a flood of new keys cannot grow the table without bound.
//
// Relay instances on one store share their counts through it (BudgetSync): a key's count is
// the total of all instances at the last sync plus what this instance counted since.
class WindowCounter {
public:
    // name sets this counter's keys apart from other counters' in the store.
    WindowCounter(std::string name, int64_t windowSeconds, size_t maxKeys);

    // Counts one event for key; returns the key's count in the current window, this one included.
    // A count reaching limit asks for a prompt sync (OnLimit).
    int Add(const std::string& key, int64_t now, int limit = std::numeric_limits<int>::max());
    // The key's count in the current window.
    int Count(const std::string& key, int64_t now);
    size_t Keys();

    // The counts added here since the last sync, keyed for the store, and their window.
    struct Unsynced {
        int64_t window = -1; // index of the window: its start is window * WindowSeconds()
        std::vector<CountDelta> deltas;
    };
    Unsynced TakeUnsynced();
    // The store's totals for what TakeUnsynced gave (in its order): each becomes the key's
    // shared count, and what was sent leaves its local count. Dropped when the window has ended
    // since.
    void Synced(const Unsynced& sent, const std::vector<int64_t>& totals);
    int64_t WindowSeconds() const { return m_window; }
    // Called, outside the counter's lock, when a count reaches its limit. Set before use.
    void OnLimit(std::function<void()> reached) { m_reached = std::move(reached); }

private:
    struct Slot {
        int64_t shared = 0; // every instance's total at the last sync
        int64_t local = 0;  // counted here since
    };
    // Under the lock: the slot of key, created when missing and there is room; null when it is
    // missing and create is false.
    Slot* Find(const std::string& key, bool create);
    void Roll(int64_t now, std::unordered_map<std::string, Slot>& dropped);

    const std::string m_name;
    const int64_t m_window;
    const size_t m_maxKeys;
    std::function<void()> m_reached;
    std::mutex m_mutex;
    int64_t m_current = -1;
    std::unordered_map<std::string, Slot> m_counts;
    Slot m_overflow;
};

} // namespace quillet::relay

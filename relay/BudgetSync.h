#pragma once

#include "relay/WindowCounter.h"
#include "relay/store/Store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::relay {

// Shares the relay's budgets (its window counters) among the instances on one store. Each
// instance counts in memory and, in the background, pushes what it counted and reads back the
// totals of all instances. The sync is periodic because a store round trip on every request
// would put the store's latency and its write lock in front of every call; once a period costs
// one transaction, and a key gets past its budget by at most what each instance admits in one
// period. A count reaching its limit syncs at once, so the other instances hear of a guesser
// within their own next period.
class BudgetSync {
public:
    using Failed = std::function<void(const std::exception&)>;

    // A period of zero starts no thread: counts are synced by SyncNow only.
    BudgetSync(Store& store, std::vector<WindowCounter*> counters, std::chrono::milliseconds period,
               Failed failed);
    ~BudgetSync();
    BudgetSync(const BudgetSync&) = delete;
    BudgetSync& operator=(const BudgetSync&) = delete;

    // Pushes every counter's unsynced counts and takes back the totals; throws StoreError.
    void SyncNow();
    // Syncs completed so far.
    uint64_t Syncs() const { return m_syncs.load(); }

private:
    void Wake();
    void Run();

    Store& m_store;
    const std::vector<WindowCounter*> m_counters;
    const std::chrono::milliseconds m_period;
    const Failed m_failed;
    std::mutex m_syncing; // one sync at a time: two would send the same counts twice
    std::atomic<uint64_t> m_syncs{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_wake = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace quillet::relay

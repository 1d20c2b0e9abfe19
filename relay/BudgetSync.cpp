#include "relay/BudgetSync.h"

namespace quillet::relay {

BudgetSync::BudgetSync(Store& store, std::vector<WindowCounter*> counters,
                       std::chrono::milliseconds period, Failed failed)
    : m_store(store), m_counters(std::move(counters)), m_period(period),
      m_failed(std::move(failed)) {
    if (m_period.count() <= 0) {
        return;
    }
    for (WindowCounter* counter : m_counters) {
        counter->OnLimit([this] { Wake(); });
    }
    m_thread = std::thread([this] { Run(); });
}

BudgetSync::~BudgetSync() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void BudgetSync::Wake() {
    {
        const std::lock_guard lock(m_mutex);
        m_wake = true;
    }
    m_changed.notify_one();
}

void BudgetSync::SyncNow() {
    const std::lock_guard lock(m_syncing);
    for (WindowCounter* counter : m_counters) {
        const WindowCounter::Unsynced sent = counter->TakeUnsynced();
        if (sent.deltas.empty()) {
            continue;
        }
        const int64_t start = sent.window * counter->WindowSeconds();
        counter->Synced(
            sent, m_store.AddWindowCounts(start, start + counter->WindowSeconds(), sent.deltas));
    }
    ++m_syncs;
}

void BudgetSync::Run() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait_for(lock, m_period, [this] { return m_stop || m_wake; });
        if (m_stop) {
            return;
        }
        m_wake = false;
        lock.unlock();
        try {
            SyncNow();
        } catch (const std::exception& e) {
            m_failed(e); // the counts stay unsynced and go with the next sync
        }
        lock.lock();
    }
}

} // namespace quillet::relay

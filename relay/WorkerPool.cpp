#include "relay/WorkerPool.h"

#include <algorithm>

namespace quillet::relay {

WorkerPool::WorkerPool(int threads, size_t maxQueued) : m_maxQueued(maxQueued) {
    for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) {
        m_threads.emplace_back([this] { Work(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) {
        t.join();
    }
}

bool WorkerPool::Admit(const std::string& key, int priority) {
    if (!key.empty() && std::any_of(m_queue.begin(), m_queue.end(),
                                    [&](const Waiting& w) { return w.key == key; })) {
        return false;
    }
    if (m_queue.size() < m_maxQueued) {
        return true;
    }
    const auto worst =
        std::max_element(m_queue.begin(), m_queue.end(), [](const Waiting& a, const Waiting& b) {
            return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
        });
    if (worst == m_queue.end() || worst->priority <= priority) {
        return false;
    }
    worst->done.set_value(false);
    m_queue.erase(worst);
    return true;
}

bool WorkerPool::Run(const std::function<void()>& job, const std::string& key, int priority) {
    std::future<bool> done;
    {
        const std::lock_guard lock(m_mutex);
        if (!Admit(key, priority)) {
            return false;
        }
        m_queue.push_back({&job, key, priority, m_arrivals++, {}});
        done = m_queue.back().done.get_future();
    }
    m_wake.notify_one();
    return done.get();
}

void WorkerPool::Work() {
    for (;;) {
        Waiting next;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            const auto best = std::min_element(
                m_queue.begin(), m_queue.end(), [](const Waiting& a, const Waiting& b) {
                    return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
                });
            next = std::move(*best);
            m_queue.erase(best);
        }
        try {
            (*next.job)();
            next.done.set_value(true);
        } catch (...) {
            next.done.set_exception(std::current_exception());
        }
    }
}

size_t WorkerPool::Queued() {
    const std::lock_guard lock(m_mutex);
    return m_queue.size();
}

} // namespace quillet::relay

#include "relay/WorkerPool.h"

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

bool WorkerPool::Run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    std::future<void> done = task.get_future();
    {
        const std::lock_guard lock(m_mutex);
        if (m_queue.size() >= m_maxQueued) {
            return false;
        }
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
    done.get();
    return true;
}

void WorkerPool::Work() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
}

} // namespace quillet::relay

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::relay {

// A few threads for CPU-heavy work (password hashing), so that a flood of it cannot take every
// connection thread: callers beyond the bounded queue are turned away at once.
class WorkerPool {
public:
    WorkerPool(int threads, size_t maxQueued);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs job on a worker and waits for it, passing on what it throws; false, without running
    // it, when the queue is full.
    bool Run(const std::function<void()>& job);

private:
    void Work();

    const size_t m_maxQueued;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace quillet::relay

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet::relay {

// A few threads for CPU-heavy work (password hashing), so that a flood of it cannot take every
// connection thread: callers beyond the bounded queue are turned away at once.
//
// The queue is fair between the callers' keys (an address prefix): a key has at most one job
// waiting, and jobs run by priority, then in arrival order. When the queue is full a new job
// takes the place of the last-come job of a worse priority, whose caller is turned away; so a
// flood from many keys cannot keep out a caller of a better priority.
class WorkerPool {
public:
    WorkerPool(int threads, size_t maxQueued);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs job on a worker and waits for it, passing on what it throws; false, without running
    // it, when it found no place in the queue or lost its place. An empty key is never limited
    // to one waiting job; priority 0 is the best.
    bool Run(const std::function<void()>& job, const std::string& key = {}, int priority = 0);
    // Jobs waiting for a worker now.
    size_t Queued();

private:
    struct Waiting {
        const std::function<void()>* job;
        std::string key;
        int priority;
        uint64_t order;
        std::promise<bool> done;
    };
    void Work();
    // Under the lock: whether a job of key and priority gets a place, freeing one if it may.
    bool Admit(const std::string& key, int priority);

    const size_t m_maxQueued;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<Waiting> m_queue;
    uint64_t m_arrivals = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace quillet::relay

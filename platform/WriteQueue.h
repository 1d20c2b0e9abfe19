#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillet {

// Runs writes nobody waits for (copies kept for a later start) on a thread of their own, one at a
// time in the order they came, so their syncing to disk never freezes the window. The thread
// starts with the first write; Settle waits for the queue to empty, and so does the destructor
// before it lets the thread go.
class TWriteQueue {
public:
    TWriteQueue() = default;
    TWriteQueue(const TWriteQueue&) = delete;
    TWriteQueue& operator=(const TWriteQueue&) = delete;
    ~TWriteQueue();

    void Add(std::function<void()> write);
    // Returns once every write added before the call has run.
    void Settle();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_writes;
    bool m_writing = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quillet

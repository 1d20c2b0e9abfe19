#include "platform/WriteQueue.h"

namespace quillet {

TWriteQueue::~TWriteQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void TWriteQueue::Add(std::function<void()> write) {
    {
        std::lock_guard lock(m_mutex);
        m_writes.push_back(std::move(write));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
    }
    m_changed.notify_all();
}

void TWriteQueue::Settle() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_writes.empty() && !m_writing; });
}

void TWriteQueue::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_writes.empty() || m_stopping; });
        // Stopping still writes what was queued: the writes were promised to the disk.
        if (m_writes.empty())
            return;
        std::function<void()> write = std::move(m_writes.front());
        m_writes.pop_front();
        m_writing = true;
        lock.unlock();
        try {
            write();
        } catch (...) {
            // A write that fails loses only its own copy; the next ones still run.
        }
        lock.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}

} // namespace quillet

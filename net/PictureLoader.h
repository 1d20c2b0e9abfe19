#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet {

class TGraphic;

// Fetches pictures on a few worker threads of its own and hands each one to its callback on
// the loader's thread, through the event loop, so no picture ever holds up what asked for it.
// A picture served by the cache comes at once; a downloaded one is kept in the cache when it
// arrives. CancelAll drops the queued downloads and stops the running ones: their callbacks
// never run. Nothing usable (an error, the deadline, the byte cap, data that do not decode)
// calls nothing, and is pending no more. Pictures are decoded on the workers.
class TPictureLoader : public QObject {
public:
    using TDone = std::function<void(std::unique_ptr<TGraphic>)>;
    static constexpr int Workers = 4;

    explicit TPictureLoader(QObject* parent = nullptr);
    ~TPictureLoader() override; // cancels and joins the workers
    TPictureLoader(const TPictureLoader&) = delete;
    TPictureLoader& operator=(const TPictureLoader&) = delete;

    // The picture of url from the cache, or nullptr when it must be fetched.
    static std::unique_ptr<TGraphic> Cached(const std::string& url);
    void Load(const std::string& url, TDone done);
    void CancelAll();
    // Downloads asked for and not yet delivered, failed or cancelled.
    int Pending() const;

private:
    struct TJob {
        std::uint64_t Id = 0;
        std::string Url;
        std::shared_ptr<std::atomic<bool>> Cancelled;
    };

    void Work();
    void Deliver(std::uint64_t id, const std::string& url, const TGraphic& picture);
    // Takes the callback of a download out of those waiting; empty when it was cancelled.
    TDone TakeWaiting(std::uint64_t id);

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<TJob> m_queue;
    std::vector<std::shared_ptr<std::atomic<bool>>> m_running;
    std::vector<std::pair<std::uint64_t, TDone>> m_waiting; // UI thread only
    std::vector<std::thread> m_workers;
    std::uint64_t m_nextId = 0;
    bool m_stopping = false;
};

} // namespace quillet

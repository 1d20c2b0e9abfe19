/*
 * Runs TPictureLoader's downloads on up to Workers threads, each started by a Load call. Load
 * stores the callback under a fresh id and queues a job with its own cancel flag. A worker moves
 * the flag into m_running, fetches and decodes the picture, then posts the result to the loader's
 * thread, where Deliver or TakeWaiting removes the callback. m_lock guards the queue, the running
 * flags, the id counter and the stopping flag; CancelAll and the destructor flag every running
 * transfer so it ends early and its result is dropped.
 */
#include "net/PictureLoader.h"

#include "core/Global.h"
#include "net/Cache_.h"
#include "net/web_connect.h"
#include "platform/Graphic.h"

#include <QMetaObject>
#include <algorithm>

namespace quillet {

TPictureLoader::TPictureLoader(QObject* parent) : QObject(parent) {}

// Stopping is set under the lock before the notify, so every idle worker wakes and returns, and
// flagged transfers end early rather than making join wait out a full download.
TPictureLoader::~TPictureLoader() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        m_queue.clear();
        for (const auto& cancelled : m_running)
            cancelled->store(true, std::memory_order_release);
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

std::unique_ptr<TGraphic> TPictureLoader::Cached(const std::string& url) {
    return Cache().LoadPicture(CacheFileName(url));
}

void TPictureLoader::Load(const std::string& url, TDone done) {
    std::lock_guard lock(m_lock);
    // Ids start at 1 and only grow, so a posted result whose callback CancelAll cleared never
    // matches a newer request.
    const std::uint64_t id = ++m_nextId;
    m_waiting.emplace_back(id, std::move(done));
    m_queue.push_back({id, url, std::make_shared<std::atomic<bool>>(false)});
    // One thread is added per Load until there are Workers (4); none exits before destruction.
    if (static_cast<int>(m_workers.size()) < Workers)
        m_workers.emplace_back([this] { Work(); });
    m_wake.notify_one();
}

void TPictureLoader::CancelAll() {
    std::lock_guard lock(m_lock);
    m_queue.clear();
    for (const auto& cancelled : m_running)
        cancelled->store(true, std::memory_order_release);
    m_waiting.clear();
}

int TPictureLoader::Pending() const {
    return static_cast<int>(m_waiting.size());
}

void TPictureLoader::Work() {
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(m_lock);
            // Stopping wins even while jobs are still queued.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_running.push_back(job.Cancelled);
        }
        std::shared_ptr<TGraphic> picture;
        try {
            std::string bytes;
            HttpGet(job.Url, bytes, job.Cancelled.get(), MaxPictureBytes);
            // Decoded here, off the UI thread; corrupt or too large data give nothing.
            picture = PictureFromStream(bytes);
        } catch (...) {
            picture.reset();
        }
        std::lock_guard lock(m_lock);
        // After this erase a CancelAll cannot flag the job, but it clears m_waiting, so Deliver
        // then finds no callback to run.
        std::erase(m_running, job.Cancelled);
        if (m_stopping || job.Cancelled->load(std::memory_order_acquire))
            continue;
        // Queued to this object: dropped unrun if the loader is gone by then. A picture that
        // failed is waited for no more; whatever holds its place stays.
        QMetaObject::invokeMethod(
            this,
            [this, id = job.Id, url = job.Url, picture] {
                if (picture)
                    Deliver(id, url, *picture);
                else
                    TakeWaiting(id);
            },
            Qt::QueuedConnection);
    }
}

TPictureLoader::TDone TPictureLoader::TakeWaiting(std::uint64_t id) {
    const auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(),
                                      [id](const auto& entry) { return entry.first == id; });
    if (waiting == m_waiting.end())
        return {};
    TDone done = std::move(waiting->second);
    m_waiting.erase(waiting);
    return done;
}

void TPictureLoader::Deliver(std::uint64_t id, const std::string& url, const TGraphic& picture) {
    // Taking the callback first delivers each id at most once.
    const TDone done = TakeWaiting(id);
    if (!done)
        return; // cancelled after it had arrived
    try {
        Cache().SavePicture(CacheFileName(url), picture);
    } catch (const EAbort&) {
        // Signed out meanwhile: shown, not kept.
    }
    done(std::make_unique<TGraphic>(picture));
}

} // namespace quillet

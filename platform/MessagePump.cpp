#include "platform/MessagePump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet {

namespace {

// Guards the installed pump against a worker's wake while the UI thread replaces or destroys it.
std::mutex g_pumpMutex;
TMessagePump* g_pump = nullptr;

// A wait whose pump was uninstalled gets no wake any more; it looks at its condition this often.
constexpr int OrphanPollMs = 10;

} // namespace

TMessagePump* CurrentMessagePump() {
    std::lock_guard lock(g_pumpMutex);
    return g_pump;
}

void SetMessagePump(TMessagePump* pump) {
    std::lock_guard lock(g_pumpMutex);
    g_pump = pump;
}

void WakeMessagePump() {
    std::lock_guard lock(g_pumpMutex);
    if (g_pump)
        g_pump->Wake();
}

void RunWhilePumping(std::function<void()> work) {
    TMessagePump* pump = CurrentMessagePump();
    std::atomic<bool> finished{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception(); // read only after the join
        }
        finished.store(true, std::memory_order_release);
        WakeMessagePump();
    });
    if (pump) {
        try {
            pump->Run([&] { return finished.load(std::memory_order_acquire); });
        } catch (...) {
            // The worker still uses this frame: let it finish before the handler's error leaves.
            worker.join();
            throw;
        }
    }
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

void PumpPendingEvents() {
    TMessagePump* pump = CurrentMessagePump();
    if (!pump || !QCoreApplication::instance())
        return;
    // Queued behind what is waiting now; shared, since the wait may end first (a handler run
    // inside throws) and the call still arrives.
    auto reached = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [reached] {
            *reached = true;
            WakeMessagePump();
        },
        Qt::QueuedConnection);
    pump->Run([&reached] { return *reached; });
}

// The loops waiting on one thread, innermost last, and the object wake-ups are queued to.
// Shared by the thread's pumps and by every running wait, and released on that thread, so a
// queued wake-up is dropped together with its receiver and never finds a dead loop.
struct TQtMessagePump::Waits {
    QObject receiver;
    std::vector<QEventLoop*> loops;
};

std::shared_ptr<TQtMessagePump::Waits> TQtMessagePump::ThreadWaits() {
    thread_local std::weak_ptr<Waits> shared;
    std::shared_ptr<Waits> waits = shared.lock();
    if (!waits) {
        waits = std::make_shared<Waits>();
        shared = waits;
    }
    return waits;
}

TQtMessagePump::TQtMessagePump() : m_waits(ThreadWaits()) {}

TQtMessagePump::~TQtMessagePump() {
    {
        std::lock_guard lock(g_pumpMutex);
        if (g_pump == this)
            g_pump = nullptr;
    }
    // Waits still running re-check their condition; without a pump they fall back to polling.
    for (QEventLoop* loop : m_waits->loops)
        loop->quit();
}

void TQtMessagePump::Run(const std::function<bool()>& done) {
    const std::shared_ptr<Waits> waits = m_waits; // this pump may be destroyed during the wait
    QEventLoop loop;
    waits->loops.push_back(&loop);
    // Leaves the list however the wait ends, an exception from a handler included; the waits
    // inside this one have already left it, whatever order their workers finished in.
    struct Leave {
        Waits& waits;
        QEventLoop* loop;
        ~Leave() { std::erase(waits.loops, loop); }
    } leave{*waits, &loop};
    while (!done()) {
        if (!CurrentMessagePump())
            QTimer::singleShot(OrphanPollMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

void TQtMessagePump::Wake() {
    // Quit every waiting loop: each checks its own condition and waits again when it is not
    // met; an outer loop returns only after the inner ones have.
    QMetaObject::invokeMethod(
        &m_waits->receiver,
        [waits = m_waits.get()] {
            for (QEventLoop* loop : waits->loops)
                loop->quit();
        },
        Qt::QueuedConnection);
}

} // namespace quillet

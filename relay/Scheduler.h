#pragma once

#include "relay/Clock.h"
#include "relay/Log.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/store/Store.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace quillet::relay {

struct SchedulerOptions {
    // How often the store is asked for due posts; 0 leaves the scheduler stopped.
    std::chrono::milliseconds poll{1000};
    // Seconds a relay holds a post it is sending; another relay takes it after that. Longer
    // than any network's time-out, so a slow send is never taken over.
    int64_t lease = 120;
    int64_t retry = 60; // seconds before a waiting post is tried again
    Clock clock = SystemSeconds;
};

// Sends the posts that came due through their accounts' adapters, on a thread of its own,
// whether or not any client is connected. Relays sharing a store share the queue: each post is
// claimed by one of them (Store::ClaimScheduled) and sent under a key the network uses to
// recognise a second send of the same post.
class Scheduler {
public:
    using AdapterLookup = std::function<NetworkAdapter*(std::string_view)>;

    Scheduler(Store& store, AdapterLookup adapters, RequestLog& log, SchedulerOptions options);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the thread (nothing when the poll interval is 0).
    void Start();
    // Ends the thread promptly: a post being sent is finished, no new one is taken.
    void Stop();
    // Sends every post due now on the calling thread; how many were taken.
    int SendDue();

    // The reasons a post waits with, shown to the person as they are.
    static constexpr std::string_view kExpired = "账号已过期";
    static constexpr std::string_view kUnlinked = "账号已不在中转站";

private:
    void Loop();
    void Send(const ScheduledPost& post);
    bool Stopping();

    Store& m_store;
    AdapterLookup m_adapters;
    RequestLog& m_log;
    SchedulerOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace quillet::relay

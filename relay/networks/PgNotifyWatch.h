#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace quillet::relay {

// What one relay knows, without asking the store, of the users that have no notification
// waiting. The store tells every listening relay of each notification written (LISTEN/NOTIFY,
// sent when its transaction commits); until a user's next one comes, a poll that the store
// answered with "none waiting" stays true. A notice that comes late only moves a notification
// to the next poll. While the listening connection is down nothing is known, and all that was
// known is forgotten, since notices may have been missed meanwhile. An answer is believed for a
// few seconds only, so a connection that died without a word delays a notification that long.
class PgNotifyWatch {
public:
    // Listens on conninfo from a thread of its own, connecting again after a loss; a "none
    // waiting" is believed for the time given.
    explicit PgNotifyWatch(std::string conninfo,
                           std::chrono::milliseconds believed = std::chrono::seconds(2));
    ~PgNotifyWatch();
    PgNotifyWatch(const PgNotifyWatch&) = delete;
    PgNotifyWatch& operator=(const PgNotifyWatch&) = delete;

    // The channel the store's trigger notifies, with "network:user id" as the payload.
    static constexpr const char* kChannel = "sandbox_notifications";

    // Taken before asking the store, and handed to NoneWaiting with its answer.
    uint64_t Ticket() const { return m_seq.load(); }
    // The store, asked after ticket was taken, found nothing waiting for the user; kept unless a
    // notice for the user (or a loss) came since.
    void NoneWaiting(const std::string& network, const std::string& userId, uint64_t ticket);
    bool KnownNoneWaiting(const std::string& network, const std::string& userId);
    // A notification this relay wrote for the user has committed: its next poll asks the store,
    // whenever the notice of it comes.
    void Written(const std::string& network, const std::string& userId);

private:
    struct Shard {
        std::mutex mutex;
        // Known to have nothing waiting, since the time given.
        std::unordered_map<std::string, std::chrono::steady_clock::time_point> none;
        std::unordered_map<std::string, uint64_t> lastNotice; // key -> m_seq when noticed
    };

    Shard& ShardOf(const std::string& key);
    void Noticed(const std::string& key);
    void Forget();
    void Run();
    void Listen();

    std::string m_conninfo;
    std::chrono::milliseconds m_believed;
    std::array<Shard, 16> m_shards;
    std::atomic<uint64_t> m_seq{1};
    // Tickets older than this are not believed: taken before listening began, or before a
    // shard forgot its notices.
    std::atomic<uint64_t> m_since{UINT64_MAX};
    std::atomic<bool> m_listening{false};
    int m_stop = -1; // an eventfd the destructor writes
    std::thread m_thread;
};

} // namespace quillet::relay

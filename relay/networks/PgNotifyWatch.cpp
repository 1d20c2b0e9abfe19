#include "relay/networks/PgNotifyWatch.h"

#include "relay/db/Postgres.h"

#include <cerrno>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace quillet::relay {

namespace {

// Enough for every user polling a busy relay; past it a shard starts over, which only means
// asking the store again.
constexpr size_t kKnownPerShard = 8192;
constexpr size_t kNoticesPerShard = 1024;
constexpr int kRetryMs = 1000;

std::string Key(const std::string& network, const std::string& userId) {
    std::string key;
    key.reserve(network.size() + 1 + userId.size());
    return key.append(network).append(1, ':').append(userId);
}

} // namespace

PgNotifyWatch::PgNotifyWatch(std::string conninfo, std::chrono::milliseconds believed)
    : m_conninfo(std::move(conninfo)), m_believed(believed), m_stop(eventfd(0, EFD_CLOEXEC)) {
    m_thread = std::thread([this] { Run(); });
}

PgNotifyWatch::~PgNotifyWatch() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_stop, &one, sizeof one);
    m_thread.join();
    close(m_stop);
}

PgNotifyWatch::Shard& PgNotifyWatch::ShardOf(const std::string& key) {
    return m_shards[std::hash<std::string>{}(key) % m_shards.size()];
}

void PgNotifyWatch::NoneWaiting(const std::string& network, const std::string& userId,
                                uint64_t ticket) {
    const std::string key = Key(network, userId);
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mutex);
    if (!m_listening.load() || ticket < m_since.load()) {
        return;
    }
    const auto notice = shard.lastNotice.find(key);
    if (notice != shard.lastNotice.end() && notice->second > ticket) {
        return; // a notification came while the store was being asked
    }
    if (shard.none.size() >= kKnownPerShard) {
        shard.none.clear();
    }
    shard.none.insert_or_assign(key, std::chrono::steady_clock::now());
}

bool PgNotifyWatch::KnownNoneWaiting(const std::string& network, const std::string& userId) {
    if (!m_listening.load()) {
        return false;
    }
    const std::string key = Key(network, userId);
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.none.find(key);
    if (it == shard.none.end()) {
        return false;
    }
    if (std::chrono::steady_clock::now() - it->second > m_believed) {
        shard.none.erase(it);
        return false;
    }
    return true;
}

void PgNotifyWatch::Written(const std::string& network, const std::string& userId) {
    Noticed(Key(network, userId));
}

void PgNotifyWatch::Noticed(const std::string& key) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mutex);
    shard.none.erase(key);
    if (shard.lastNotice.size() >= kNoticesPerShard) {
        // Tickets taken before now can no longer be checked against the notices forgotten.
        m_since.store(m_seq.fetch_add(1) + 1);
        shard.lastNotice.clear();
    }
    shard.lastNotice[key] = m_seq.fetch_add(1) + 1;
}

void PgNotifyWatch::Forget() {
    m_listening.store(false);
    m_since.store(UINT64_MAX);
    for (Shard& shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        shard.none.clear();
        shard.lastNotice.clear();
    }
}

void PgNotifyWatch::Run() {
    for (;;) {
        try {
            Listen();
        } catch (const std::exception&) {
            // Refused or lost: polls ask the store meanwhile.
        }
        Forget();
        pollfd stop{m_stop, POLLIN, 0};
        if (poll(&stop, 1, kRetryMs) != 0) {
            return;
        }
    }
}

// Returns when the connection is lost or the watch is stopped.
void PgNotifyWatch::Listen() {
    pg::Connection c(m_conninfo, 0);
    c.Exec(std::string("LISTEN ") + kChannel);
    // Notifications committed from here on reach this connection; a ticket taken earlier may
    // have missed one.
    m_since.store(m_seq.fetch_add(1) + 1);
    m_listening.store(true);
    std::vector<std::string> payloads;
    for (;;) {
        pollfd p[2] = {{c.Socket(), POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (p[1].revents != 0 || !c.TakeNotifications(payloads)) {
            return;
        }
        for (const std::string& key : payloads) {
            Noticed(key);
        }
        payloads.clear();
    }
}

} // namespace quillet::relay

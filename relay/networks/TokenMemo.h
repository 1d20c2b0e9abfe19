#pragma once

#include "relay/networks/SandboxStore.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillet::relay {

// Tokens a relay has found in the store, kept so that a call need not ask again. Sound because a
// stored token never changes and is never removed before it expires (the store refuses both),
// and its expiry is checked against the caller's clock, as the store would. A token not found is
// not kept: one saved since through another relay must be found.
class TokenMemo {
public:
    // A token as the store keeps it.
    struct Entry {
        std::string network;
        std::string userId;
        std::string secretHash;
        int64_t expiresAt = 0;
    };

    std::optional<SandboxToken> Find(const std::string& tokenHash, const std::string& network,
                                     int64_t now);
    void Keep(const std::string& tokenHash, Entry entry);

private:
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    Shard& ShardOf(const std::string& tokenHash);

    std::array<Shard, 16> m_shards;
};

} // namespace quillet::relay

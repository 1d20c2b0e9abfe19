/*
 * Keeps the token memo in 16 shards, each with its own mutex and chosen by hashing the token hash,
 * so threads looking up different tokens seldom wait on one another.
 */
#include "relay/networks/TokenMemo.h"

#include <functional>

namespace quillet::relay {

namespace {

// Tokens kept per shard; a full shard makes room by dropping one, which is asked for again.
constexpr size_t kPerShard = 4096;

} // namespace

TokenMemo::Shard& TokenMemo::ShardOf(const std::string& tokenHash) {
    // The same token hash always maps to the same shard, so Find sees whatever Keep stored.
    return m_shards[std::hash<std::string>{}(tokenHash) % m_shards.size()];
}

std::optional<SandboxToken> TokenMemo::Find(const std::string& tokenHash,
                                            const std::string& network, int64_t now) {
    Shard& shard = ShardOf(tokenHash);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.entries.find(tokenHash);
    // A token stored for another network is a miss but stays in the memo.
    if (it == shard.entries.end() || it->second.network != network) {
        return std::nullopt;
    }
    // An expiry equal to now already counts as expired, and the entry is removed.
    if (it->second.expiresAt <= now) {
        shard.entries.erase(it);
        return std::nullopt;
    }
    SandboxToken token;
    token.userId = it->second.userId;
    token.secretHash = it->second.secretHash;
    return token;
}

void TokenMemo::Keep(const std::string& tokenHash, Entry entry) {
    Shard& shard = ShardOf(tokenHash);
    std::lock_guard lock(shard.mutex);
    // A full shard drops whichever entry begin() gives, which is arbitrary in an unordered_map;
    // replacing a token already kept never evicts.
    if (shard.entries.size() >= kPerShard && !shard.entries.count(tokenHash)) {
        shard.entries.erase(shard.entries.begin());
    }
    shard.entries.insert_or_assign(tokenHash, std::move(entry));
}

} // namespace quillet::relay

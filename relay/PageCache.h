#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet::relay {

// Rendered reply fragments that change only when the store does, each kept with the version of
// the store it was rendered at. A fragment is served only for the exact version the caller read
// from the store, so a write that bumps the version makes it unreachable at once, on every relay
// sharing the store. Bounded in bytes, least recently used first out; the keys are spread over
// shards with a lock each, so worker threads rarely wait for one another.
class PageCache {
public:
    using Page = std::shared_ptr<const std::string>;

    explicit PageCache(size_t maxBytes);

    // The page stored under key for exactly this version, or nullptr.
    Page Find(const std::string& key, int64_t version);
    // Keeps page under key for version, unless a newer version is stored there already or the
    // page alone is larger than a shard may hold.
    void Put(const std::string& key, int64_t version, std::string page);

    // Bytes held now: keys, pages and a fixed charge per entry.
    size_t Bytes() const;
    size_t MaxBytes() const { return m_maxBytes; }

private:
    static constexpr size_t kShards = 16;

    struct Entry {
        std::string key;
        int64_t version;
        Page page;
        size_t bytes;
    };
    struct Shard {
        mutable std::mutex mutex;
        std::list<Entry> order; // most recently used first
        std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
        size_t bytes = 0;
    };

    Shard& ShardOf(const std::string& key);
    static void Drop(Shard& shard, std::list<Entry>::iterator entry);

    size_t m_maxBytes;
    size_t m_shardBytes;
    std::array<Shard, kShards> m_shards;
};

} // namespace quillet::relay

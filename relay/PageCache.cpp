#include "relay/PageCache.h"

#include <functional>

namespace quillet::relay {

namespace {

// What an entry costs beyond its key and page: the list node, the index slot, the shared count.
constexpr size_t kEntryOverhead = 160;

} // namespace

PageCache::PageCache(size_t maxBytes) : m_maxBytes(maxBytes), m_shardBytes(maxBytes / kShards) {}

PageCache::Shard& PageCache::ShardOf(const std::string& key) {
    return m_shards[std::hash<std::string>{}(key) % kShards];
}

void PageCache::Drop(Shard& shard, std::list<Entry>::iterator entry) {
    shard.bytes -= entry->bytes;
    shard.index.erase(entry->key);
    shard.order.erase(entry);
}

PageCache::Page PageCache::Find(const std::string& key, int64_t version) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.index.find(key);
    if (it == shard.index.end()) {
        return nullptr;
    }
    const auto entry = it->second;
    if (entry->version != version) {
        // Older than the store: never served again, so its room goes back now.
        if (entry->version < version) {
            Drop(shard, entry);
        }
        return nullptr;
    }
    shard.order.splice(shard.order.begin(), shard.order, entry);
    return entry->page;
}

void PageCache::Put(const std::string& key, int64_t version, std::string page) {
    const size_t bytes = key.size() + page.size() + kEntryOverhead;
    if (bytes > m_shardBytes) {
        return;
    }
    Page shared = std::make_shared<const std::string>(std::move(page));
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mutex);
    if (const auto it = shard.index.find(key); it != shard.index.end()) {
        if (it->second->version > version) {
            return;
        }
        Drop(shard, it->second);
    }
    while (shard.bytes + bytes > m_shardBytes) {
        Drop(shard, std::prev(shard.order.end()));
    }
    shard.order.push_front(Entry{key, version, std::move(shared), bytes});
    shard.index.emplace(shard.order.front().key, shard.order.begin());
    shard.bytes += bytes;
}

size_t PageCache::Bytes() const {
    size_t total = 0;
    for (const Shard& shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        total += shard.bytes;
    }
    return total;
}

} // namespace quillet::relay

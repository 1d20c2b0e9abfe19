#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quillet::test {

// The relay's store as a test reaches it behind the relay's back, on either engine. store is
// the relay's --store value: "sqlite:PATH" or a postgresql:// URI.

// Holds every table's write lock until destroyed, as another writer would: reads go on, writes
// and the relay's health check wait for the lock (and give up after the relay's busy time-out).
class StoreLock {
public:
    explicit StoreLock(const std::string& store);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The rows of a query (no parameters), every value as text; throws when the query fails.
std::vector<std::vector<std::string>> QueryStore(const std::string& store, const std::string& sql);

// Runs statements that change the store, as another program sharing it would; throws when one
// fails.
void WriteStore(const std::string& store, const std::string& sql);

// Every byte the store keeps on disk: the SQLite file and its WAL, or the whole PostgreSQL
// cluster's folder once a checkpoint has written it out.
std::string StoreBytes(const std::string& store);

} // namespace quillet::test

#pragma once

#include "relay/store/TokenCipher.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillet::relay {

class Database;
namespace pg {
class Pool;
}

// What a network granted for one account. The tokens are in clear here, in memory only.
struct Grant {
    std::string network;
    std::string accountName;
    std::string accessToken;
    std::string refreshToken;
    int64_t expiresAt = 0; // the network token's expiry; 0 once the network refused it
    // Until when the network holds the account back (rate limit), as any relay on the store
    // learnt it; 0 when it does not.
    int64_t heldUntil = 0;
};

// The networks' tokens behind the tokens the relay issues to clients. A client only ever holds
// the relay's random token (and secret); the network's token and refresh token are sealed in the
// relay's store, bound to their row, and the relay's token and secret are kept as keyed hashes.
// Failures throw StoreError.
class GrantStore {
public:
    explicit GrantStore(const TokenCipher& cipher) : m_cipher(cipher) {}
    virtual ~GrantStore() = default;

    struct Issued {
        std::string token;
        std::string secret; // empty unless asked for
    };
    // Keeps the grant under a fresh relay token (and secret, for networks whose clients send
    // one), which it returns.
    Issued Issue(const Grant& grant, int64_t now, bool withSecret = false);
    // The grant behind a relay token (and its secret) of that network; nothing when unknown.
    std::optional<Grant> Find(const std::string& network, const std::string& relayToken,
                              const std::string& relaySecret = {});
    // Replaces the network's tokens behind a relay token (after a refresh).
    void Renew(const std::string& relayToken, const Grant& grant);
    // Marks every grant of the account as refused by the network (expired or revoked).
    virtual void Expire(const std::string& network, const std::string& accountName) = 0;

    // Holds every grant of the account back until that time (the network's rate limit), for
    // every relay on the store; a later time than one already kept wins.
    virtual void Hold(const std::string& network, const std::string& accountName,
                      int64_t until) = 0;

    // A per-account position ("since_id" of a kind of notification), empty when none yet.
    virtual std::string Cursor(const std::string& network, const std::string& accountName,
                               const std::string& kind) = 0;
    virtual void SetCursor(const std::string& network, const std::string& accountName,
                           const std::string& kind, const std::string& value) = 0;

protected:
    // One row as the engines keep it: hashes and sealed values only.
    struct Row {
        std::string tokenHash, network, accountName, secretHash, accessSealed, refreshSealed;
        int64_t expiresAt = 0;
        int64_t heldUntil = 0; // read only
    };
    virtual void Insert(const Row& row, int64_t now) = 0;
    virtual std::optional<Row> Select(const std::string& tokenHash, const std::string& network) = 0;
    virtual void Update(const Row& row) = 0;

private:
    std::string Hash(const std::string& network, const std::string& relayToken) const;
    Row Sealed(const Grant& grant, const std::string& tokenHash) const;

    const TokenCipher& m_cipher;
};

// The grants' tables in the relay's SQLite file (component "grants").
class SqliteGrantStore : public GrantStore {
public:
    SqliteGrantStore(const std::string& path, const TokenCipher& cipher, int busyTimeoutMs);
    ~SqliteGrantStore() override;

    void Expire(const std::string& network, const std::string& accountName) override;
    void Hold(const std::string& network, const std::string& accountName, int64_t until) override;
    std::string Cursor(const std::string& network, const std::string& accountName,
                       const std::string& kind) override;
    void SetCursor(const std::string& network, const std::string& accountName,
                   const std::string& kind, const std::string& value) override;

private:
    void Insert(const Row& row, int64_t now) override;
    std::optional<Row> Select(const std::string& tokenHash, const std::string& network) override;
    void Update(const Row& row) override;

    std::mutex m_mutex;
    std::unique_ptr<Database> m_db;
};

// The same tables in the relay's PostgreSQL database, shared by every relay on it.
class PgGrantStore : public GrantStore {
public:
    PgGrantStore(std::shared_ptr<pg::Pool> pool, const TokenCipher& cipher);

    void Expire(const std::string& network, const std::string& accountName) override;
    void Hold(const std::string& network, const std::string& accountName, int64_t until) override;
    std::string Cursor(const std::string& network, const std::string& accountName,
                       const std::string& kind) override;
    void SetCursor(const std::string& network, const std::string& accountName,
                   const std::string& kind, const std::string& value) override;

private:
    void Insert(const Row& row, int64_t now) override;
    std::optional<Row> Select(const std::string& tokenHash, const std::string& network) override;
    void Update(const Row& row) override;

    std::shared_ptr<pg::Pool> m_pool;
};

} // namespace quillet::relay

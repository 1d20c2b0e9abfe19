/*
 * Declares the PostgreSQL-backed store, which has the same set of Store overrides as the SQLite
 * store: users and linked accounts, short-lived pending records, idempotency keys, shared window
 * counters and scheduled posts. The store is built from a connection pool and a TokenCipher, and
 * both stay fixed for its lifetime.
 */
#pragma once

#include "relay/db/Postgres.h"
#include "relay/store/Store.h"
#include "relay/store/TokenCipher.h"

#include <memory>

namespace quillet::relay {

// The store on a PostgreSQL database that several relays may share. It keeps what the SQLite
// store keeps, sealed and hashed the same way; each call borrows a connection from the pool.
class PgStore : public Store {
public:
    // The cipher is held by reference, so the caller must keep it alive for as long as this store
    // exists; the pool is shared, so passing it here keeps it alive too.
    PgStore(std::shared_ptr<pg::Pool> pool, const TokenCipher& cipher);

    std::string CreateUser(int64_t now) override;
    bool UserExists(const std::string& userId) override;
    AddResult AddAccount(const std::string& userId, const AccountRecord& account) override;
    bool DeleteAccount(const std::string& userId, const std::string& accountType,
                       const std::string& accountName) override;
    std::vector<AccountRecord> Accounts(const std::string& userId) override;
    std::optional<Owned> FindAccount(const std::string& accountType,
                                     const std::string& accountName) override;
    bool UpdateCredentials(const std::string& accountType, const std::string& accountName,
                           const std::string& accessToken,
                           const std::string& accessSecret) override;
    // PutPending takes no current time and PutPendingUnique does, because the unique form has to
    // tell a live record under the key from an expired one.
    void PutPending(const std::string& kind, const std::string& key, const std::string& payload,
                    int64_t expiresAt) override;
    bool PutPendingUnique(const std::string& kind, const std::string& key,
                          const std::string& payload, int64_t now, int64_t expiresAt) override;
    std::optional<std::string> TakePending(const std::string& kind, const std::string& key,
                                           int64_t now) override;
    void PurgeExpired(int64_t now) override;
    int PurgeUnlinkedUsers(int64_t createdBefore) override;
    void Ping() override;
    // The three idempotency calls work on the same scope and key. A write claims the key first,
    // then either answers it with its reply or releases it.
    IdempotencyClaim ClaimIdempotencyKey(const std::string& scope, const std::string& key,
                                         int64_t now, int64_t expiresAt) override;
    void AnswerIdempotencyKey(const std::string& scope, const std::string& key,
                              const std::string& reply) override;
    void ReleaseIdempotencyKey(const std::string& scope, const std::string& key) override;
    std::vector<int64_t> AddWindowCounts(int64_t windowStart, int64_t windowEnd,
                                         const std::vector<CountDelta>& deltas) override;

    int64_t AddScheduled(const ScheduledPost& post) override;
    std::vector<ScheduledPost> Scheduled(const std::string& accountType,
                                         const std::string& accountName) override;
    ScheduledChange CancelScheduled(const std::string& accountType, const std::string& accountName,
                                    int64_t id) override;
    ScheduledChange EditScheduled(const std::string& accountType, const std::string& accountName,
                                  int64_t id, const std::string& text,
                                  int64_t scheduledAt) override;
    std::optional<ScheduledPost> ClaimScheduled(int64_t now, int64_t leaseUntil) override;
    void FinishScheduled(int64_t id, const std::string& state, const std::string& reason,
                         const std::string& statusId, int64_t retryAt) override;

private:
    // Reads an account from one row of a result, starting at firstColumn, so a query that selects
    // other columns first can still reuse it.
    AccountRecord ReadAccount(const pg::Result& r, int row, int firstColumn) const;

    // Shared ownership: the pool stays valid while this store lives, even after its creator drops
    // its own pointer.
    std::shared_ptr<pg::Pool> m_pool;
    // Only a reference: this store neither copies nor owns the cipher.
    const TokenCipher& m_cipher;
};

} // namespace quillet::relay

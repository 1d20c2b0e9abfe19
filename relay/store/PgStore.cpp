/*
 * Keeps the relay's users, linked network accounts, pending records, idempotency claims,
 * rate-window counts and scheduled posts in PostgreSQL, through a pool that runs each closure as a
 * read, a write or a transaction. User ids and lookup keys are stored only as the cipher's lookup
 * hashes, with a sealed copy where the id must be read back. Tokens and payloads are sealed with a
 * field name, type and name that must be given again to open them. Races between relays sharing
 * the database are settled inside single statements, using conditional upserts, DELETE … RETURNING
 * and FOR UPDATE SKIP LOCKED. A scheduled post moves to sending through ClaimScheduled, then to
 * its outcome through FinishScheduled.
 */
#include "relay/store/PgStore.h"

#include "relay/store/Sealing.h"

#include <algorithm>
#include <utility>

namespace quillet::relay {

namespace {

using pg::Bytes;
using pg::Connection;

// The versions match the SQLite store's: the same tables, in PostgreSQL's types.
const std::vector<std::string> kSchema = {
    "CREATE TABLE relay_users("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " id_hash TEXT NOT NULL UNIQUE,"
    " id_sealed BYTEA NOT NULL);"
    "CREATE TABLE relay_accounts("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " user_row BIGINT NOT NULL REFERENCES relay_users(id) ON DELETE CASCADE,"
    " account_type TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " token_sealed BYTEA NOT NULL,"
    " secret_sealed BYTEA NOT NULL,"
    " expire_in BIGINT NOT NULL,"
    " UNIQUE(account_type, account_name));"
    "CREATE INDEX relay_accounts_user ON relay_accounts(user_row);"
    "CREATE TABLE relay_pending("
    " kind TEXT NOT NULL,"
    " key_hash TEXT NOT NULL,"
    " payload_sealed BYTEA NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " PRIMARY KEY(kind, key_hash));",
    "ALTER TABLE relay_users ADD COLUMN created_at BIGINT NOT NULL DEFAULT 0;"
    "ALTER TABLE relay_users ADD COLUMN linked BOOLEAN NOT NULL DEFAULT true;"
    "CREATE INDEX relay_users_unlinked ON relay_users(created_at) WHERE NOT linked;"
    "CREATE INDEX relay_pending_expiry ON relay_pending(expires_at);",
    // Budgets counted by every relay on this database together.
    "CREATE TABLE relay_window_counts("
    " key_hash TEXT NOT NULL,"
    " window_start BIGINT NOT NULL,"
    " window_end BIGINT NOT NULL,"
    " count BIGINT NOT NULL,"
    " PRIMARY KEY(key_hash, window_start));"
    "CREATE INDEX relay_window_counts_end ON relay_window_counts(window_end);",
    "CREATE TABLE relay_idempotency("
    " key_hash TEXT PRIMARY KEY,"
    " claimed_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " answered BOOLEAN NOT NULL DEFAULT false,"
    " reply TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX relay_idempotency_expiry ON relay_idempotency(expires_at);",
    // Posts kept to be sent later. next_at is when a relay may next take the post: its time,
    // a retry's, or the end of a claim.
    "CREATE TABLE relay_scheduled("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " account_type TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " scheduled_at BIGINT NOT NULL,"
    " state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " status_id TEXT NOT NULL DEFAULT '',"
    " next_at BIGINT NOT NULL);"
    "CREATE INDEX relay_scheduled_account ON relay_scheduled(account_type, account_name);"
    "CREATE INDEX relay_scheduled_due ON relay_scheduled(next_at)"
    " WHERE state IN ('pending', 'waiting', 'sending');",
    // The pictures of a scheduled post, in order, until it is sent or cancelled; has_alt tells
    // an empty description from none.
    "CREATE TABLE relay_scheduled_pictures("
    " post_id BIGINT NOT NULL REFERENCES relay_scheduled(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " bytes BYTEA NOT NULL,"
    " alt TEXT NOT NULL,"
    " has_alt BOOLEAN NOT NULL,"
    " PRIMARY KEY(post_id, position));",
};

// The NUL between scope and key keeps pairs apart that would join into the same text: scope "ab"
// with key "c" and scope "a" with key "bc" hash different inputs.
std::string IdempotencyHash(const TokenCipher& cipher, const std::string& scope,
                            const std::string& key) {
    return cipher.LookupHash(scope + '\0' + key);
}

// ReadScheduled reads these columns by position, with id at 0 through status_id at 7. A query that
// selects more puts the extra columns at 8 or later, as Scheduled does with its picture count.
#define SCHEDULED_COLUMNS                                                                          \
    "id, account_type, account_name, text, scheduled_at, state, reason, status_id"

// Fills only the eight listed fields; pictures and pictureCount are left for the caller to set.
ScheduledPost ReadScheduled(const pg::Result& r, int row) {
    return {r.Int(row, 0), r.Text(row, 1), r.Text(row, 2), r.Text(row, 3),
            r.Int(row, 4), r.Text(row, 5), r.Text(row, 6), r.Text(row, 7)};
}

// What a change that touched no row met: no post of that account, or one past changing.
ScheduledChange Unchanged(Connection& c, const std::string& type, const std::string& name,
                          int64_t id) {
    // A cancelled post, or one under another account, reports missing. A post that exists but is
    // sending or sent reports notPending.
    return c.Query("SELECT 1 FROM relay_scheduled WHERE id = $1 AND account_type = $2 AND"
                   " account_name = $3 AND state <> 'cancelled'",
                   {id, type, name})
                   .Empty()
               ? ScheduledChange::missing
               : ScheduledChange::notPending;
}

// Pictures are kept only while a post may still be sent; they are dropped on a cancel or on a send
// that ended as sent.
void DropPictures(Connection& c, int64_t id) {
    c.Query("DELETE FROM relay_scheduled_pictures WHERE post_id = $1", {id});
}

// The a. prefix matches the relay_accounts alias in both account queries. ReadAccount expects
// these five columns in this order, starting at the column it is given.
constexpr const char* kAccountColumns =
    "a.account_type, a.account_name, a.token_sealed, a.secret_sealed, a.expire_in";

} // namespace

PgStore::PgStore(std::shared_ptr<pg::Pool> pool, const TokenCipher& cipher)
    : m_pool(std::move(pool)), m_cipher(cipher) {
    // Runs the migrations on a connection leased just for that call, before the store serves any
    // other call.
    pg::Pool::Lease lease(*m_pool);
    pg::Migrate(*lease, "relay", kSchema);
}

// The user starts unlinked and stamped with now, so PurgeUnlinkedUsers removes it unless
// AddAccount adds an account first. The plain id is returned to the caller and stored only as a
// hash and a sealed copy.
std::string PgStore::CreateUser(int64_t now) {
    const std::string id = RandomHex(16);
    const std::string hash = m_cipher.LookupHash(id);
    const std::string sealed = m_cipher.Encrypt(id, kUserIdContext);
    m_pool->Write([&](Connection& c) {
        return c.Query("INSERT INTO relay_users(id_hash, id_sealed, created_at, linked) "
                       "VALUES($1, $2, $3, false)",
                       {hash, Bytes{sealed}, now});
    });
    return id;
}

bool PgStore::UserExists(const std::string& userId) {
    // Looks the user up by hash alone; the sealed id is never opened here.
    const std::string hash = m_cipher.LookupHash(userId);
    return m_pool->Read([&](Connection& c) {
        return !c.Query("SELECT 1 FROM relay_users WHERE id_hash = $1", {hash}).Empty();
    });
}

// A write lock, as the SQLite store takes: a database that can be read but not written (a
// standby, a table locked by someone else) is not a working store.
void PgStore::Ping() {
    m_pool->Transact([](Connection& c) {
        // The lock is held until the transaction ends, so Ping waits while another session holds a
        // lock on the table that conflicts with it.
        c.Exec("LOCK TABLE relay_users IN ROW EXCLUSIVE MODE");
        return c.Query("SELECT 1 FROM relay_users LIMIT 1");
    });
}

AddResult PgStore::AddAccount(const std::string& userId, const AccountRecord& account) {
    const std::string hash = m_cipher.LookupHash(userId);
    // Each field is sealed with its field name plus the account's type and name; ReadAccount
    // passes the same values to open it.
    const std::string token =
        SealField(m_cipher, account.accessToken, "token", account.accountType, account.accountName);
    const std::string secret = SealField(m_cipher, account.accessSecret, "secret",
                                         account.accountType, account.accountName);
    return m_pool->Transact([&](Connection& c) {
        // Shared: a purge of users that never linked waits until this one is linked.
        const pg::Result user =
            c.Query("SELECT id FROM relay_users WHERE id_hash = $1 FOR SHARE", {hash});
        // A user id that was never issued, or whose user was purged, adds nothing.
        if (user.Empty()) {
            return AddResult::unknownUser;
        }
        const int64_t row = user.Int(0, 0);
        // One statement decides between adding, replacing and refusing, so relays adding the
        // same account at once cannot both add it.
        const pg::Result r = c.Query(
            "INSERT INTO relay_accounts(user_row, account_type, account_name, token_sealed,"
            " secret_sealed, expire_in) VALUES($1, $2, $3, $4, $5, $6)"
            " ON CONFLICT(account_type, account_name) DO UPDATE SET"
            " token_sealed = excluded.token_sealed, secret_sealed = excluded.secret_sealed,"
            " expire_in = excluded.expire_in WHERE relay_accounts.user_row = excluded.user_row"
            " RETURNING xmax = 0",
            {row, account.accountType, account.accountName, Bytes{token}, Bytes{secret},
             account.expireIn});
        // The WHERE on the conflict branch lets it update only the row of this same user. When the
        // account belongs to someone else, no row is touched and RETURNING gives nothing.
        if (r.Empty()) {
            return AddResult::ownedByOther;
        }
        // xmax = 0 is true for a freshly inserted row and false for one the conflict branch
        // updated. A second sign-in by the same user to the same account therefore returns
        // updated, with new tokens and expiry.
        if (!r.Bool(0, 0)) {
            return AddResult::updated;
        }
        // Only a real add marks the user linked, which keeps it from the purge. NOT linked skips
        // the write when the user is already linked.
        c.Query("UPDATE relay_users SET linked = true WHERE id = $1 AND NOT linked", {row});
        return AddResult::added;
    });
}

bool PgStore::DeleteAccount(const std::string& userId, const std::string& accountType,
                            const std::string& accountName) {
    const std::string hash = m_cipher.LookupHash(userId);
    return m_pool->Write([&](Connection& c) {
        // For an unknown user the subquery yields NULL and matches no row. An unknown user, or an
        // account owned by someone else, therefore returns false, just as a missing account does.
        return c.Query("DELETE FROM relay_accounts WHERE account_type = $2 AND account_name = $3"
                       " AND user_row = (SELECT id FROM relay_users WHERE id_hash = $1)",
                       {hash, accountType, accountName})
                   .Affected() > 0;
    });
}

// c is the index of the first account column in r. Accounts passes 0, and FindAccount passes 1
// because its column 0 holds the sealed user id.
AccountRecord PgStore::ReadAccount(const pg::Result& r, int row, int c) const {
    AccountRecord a;
    a.accountType = r.Text(row, c);
    a.accountName = r.Text(row, c + 1);
    a.accessToken = OpenField(m_cipher, r.Bytes(row, c + 2), "token", a.accountType, a.accountName);
    a.accessSecret =
        OpenField(m_cipher, r.Bytes(row, c + 3), "secret", a.accountType, a.accountName);
    a.expireIn = r.Int(row, c + 4);
    return a;
}

std::vector<AccountRecord> PgStore::Accounts(const std::string& userId) {
    const std::string hash = m_cipher.LookupHash(userId);
    const pg::Result r = m_pool->Read([&](Connection& c) {
        // ORDER BY a.id lists accounts in the order they were first added; replacing an account's
        // tokens keeps its row, and so keeps its place.
        return c.Query(std::string("SELECT ") + kAccountColumns +
                           " FROM relay_accounts a JOIN relay_users u ON u.id = a.user_row"
                           " WHERE u.id_hash = $1 ORDER BY a.id",
                       {hash});
    });
    std::vector<AccountRecord> out;
    for (int i = 0; i < r.Rows(); ++i) {
        out.push_back(ReadAccount(r, i, 0));
    }
    return out;
}

std::optional<Store::Owned> PgStore::FindAccount(const std::string& accountType,
                                                 const std::string& accountName) {
    const pg::Result r = m_pool->Read([&](Connection& c) {
        return c.Query(std::string("SELECT u.id_sealed, ") + kAccountColumns +
                           " FROM relay_accounts a JOIN relay_users u ON u.id = a.user_row"
                           " WHERE a.account_type = $1 AND a.account_name = $2",
                       {accountType, accountName});
    });
    // UNIQUE(account_type, account_name) allows at most one row. The owner's id is opened from its
    // sealed copy, because the stored hash cannot be turned back into the id.
    if (r.Empty()) {
        return std::nullopt;
    }
    return Owned{m_cipher.Decrypt(r.Bytes(0, 0), kUserIdContext), ReadAccount(r, 0, 1)};
}

// Replaces only the token and secret, leaving expire_in and the owner as they were. Returns false
// when no such account exists.
bool PgStore::UpdateCredentials(const std::string& accountType, const std::string& accountName,
                                const std::string& accessToken, const std::string& accessSecret) {
    const std::string token = SealField(m_cipher, accessToken, "token", accountType, accountName);
    const std::string secret =
        SealField(m_cipher, accessSecret, "secret", accountType, accountName);
    return m_pool->Write([&](Connection& c) {
        return c.Query("UPDATE relay_accounts SET token_sealed = $3, secret_sealed = $4"
                       " WHERE account_type = $1 AND account_name = $2",
                       {accountType, accountName, Bytes{token}, Bytes{secret}})
                   .Affected() > 0;
    });
}

// Overwrites any record under the same kind and key, whether live or expired. The payload is
// sealed with the kind and an empty name, which TakePending passes again to open it.
void PgStore::PutPending(const std::string& kind, const std::string& key,
                         const std::string& payload, int64_t expiresAt) {
    const std::string hash = m_cipher.LookupHash(key);
    const std::string sealed = SealField(m_cipher, payload, "pending", kind, "");
    m_pool->Write([&](Connection& c) {
        return c.Query("INSERT INTO relay_pending(kind, key_hash, payload_sealed, expires_at)"
                       " VALUES($1, $2, $3, $4) ON CONFLICT(kind, key_hash) DO UPDATE SET"
                       " payload_sealed = excluded.payload_sealed,"
                       " expires_at = excluded.expires_at",
                       {kind, hash, Bytes{sealed}, expiresAt});
    });
}

// True when the record is new or replaces an expired one. False when a live record holds the key,
// because the conditional update then touches no row. With now 100, a record expiring at 100 is
// replaced, but one expiring at 101 is not.
bool PgStore::PutPendingUnique(const std::string& kind, const std::string& key,
                               const std::string& payload, int64_t now, int64_t expiresAt) {
    const std::string hash = m_cipher.LookupHash(key);
    const std::string sealed = SealField(m_cipher, payload, "pending", kind, "");
    // An expired record under the same key may be replaced; a live one may not.
    return m_pool->Write([&](Connection& c) {
        return c.Query("INSERT INTO relay_pending(kind, key_hash, payload_sealed, expires_at)"
                       " VALUES($1, $2, $3, $4) ON CONFLICT(kind, key_hash) DO UPDATE SET"
                       " payload_sealed = excluded.payload_sealed,"
                       " expires_at = excluded.expires_at"
                       " WHERE relay_pending.expires_at <= $5",
                       {kind, hash, Bytes{sealed}, expiresAt, now})
                   .Affected() > 0;
    });
}

std::optional<std::string> PgStore::TakePending(const std::string& kind, const std::string& key,
                                                int64_t now) {
    const std::string hash = m_cipher.LookupHash(key);
    // One statement finds and removes the record, so two relays never both take it.
    const pg::Result r = m_pool->Write([&](Connection& c) {
        return c.Query("DELETE FROM relay_pending WHERE kind = $1 AND key_hash = $2"
                       " RETURNING payload_sealed, expires_at",
                       {kind, hash});
    });
    // An expired record has still been deleted here and is reported as absent. A record with
    // expires_at equal to now counts as expired, as in PutPendingUnique and PurgeExpired.
    if (r.Empty() || r.Int(0, 1) <= now) {
        return std::nullopt;
    }
    return OpenField(m_cipher, r.Bytes(0, 0), "pending", kind, "");
}

// Removes pending records and idempotency keys whose expiry is at or before now, in two separate
// writes. Window counts and unlinked users are removed elsewhere.
void PgStore::PurgeExpired(int64_t now) {
    m_pool->Write([&](Connection& c) {
        return c.Query("DELETE FROM relay_pending WHERE expires_at <= $1", {now});
    });
    m_pool->Write([&](Connection& c) {
        return c.Query("DELETE FROM relay_idempotency WHERE expires_at <= $1", {now});
    });
}

// The unique key decides: a relay inserting the same key at the same moment waits for the first
// insert's commit, then inserts nothing and reads the row.
IdempotencyClaim PgStore::ClaimIdempotencyKey(const std::string& scope, const std::string& key,
                                              int64_t now, int64_t expiresAt) {
    const std::string hash = IdempotencyHash(m_cipher, scope, key);
    return m_pool->Transact([&](Connection& c) {
        // An expired claim under the key is deleted first, in the same transaction, so the insert
        // can take the key anew.
        c.Query("DELETE FROM relay_idempotency WHERE key_hash = $1 AND expires_at <= $2",
                {hash, now});
        IdempotencyClaim claim;
        claim.claimedAt = now;
        // One affected row means this call now holds the claim, with claimedAt set to now and the
        // claim left in its default state.
        if (c.Query("INSERT INTO relay_idempotency(key_hash, claimed_at, expires_at) "
                    "VALUES($1, $2, $3) ON CONFLICT DO NOTHING",
                    {hash, now, expiresAt})
                .Affected() == 1) {
            return claim;
        }
        // Otherwise the row belongs to the earlier claim, which is reported as answered with its
        // stored reply, or as still in progress.
        const pg::Result r =
            c.Query("SELECT claimed_at, answered, reply FROM relay_idempotency WHERE key_hash = $1",
                    {hash});
        claim.claimedAt = r.Int(0, 0);
        claim.state =
            r.Bool(0, 1) ? IdempotencyClaim::State::answered : IdempotencyClaim::State::inProgress;
        claim.reply = r.Text(0, 2);
        return claim;
    });
}

void PgStore::AnswerIdempotencyKey(const std::string& scope, const std::string& key,
                                   const std::string& reply) {
    // The reply is stored as plain text under the hash. Later claims of the same key get it back
    // until the key expires.
    const std::string hash = IdempotencyHash(m_cipher, scope, key);
    m_pool->Write([&](Connection& c) {
        return c.Query("UPDATE relay_idempotency SET answered = true, reply = $2 "
                       "WHERE key_hash = $1",
                       {hash, reply});
    });
}

void PgStore::ReleaseIdempotencyKey(const std::string& scope, const std::string& key) {
    const std::string hash = IdempotencyHash(m_cipher, scope, key);
    m_pool->Write([&](Connection& c) {
        // A released key can be claimed again at once. An answered key stays until it expires, so
        // releasing it after the answer has no effect.
        return c.Query("DELETE FROM relay_idempotency WHERE key_hash = $1 AND NOT answered",
                       {hash});
    });
}

// Returns the number of users removed. The comparison is strict, so a user created exactly at
// createdBefore is kept.
int PgStore::PurgeUnlinkedUsers(int64_t createdBefore) {
    return m_pool->Write([&](Connection& c) {
        return static_cast<int>(
            c.Query("DELETE FROM relay_users WHERE NOT linked AND created_at < $1", {createdBefore})
                .Affected());
    });
}

// Adds each delta to its key's count in the window that starts at windowStart, and returns the new
// totals in the order of deltas. With deltas a+1 and b+2, where a is new and b's row already holds
// 5, the result is {1, 7}.
std::vector<int64_t> PgStore::AddWindowCounts(int64_t windowStart, int64_t windowEnd,
                                              const std::vector<CountDelta>& deltas) {
    // Rows are locked in the order of their hashes, so two relays sending the same keys in
    // another order cannot deadlock.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(deltas.size());
    for (size_t i = 0; i < deltas.size(); ++i) {
        order.emplace_back(m_cipher.LookupHash(deltas[i].key), i);
    }
    // The pairs sort by hash and then by index, so a key given twice is applied in the order
    // given. Its second total then includes the first delta.
    std::sort(order.begin(), order.end());
    return m_pool->Transact([&](Connection& c) {
        // Windows that ended at or before this window's start are deleted first, in the same
        // transaction as the additions.
        c.Query("DELETE FROM relay_window_counts WHERE window_end <= $1", {windowStart});
        std::vector<int64_t> totals(deltas.size());
        for (const auto& [hash, i] : order) {
            const pg::Result r = c.Query(
                "INSERT INTO relay_window_counts(key_hash, window_start, window_end, count) "
                "VALUES($1, $2, $3, $4) ON CONFLICT(key_hash, window_start) DO UPDATE "
                "SET count = relay_window_counts.count + excluded.count RETURNING count",
                {hash, windowStart, windowEnd, deltas[i].delta});
            // The total goes back to the delta's original slot, not to its place in the sorted
            // order.
            totals[i] = r.Int(0, 0);
        }
        return totals;
    });
}

int64_t PgStore::AddScheduled(const ScheduledPost& post) {
    // The post starts pending, with next_at set to its scheduled time, so ClaimScheduled takes it
    // once now reaches scheduled_at. Its pictures are stored in the same transaction at positions
    // 0 upward, and has_alt separates a missing description from an empty one.
    return m_pool->Transact([&](Connection& c) {
        const int64_t id =
            c.Query("INSERT INTO relay_scheduled(account_type, account_name, text, scheduled_at,"
                    " state, next_at) VALUES($1, $2, $3, $4, 'pending', $4) RETURNING id",
                    {post.accountType, post.accountName, post.text, post.scheduledAt})
                .Int(0, 0);
        for (size_t i = 0; i < post.pictures.size(); ++i) {
            const ScheduledPicture& picture = post.pictures[i];
            c.Query("INSERT INTO relay_scheduled_pictures(post_id, position, bytes, alt, has_alt)"
                    " VALUES($1, $2, $3, $4, $5)",
                    {id, static_cast<int64_t>(i), Bytes{picture.bytes}, picture.alt.value_or(""),
                     picture.alt.has_value()});
        }
        return id;
    });
}

std::vector<ScheduledPost> PgStore::Scheduled(const std::string& accountType,
                                              const std::string& accountName) {
    // Lists every post that is neither sent nor cancelled, failed ones included, earliest first
    // with ties broken by id. Pictures are only counted here, not loaded.
    const pg::Result r = m_pool->Read([&](Connection& c) {
        return c.Query("SELECT " SCHEDULED_COLUMNS ", (SELECT count(*) FROM"
                       " relay_scheduled_pictures p WHERE p.post_id = relay_scheduled.id)"
                       " FROM relay_scheduled WHERE account_type = $1 AND account_name = $2"
                       " AND state NOT IN ('sent', 'cancelled') ORDER BY scheduled_at, id",
                       {accountType, accountName});
    });
    std::vector<ScheduledPost> out;
    for (int i = 0; i < r.Rows(); ++i) {
        out.push_back(ReadScheduled(r, i));
        out.back().pictureCount = r.Int(i, 8);
    }
    return out;
}

// A post a relay has claimed is locked for the claim's statement only; the state it leaves
// ("sending") is what keeps a cancel or an edit away until the claim ends or lapses.
ScheduledChange PgStore::CancelScheduled(const std::string& accountType,
                                         const std::string& accountName, int64_t id) {
    return m_pool->Transact([&](Connection& c) {
        // Only a pending, waiting or failed post can be cancelled; a post that is sending or sent
        // gets notPending from Unchanged.
        const bool done = c.Query("UPDATE relay_scheduled SET state = 'cancelled' WHERE id = $1 AND"
                                  " account_type = $2 AND account_name = $3 AND"
                                  " state IN ('pending', 'waiting', 'failed')",
                                  {id, accountType, accountName})
                              .Affected() > 0;
        if (!done) {
            return Unchanged(c, accountType, accountName, id);
        }
        // The row stays, marked cancelled, so Scheduled hides it and Unchanged reports it as
        // missing.
        DropPictures(c, id);
        return ScheduledChange::done;
    });
}

ScheduledChange PgStore::EditScheduled(const std::string& accountType,
                                       const std::string& accountName, int64_t id,
                                       const std::string& text, int64_t scheduledAt) {
    return m_pool->Transact([&](Connection& c) {
        // An edit sets the post back to pending at its new time, clears any failure reason and
        // moves next_at with it, so a failed or waiting post is tried again at scheduledAt. Its
        // pictures are kept.
        const bool done =
            c.Query("UPDATE relay_scheduled SET text = $4, scheduled_at = $5, next_at = $5,"
                    " state = 'pending', reason = '' WHERE id = $1 AND account_type = $2 AND"
                    " account_name = $3 AND state IN ('pending', 'waiting', 'failed')",
                    {id, accountType, accountName, text, scheduledAt})
                .Affected() > 0;
        return done ? ScheduledChange::done : Unchanged(c, accountType, accountName, id);
    });
}

std::optional<ScheduledPost> PgStore::ClaimScheduled(int64_t now, int64_t leaseUntil) {
    // Rows another relay is claiming at this moment are skipped rather than waited for; the
    // claim is committed before the post is sent, so a relay killed while sending leaves the
    // post "sending" until leaseUntil, when another relay takes it.
    return m_pool->Transact([&](Connection& c) -> std::optional<ScheduledPost> {
        // Sending rows are included so that a lapsed claim can be taken again. Because this update
        // sets next_at to leaseUntil, a post claimed at 100 with leaseUntil 160 becomes due to any
        // relay once now reaches 160.
        const pg::Result r =
            c.Query("UPDATE relay_scheduled s SET state = 'sending', next_at = $2"
                    " WHERE s.id = (SELECT id FROM relay_scheduled"
                    " WHERE state IN ('pending', 'waiting', 'sending') AND next_at <= $1"
                    " ORDER BY next_at, id LIMIT 1 FOR UPDATE SKIP LOCKED)"
                    " RETURNING " SCHEDULED_COLUMNS,
                    {now, leaseUntil});
        if (r.Empty()) {
            return std::nullopt;
        }
        ScheduledPost post = ReadScheduled(r, 0);
        const pg::Result pictures = c.Query("SELECT bytes, alt, has_alt FROM"
                                            " relay_scheduled_pictures WHERE post_id = $1"
                                            " ORDER BY position",
                                            {post.id});
        for (int i = 0; i < pictures.Rows(); ++i) {
            // When has_alt is false the description is left empty as none, even though the alt
            // column holds ''.
            post.pictures.push_back({pictures.Bytes(i, 0), pictures.Bool(i, 2)
                                                               ? std::optional(pictures.Text(i, 1))
                                                               : std::nullopt});
        }
        // pictureCount is taken from the pictures just loaded, matching the count that Scheduled
        // reports.
        post.pictureCount = static_cast<int64_t>(post.pictures.size());
        return post;
    });
}

void PgStore::FinishScheduled(int64_t id, const std::string& state, const std::string& reason,
                              const std::string& statusId, int64_t retryAt) {
    m_pool->Transact([&](Connection& c) {
        // Changes the post only while it is still sending. retryAt becomes next_at, so a pending
        // or waiting outcome is due again at that time, while a sent post loses its pictures.
        const bool done = c.Query("UPDATE relay_scheduled SET state = $2, reason = $3,"
                                  " status_id = $4, next_at = $5 WHERE id = $1 AND"
                                  " state = 'sending'",
                                  {id, state, reason, statusId, retryAt})
                              .Affected() > 0;
        if (done && state == "sent") {
            DropPictures(c, id);
        }
        return done;
    });
}

} // namespace quillet::relay

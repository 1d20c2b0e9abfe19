/*
 * Implements the store on one SQLite file, which several relay processes can open at once. The
 * constructor brings the schema up to date, and every public method then takes m_mutex and works
 * through m_db. A method that must read and then write opens a Transaction, so other processes on
 * the file cannot get in between the two steps. User IDs, pending keys, idempotency keys and
 * window keys are stored only as LookupHash values. Tokens, secrets, payloads and user IDs that
 * must be read back are sealed with their field and account as context, so each one opens only
 * with the same values.
 */
#include "relay/store/SqliteStore.h"

#include "relay/store/Sealing.h"

namespace quillet::relay {

namespace {

// Each entry is one migration step, handed in order to Migrate, so new steps go at the end. The
// second step adds linked with a default of 1, so users that existed before it count as linked and
// PurgeUnlinkedUsers never removes them.
const std::vector<std::string> kSchema = {
    "CREATE TABLE relay_users("
    " id INTEGER PRIMARY KEY,"
    " id_hash TEXT NOT NULL UNIQUE,"
    " id_sealed BLOB NOT NULL);"
    "CREATE TABLE relay_accounts("
    " id INTEGER PRIMARY KEY,"
    " user_row INTEGER NOT NULL REFERENCES relay_users(id) ON DELETE CASCADE,"
    " account_type TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " token_sealed BLOB NOT NULL,"
    " secret_sealed BLOB NOT NULL,"
    " expire_in INTEGER NOT NULL,"
    " UNIQUE(account_type, account_name));"
    "CREATE INDEX relay_accounts_user ON relay_accounts(user_row);"
    "CREATE TABLE relay_pending("
    " kind TEXT NOT NULL,"
    " key_hash TEXT NOT NULL,"
    " payload_sealed BLOB NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " PRIMARY KEY(kind, key_hash));",
    // Users that never link an account are removed after a while; expired sign-in records are
    // found by their time.
    "ALTER TABLE relay_users ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE relay_users ADD COLUMN linked INTEGER NOT NULL DEFAULT 1;"
    "CREATE INDEX relay_users_unlinked ON relay_users(created_at) WHERE linked = 0;"
    "CREATE INDEX relay_pending_expiry ON relay_pending(expires_at);",
    // Budgets counted by every relay instance on this file together.
    "CREATE TABLE relay_window_counts("
    " key_hash TEXT NOT NULL,"
    " window_start INTEGER NOT NULL,"
    " window_end INTEGER NOT NULL,"
    " count INTEGER NOT NULL,"
    " PRIMARY KEY(key_hash, window_start)) WITHOUT ROWID;"
    "CREATE INDEX relay_window_counts_end ON relay_window_counts(window_end);",
    // A write's idempotency key and its first reply (empty while the write runs), for a day.
    "CREATE TABLE relay_idempotency("
    " key_hash TEXT PRIMARY KEY,"
    " claimed_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " answered INTEGER NOT NULL DEFAULT 0,"
    " reply TEXT NOT NULL DEFAULT '') WITHOUT ROWID;"
    "CREATE INDEX relay_idempotency_expiry ON relay_idempotency(expires_at);",
    // Posts kept to be sent later. next_at is when a relay may next take the post: its time,
    // a retry's, or the end of a claim.
    "CREATE TABLE relay_scheduled("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " account_type TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " scheduled_at INTEGER NOT NULL,"
    " state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " status_id TEXT NOT NULL DEFAULT '',"
    " next_at INTEGER NOT NULL);"
    "CREATE INDEX relay_scheduled_account ON relay_scheduled(account_type, account_name);"
    "CREATE INDEX relay_scheduled_due ON relay_scheduled(next_at)"
    " WHERE state IN ('pending', 'waiting', 'sending');",
    // The pictures of a scheduled post, in order, until it is sent or cancelled; alt is null
    // for a picture given no description.
    "CREATE TABLE relay_scheduled_pictures("
    " post_id INTEGER NOT NULL REFERENCES relay_scheduled(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " bytes BLOB NOT NULL,"
    " alt TEXT,"
    " PRIMARY KEY(post_id, position)) WITHOUT ROWID;",
};

// The key is kept as a keyed hash of the scope and the key, like every other looked-up value.
std::string IdempotencyHash(const TokenCipher& cipher, const std::string& scope,
                            const std::string& key) {
    // The NUL separator keeps scope "a" with key "bc" apart from scope "ab" with key "c".
    return cipher.LookupHash(scope + '\0' + key);
}

// The column order must match the indices used by ReadScheduled; Scheduled appends a picture count
// after these columns, as column 8.
constexpr const char* kScheduledColumns =
    "id, account_type, account_name, text, scheduled_at, state, reason, status_id";

ScheduledPost ReadScheduled(Statement& q) {
    // Builds the fields in column order. The pictures list stays empty here, and callers fill it
    // in or set pictureCount themselves.
    return {q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Int(4), q.Text(5), q.Text(6), q.Text(7)};
}

} // namespace

SqliteStore::SqliteStore(const std::string& path, const TokenCipher& cipher, int busyTimeoutMs)
    : m_cipher(cipher), m_db(path, busyTimeoutMs) {
    // The schema is migrated before any other call can reach the database.
    m_db.Migrate("relay", kSchema);
}

// Puts field last, unlike SealField, so calls read as value, account, then field.
std::string SqliteStore::Seal(std::string_view plain, const std::string& type,
                              const std::string& name, std::string_view field) const {
    return SealField(m_cipher, plain, field, type, name);
}

std::string SqliteStore::CreateUser(int64_t now) {
    const std::lock_guard lock(m_mutex);
    // The plain ID is returned to the caller only. The row keeps a hash for lookups and a sealed
    // copy for FindAccount, and linked = 0 makes the user purgeable until an account is added.
    const std::string id = RandomHex(16);
    m_db.Prepare("INSERT INTO relay_users(id_hash, id_sealed, created_at, linked) "
                 "VALUES(?1, ?2, ?3, 0)")
        ->Bind(1, m_cipher.LookupHash(id))
        .BindBlob(2, m_cipher.Encrypt(id, kUserIdContext))
        .Bind(3, now)
        .Run();
    return id;
}

// Takes no lock of its own, so callers must already hold m_mutex. Returns the internal row number,
// not the user ID.
std::optional<int64_t> SqliteStore::UserRow(const std::string& userId) {
    auto q = m_db.Prepare("SELECT id FROM relay_users WHERE id_hash = ?1");
    q->Bind(1, m_cipher.LookupHash(userId));
    if (!q->Step()) {
        return std::nullopt;
    }
    return q->Int(0);
}

// A write lock, not only a read: a file readers can open but nobody can write to is not a
// working store.
void SqliteStore::Ping() {
    const std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    // The result of Step is ignored, so an empty users table still passes; what matters is that
    // the statement runs inside the write transaction.
    m_db.Prepare("SELECT 1 FROM relay_users LIMIT 1")->Step();
}

bool SqliteStore::UserExists(const std::string& userId) {
    const std::lock_guard lock(m_mutex);
    return UserRow(userId).has_value();
}

// Runs the owner check and the write in one transaction, so no other process can link the same
// account in between. The early returns leave the transaction uncommitted, so nothing is written
// on those paths.
AddResult SqliteStore::AddAccount(const std::string& userId, const AccountRecord& account) {
    const std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    const auto row = UserRow(userId);
    if (!row) {
        return AddResult::unknownUser;
    }
    std::optional<int64_t> holder;
    {
        auto q = m_db.Prepare(
            "SELECT user_row FROM relay_accounts WHERE account_type = ?1 AND account_name = ?2");
        q->Bind(1, account.accountType).Bind(2, account.accountName);
        if (q->Step()) {
            holder = q->Int(0);
        }
    }
    // If the same user links the account again, the account is not refused; its credentials are
    // replaced instead.
    if (holder && *holder != *row) {
        return AddResult::ownedByOther;
    }
    // Each seal uses the account's type and name, so a token copied into another account's row
    // will not open.
    const std::string token =
        Seal(account.accessToken, account.accountType, account.accountName, "token");
    const std::string secret =
        Seal(account.accessSecret, account.accountType, account.accountName, "secret");
    if (holder) {
        m_db.Prepare("UPDATE relay_accounts SET token_sealed = ?3, secret_sealed = ?4, "
                     "expire_in = ?5 WHERE account_type = ?1 AND account_name = ?2")
            ->Bind(1, account.accountType)
            .Bind(2, account.accountName)
            .BindBlob(3, token)
            .BindBlob(4, secret)
            .Bind(5, account.expireIn)
            .Run();
    } else {
        m_db.Prepare("INSERT INTO relay_accounts(user_row, account_type, account_name, "
                     "token_sealed, secret_sealed, expire_in) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
            ->Bind(1, *row)
            .Bind(2, account.accountType)
            .Bind(3, account.accountName)
            .BindBlob(4, token)
            .BindBlob(5, secret)
            .Bind(6, account.expireIn)
            .Run();
        // Marks the user linked on the first account only; after that, the linked = 0 condition
        // makes this update match nothing. DeleteAccount never clears the flag, so a user who
        // removes every account is still never purged.
        m_db.Prepare("UPDATE relay_users SET linked = 1 WHERE id = ?1 AND linked = 0")
            ->Bind(1, *row)
            .Run();
    }
    tx.Commit();
    return holder ? AddResult::updated : AddResult::added;
}

bool SqliteStore::DeleteAccount(const std::string& userId, const std::string& accountType,
                                const std::string& accountName) {
    const std::lock_guard lock(m_mutex);
    // The subquery limits the delete to the caller's own account. For an unknown user it yields
    // NULL, nothing matches, and the method returns false.
    m_db.Prepare("DELETE FROM relay_accounts WHERE account_type = ?2 AND account_name = ?3 AND "
                 "user_row = (SELECT id FROM relay_users WHERE id_hash = ?1)")
        ->Bind(1, m_cipher.LookupHash(userId))
        .Bind(2, accountType)
        .Bind(3, accountName)
        .Run();
    return m_db.Changes() > 0;
}

// Reads five columns starting at c: type, name, sealed token, sealed secret and expire_in.
// OpenField throws if a sealed blob does not match its field or account.
AccountRecord SqliteStore::ReadAccount(Statement& q, int c) const {
    AccountRecord a;
    a.accountType = q.Text(c);
    a.accountName = q.Text(c + 1);
    a.accessToken = OpenField(m_cipher, q.Blob(c + 2), "token", a.accountType, a.accountName);
    a.accessSecret = OpenField(m_cipher, q.Blob(c + 3), "secret", a.accountType, a.accountName);
    a.expireIn = q.Int(c + 4);
    return a;
}

std::vector<AccountRecord> SqliteStore::Accounts(const std::string& userId) {
    const std::lock_guard lock(m_mutex);
    // Ordering by the account row ID lists accounts in the order they were first linked.
    auto q = m_db.Prepare("SELECT a.account_type, a.account_name, a.token_sealed, "
                          "a.secret_sealed, a.expire_in FROM relay_accounts a "
                          "JOIN relay_users u ON u.id = a.user_row WHERE u.id_hash = ?1 "
                          "ORDER BY a.id");
    q->Bind(1, m_cipher.LookupHash(userId));
    std::vector<AccountRecord> out;
    while (q->Step()) {
        out.push_back(ReadAccount(*q, 0));
    }
    return out;
}

std::optional<Store::Owned> SqliteStore::FindAccount(const std::string& accountType,
                                                     const std::string& accountName) {
    const std::lock_guard lock(m_mutex);
    auto q = m_db.Prepare("SELECT u.id_sealed, a.account_type, a.account_name, a.token_sealed, "
                          "a.secret_sealed, a.expire_in FROM relay_accounts a "
                          "JOIN relay_users u ON u.id = a.user_row "
                          "WHERE a.account_type = ?1 AND a.account_name = ?2");
    q->Bind(1, accountType).Bind(2, accountName);
    if (!q->Step()) {
        return std::nullopt;
    }
    // Column 0 is the owner's sealed ID, opened with the user-ID context; the account's fields
    // start at column 1.
    return Owned{m_cipher.Decrypt(q->Blob(0), kUserIdContext), ReadAccount(*q, 1)};
}

bool SqliteStore::UpdateCredentials(const std::string& accountType, const std::string& accountName,
                                    const std::string& accessToken,
                                    const std::string& accessSecret) {
    const std::lock_guard lock(m_mutex);
    // Leaves expire_in unchanged. Returns false when no row has that type and name.
    m_db.Prepare("UPDATE relay_accounts SET token_sealed = ?3, secret_sealed = ?4 "
                 "WHERE account_type = ?1 AND account_name = ?2")
        ->Bind(1, accountType)
        .Bind(2, accountName)
        .BindBlob(3, Seal(accessToken, accountType, accountName, "token"))
        .BindBlob(4, Seal(accessSecret, accountType, accountName, "secret"))
        .Run();
    return m_db.Changes() > 0;
}

void SqliteStore::PutPending(const std::string& kind, const std::string& key,
                             const std::string& payload, int64_t expiresAt) {
    const std::lock_guard lock(m_mutex);
    // Replaces any record under the same kind and key, live or expired. The payload is sealed with
    // kind as type, an empty name and the field "pending", the same values TakePending uses to
    // open it.
    m_db.Prepare("INSERT OR REPLACE INTO relay_pending(kind, key_hash, payload_sealed, "
                 "expires_at) VALUES(?1, ?2, ?3, ?4)")
        ->Bind(1, kind)
        .Bind(2, m_cipher.LookupHash(key))
        .BindBlob(3, Seal(payload, kind, "", "pending"))
        .Bind(4, expiresAt)
        .Run();
}

bool SqliteStore::PutPendingUnique(const std::string& kind, const std::string& key,
                                   const std::string& payload, int64_t now, int64_t expiresAt) {
    const std::lock_guard lock(m_mutex);
    // An expired record under the same key may be replaced; a live one may not.
    m_db.Prepare("INSERT INTO relay_pending(kind, key_hash, payload_sealed, expires_at) "
                 "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(kind, key_hash) DO UPDATE SET "
                 "payload_sealed = excluded.payload_sealed, expires_at = excluded.expires_at "
                 "WHERE relay_pending.expires_at <= ?5")
        ->Bind(1, kind)
        .Bind(2, m_cipher.LookupHash(key))
        .BindBlob(3, Seal(payload, kind, "", "pending"))
        .Bind(4, expiresAt)
        .Bind(5, now)
        .Run();
    // A conflict with a live record makes the DO UPDATE condition false, so no row changes and the
    // method returns false; an insert, or a replaced expired record, returns true.
    return m_db.Changes() > 0;
}

std::optional<std::string> SqliteStore::TakePending(const std::string& kind, const std::string& key,
                                                    int64_t now) {
    const std::lock_guard lock(m_mutex);
    // The record is deleted even when it has expired, so after one take the key is gone either
    // way.
    auto q = m_db.Prepare("DELETE FROM relay_pending WHERE kind = ?1 AND key_hash = ?2 "
                          "RETURNING payload_sealed, expires_at");
    q->Bind(1, kind).Bind(2, m_cipher.LookupHash(key));
    if (!q->Step()) {
        return std::nullopt;
    }
    const std::string sealed = q->Blob(0);
    const int64_t expiresAt = q->Int(1);
    q->Run();
    // A record is dead once expires_at equals now: expires_at 100 and now 100 gives nullopt.
    if (expiresAt <= now) {
        return std::nullopt;
    }
    // If opening throws, the record is already gone, because the delete ran before this line.
    return OpenField(m_cipher, sealed, "pending", kind, "");
}

void SqliteStore::PurgeExpired(int64_t now) {
    const std::lock_guard lock(m_mutex);
    // Clears only pending records and idempotency keys; window counts are pruned by
    // AddWindowCounts, and users by PurgeUnlinkedUsers.
    m_db.Prepare("DELETE FROM relay_pending WHERE expires_at <= ?1")->Bind(1, now).Run();
    m_db.Prepare("DELETE FROM relay_idempotency WHERE expires_at <= ?1")->Bind(1, now).Run();
}

IdempotencyClaim SqliteStore::ClaimIdempotencyKey(const std::string& scope, const std::string& key,
                                                  int64_t now, int64_t expiresAt) {
    const std::lock_guard lock(m_mutex);
    const std::string hash = IdempotencyHash(m_cipher, scope, key);
    Transaction tx(m_db);
    // Deleting this key's expired claim first lets a stale key be claimed afresh instead of
    // reporting its old reply.
    m_db.Prepare("DELETE FROM relay_idempotency WHERE key_hash = ?1 AND expires_at <= ?2")
        ->Bind(1, hash)
        .Bind(2, now)
        .Run();
    m_db.Prepare("INSERT INTO relay_idempotency(key_hash, claimed_at, expires_at) "
                 "VALUES(?1, ?2, ?3) ON CONFLICT DO NOTHING")
        ->Bind(1, hash)
        .Bind(2, now)
        .Bind(3, expiresAt)
        .Run();
    IdempotencyClaim claim;
    // No insert means a live claim already holds the key: it is reported as answered with its
    // stored reply, or as still in progress with an empty reply. A new claim keeps the default
    // state and claimedAt = now.
    if (m_db.Changes() == 0) {
        auto q = m_db.Prepare(
            "SELECT claimed_at, answered, reply FROM relay_idempotency WHERE key_hash = ?1");
        q->Bind(1, hash);
        // The Step result is not checked: the conflicting row was seen inside this same
        // transaction, so it is there to read.
        q->Step();
        claim.claimedAt = q->Int(0);
        claim.state =
            q->Int(1) ? IdempotencyClaim::State::answered : IdempotencyClaim::State::inProgress;
        claim.reply = q->Text(2);
    } else {
        claim.claimedAt = now;
    }
    tx.Commit();
    return claim;
}

void SqliteStore::AnswerIdempotencyKey(const std::string& scope, const std::string& key,
                                       const std::string& reply) {
    const std::lock_guard lock(m_mutex);
    // Does nothing if the key was released or purged first, and it overwrites a reply that was
    // already given.
    m_db.Prepare("UPDATE relay_idempotency SET answered = 1, reply = ?2 WHERE key_hash = ?1")
        ->Bind(1, IdempotencyHash(m_cipher, scope, key))
        .Bind(2, reply)
        .Run();
}

void SqliteStore::ReleaseIdempotencyKey(const std::string& scope, const std::string& key) {
    const std::lock_guard lock(m_mutex);
    // An answered key is kept, so repeats keep getting the first reply until the key expires; only
    // an unfinished claim is freed for a retry.
    m_db.Prepare("DELETE FROM relay_idempotency WHERE key_hash = ?1 AND answered = 0")
        ->Bind(1, IdempotencyHash(m_cipher, scope, key))
        .Run();
}

int SqliteStore::PurgeUnlinkedUsers(int64_t createdBefore) {
    const std::lock_guard lock(m_mutex);
    // The comparison is strict: a user created exactly at createdBefore stays. The return value is
    // the number of rows deleted.
    m_db.Prepare("DELETE FROM relay_users WHERE linked = 0 AND created_at < ?1")
        ->Bind(1, createdBefore)
        .Run();
    return m_db.Changes();
}

std::vector<int64_t> SqliteStore::AddWindowCounts(int64_t windowStart, int64_t windowEnd,
                                                  const std::vector<CountDelta>& deltas) {
    // Hashing needs no database access, so it is done before the lock is taken.
    std::vector<std::string> hashes;
    hashes.reserve(deltas.size());
    for (const CountDelta& d : deltas) {
        hashes.push_back(m_cipher.LookupHash(d.key));
    }
    const std::lock_guard lock(m_mutex);
    // BEGIN IMMEDIATE: the additions and the totals read back are one step for every process on
    // the file.
    Transaction tx(m_db);
    // Removes every window that ended at or before this one began. For example, a call for window
    // 120 to 180 drops rows whose window_end is at most 120.
    m_db.Prepare("DELETE FROM relay_window_counts WHERE window_end <= ?1")
        ->Bind(1, windowStart)
        .Run();
    std::vector<int64_t> totals;
    totals.reserve(deltas.size());
    for (size_t i = 0; i < deltas.size(); ++i) {
        // Adds the delta to this key's count for this window and returns the new total. A stored
        // count of 3 with a delta of 2 gives 5, and a new key with a delta of 2 gives 2. If a key
        // appears twice in deltas, the second total includes the first addition.
        auto q = m_db.Prepare("INSERT INTO relay_window_counts(key_hash, window_start, window_end, "
                              "count) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(key_hash, window_start) "
                              "DO UPDATE SET count = count + excluded.count RETURNING count");
        q->Bind(1, hashes[i]).Bind(2, windowStart).Bind(3, windowEnd).Bind(4, deltas[i].delta);
        // A missing RETURNING row is reported as a total of 0, so the totals always line up one to
        // one with deltas.
        totals.push_back(q->Step() ? q->Int(0) : 0);
        q->Run();
    }
    tx.Commit();
    return totals;
}

int64_t SqliteStore::AddScheduled(const ScheduledPost& post) {
    const std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    // next_at starts at the scheduled time, so the post becomes claimable at exactly that time.
    m_db.Prepare("INSERT INTO relay_scheduled(account_type, account_name, text, scheduled_at, "
                 "state, next_at) VALUES(?1, ?2, ?3, ?4, 'pending', ?4)")
        ->Bind(1, post.accountType)
        .Bind(2, post.accountName)
        .Bind(3, post.text)
        .Bind(4, post.scheduledAt)
        .Run();
    // Read straight after the insert, within the same locked transaction, so it is this post's ID.
    const int64_t id = m_db.LastInsertRowId();
    for (size_t i = 0; i < post.pictures.size(); ++i) {
        const ScheduledPicture& picture = post.pictures[i];
        // Positions are 0-based and follow the vector's order, and ClaimScheduled reads the
        // pictures back in that order. A picture with no alt text is stored as NULL.
        auto q = m_db.Prepare("INSERT INTO relay_scheduled_pictures(post_id, position, bytes, alt) "
                              "VALUES(?1, ?2, ?3, ?4)");
        q->Bind(1, id).Bind(2, static_cast<int64_t>(i)).BindBlob(3, picture.bytes);
        if (picture.alt) {
            q->Bind(4, *picture.alt);
        } else {
            q->BindNull(4);
        }
        q->Run();
    }
    tx.Commit();
    return id;
}

std::vector<ScheduledPost> SqliteStore::Scheduled(const std::string& accountType,
                                                  const std::string& accountName) {
    const std::lock_guard lock(m_mutex);
    // Failed, waiting and sending posts are listed too; only sent and cancelled ones are left out.
    // Pictures are only counted here, not loaded.
    auto q = m_db.Prepare(std::string("SELECT ") + kScheduledColumns +
                          ", (SELECT count(*) FROM relay_scheduled_pictures p"
                          " WHERE p.post_id = relay_scheduled.id)"
                          " FROM relay_scheduled WHERE account_type = ?1 AND account_name = ?2"
                          " AND state NOT IN ('sent', 'cancelled') ORDER BY scheduled_at, id");
    q->Bind(1, accountType).Bind(2, accountName);
    std::vector<ScheduledPost> out;
    while (q->Step()) {
        out.push_back(ReadScheduled(*q));
        out.back().pictureCount = q->Int(8);
    }
    return out;
}

namespace {

// What a change that touched no row met: no post of that account, or one past changing.
ScheduledChange Unchanged(Database& db, const std::string& type, const std::string& name,
                          int64_t id) {
    // A post that exists but is past changing, such as one being sent or already sent, gives
    // notPending. A cancelled post, one belonging to another account, or no post at all gives
    // missing.
    auto q = db.Prepare("SELECT 1 FROM relay_scheduled WHERE id = ?1 AND account_type = ?2 AND "
                        "account_name = ?3 AND state <> 'cancelled'");
    q->Bind(1, id).Bind(2, type).Bind(3, name);
    return q->Step() ? ScheduledChange::notPending : ScheduledChange::missing;
}

void DropPictures(Database& db, int64_t id) {
    db.Prepare("DELETE FROM relay_scheduled_pictures WHERE post_id = ?1")->Bind(1, id).Run();
}

} // namespace

ScheduledChange SqliteStore::CancelScheduled(const std::string& accountType,
                                             const std::string& accountName, int64_t id) {
    const std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    // A post in sending or sent cannot be cancelled; only pending, waiting or failed ones can.
    m_db.Prepare("UPDATE relay_scheduled SET state = 'cancelled' WHERE id = ?1 AND "
                 "account_type = ?2 AND account_name = ?3 AND "
                 "state IN ('pending', 'waiting', 'failed')")
        ->Bind(1, id)
        .Bind(2, accountType)
        .Bind(3, accountName)
        .Run();
    const ScheduledChange result =
        m_db.Changes() > 0 ? ScheduledChange::done : Unchanged(m_db, accountType, accountName, id);
    if (result == ScheduledChange::done) {
        // Pictures are removed in the same transaction as the cancel, so a cancelled post never
        // keeps its pictures.
        DropPictures(m_db, id);
    }
    tx.Commit();
    return result;
}

ScheduledChange SqliteStore::EditScheduled(const std::string& accountType,
                                           const std::string& accountName, int64_t id,
                                           const std::string& text, int64_t scheduledAt) {
    const std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    // Any editable post goes back to pending with its reason cleared, and next_at follows the new
    // time, so an edited failed post is tried again. Its pictures stay as they were.
    m_db.Prepare("UPDATE relay_scheduled SET text = ?4, scheduled_at = ?5, next_at = ?5, "
                 "state = 'pending', reason = '' WHERE id = ?1 AND account_type = ?2 AND "
                 "account_name = ?3 AND state IN ('pending', 'waiting', 'failed')")
        ->Bind(1, id)
        .Bind(2, accountType)
        .Bind(3, accountName)
        .Bind(4, text)
        .Bind(5, scheduledAt)
        .Run();
    const ScheduledChange result =
        m_db.Changes() > 0 ? ScheduledChange::done : Unchanged(m_db, accountType, accountName, id);
    tx.Commit();
    return result;
}

std::optional<ScheduledPost> SqliteStore::ClaimScheduled(int64_t now, int64_t leaseUntil) {
    const std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    // One statement under the file's write lock: relays on the same file take turns.
    auto q = m_db.Prepare(std::string("UPDATE relay_scheduled SET state = 'sending', next_at = ?2 "
                                      "WHERE id = (SELECT id FROM relay_scheduled "
                                      "WHERE state IN ('pending', 'waiting', 'sending') AND "
                                      "next_at <= ?1 ORDER BY next_at, id LIMIT 1) RETURNING ") +
                          kScheduledColumns);
    q->Bind(1, now).Bind(2, leaseUntil);
    if (!q->Step()) {
        return std::nullopt;
    }
    ScheduledPost post = ReadScheduled(*q);
    q->Run();
    auto pictures = m_db.Prepare("SELECT bytes, alt FROM relay_scheduled_pictures "
                                 "WHERE post_id = ?1 ORDER BY position");
    pictures->Bind(1, post.id);
    while (pictures->Step()) {
        post.pictures.push_back(
            {pictures->Blob(0),
             pictures->IsNull(1) ? std::nullopt : std::optional<std::string>(pictures->Text(1))});
    }
    // The count always matches the pictures just loaded.
    post.pictureCount = static_cast<int64_t>(post.pictures.size());
    tx.Commit();
    return post;
}

void SqliteStore::FinishScheduled(int64_t id, const std::string& state, const std::string& reason,
                                  const std::string& statusId, int64_t retryAt) {
    const std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    // Only a post still in sending changes, so a second finish for the same ID does nothing.
    // retryAt becomes next_at, but only a waiting post is claimed again; a failed or sent post is
    // never picked up by ClaimScheduled.
    m_db.Prepare("UPDATE relay_scheduled SET state = ?2, reason = ?3, status_id = ?4, "
                 "next_at = ?5 WHERE id = ?1 AND state = 'sending'")
        ->Bind(1, id)
        .Bind(2, state)
        .Bind(3, reason)
        .Bind(4, statusId)
        .Bind(5, retryAt)
        .Run();
    // Pictures are dropped only after a send that actually updated the row; a failed post keeps
    // them, so a later edit can send it with its pictures.
    if (state == "sent" && m_db.Changes() > 0) {
        DropPictures(m_db, id);
    }
    tx.Commit();
}

} // namespace quillet::relay

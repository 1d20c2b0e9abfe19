/*
 * Keeps the grants a network hands to the relay, found again later by relay tokens that the relay
 * issues. GrantStore turns a grant into a row: the relay token and optional secret are stored only
 * as keyed hashes, and the network's access and refresh tokens are sealed with the row's token
 * hash passed along as part of their context. SqliteGrantStore keeps the rows in network_grants,
 * per-account hold times in network_holds and named per-account values in network_cursors. Each of
 * its methods takes m_mutex around its use of the one database.
 */
#include "relay/upstream/GrantStore.h"

#include "relay/Random.h"
#include "relay/db/Sqlite.h"
#include "relay/store/Sealing.h"

namespace quillet::relay {

namespace {

// These are the field labels given to SealField and OpenField; each field is opened with the same
// label it was sealed with.
constexpr std::string_view kAccessField = "network access token";
constexpr std::string_view kRefreshField = "network refresh token";

} // namespace

std::string GrantStore::Hash(const std::string& network, const std::string& relayToken) const {
    // The fixed prefix keeps these hashes apart from other values hashed by the same cipher. The
    // NUL separators keep network "ab" with token "c" apart from network "a" with token "bc".
    std::string text = "network grant";
    text += '\0';
    text += network;
    text += '\0';
    text += relayToken;
    return m_cipher.LookupHash(text);
}

GrantStore::Row GrantStore::Sealed(const Grant& grant, const std::string& tokenHash) const {
    Row row;
    row.tokenHash = tokenHash;
    row.network = grant.network;
    row.accountName = grant.accountName;
    // Sealing is given tokenHash, and Find opens with the hash of the token it was passed, so
    // Renew must use the same token and network as Issue.
    row.accessSealed =
        SealField(m_cipher, grant.accessToken, kAccessField, grant.network, tokenHash);
    row.refreshSealed =
        SealField(m_cipher, grant.refreshToken, kRefreshField, grant.network, tokenHash);
    row.expiresAt = grant.expiresAt;
    return row;
}

GrantStore::Issued GrantStore::Issue(const Grant& grant, int64_t now, bool withSecret) {
    // This is the only place the caller gets the token and secret in clear; the row keeps only
    // their hashes. Without a secret, the stored hash is empty.
    Issued issued{RandomHex(32), withSecret ? RandomHex(32) : std::string()};
    Row row = Sealed(grant, Hash(grant.network, issued.token));
    row.secretHash = withSecret ? Hash(grant.network, issued.secret) : std::string();
    Insert(row, now);
    return issued;
}

std::optional<Grant> GrantStore::Find(const std::string& network, const std::string& relayToken,
                                      const std::string& relaySecret) {
    // An empty token is refused before any hashing or lookup.
    if (relayToken.empty()) {
        return std::nullopt;
    }
    const std::string hash = Hash(network, relayToken);
    const auto row = Select(hash, network);
    // An empty secret becomes an empty hash, the same value Issue stores when it made no secret;
    // SameSecret compares it with the row's hash.
    const std::string secretHash = relaySecret.empty() ? std::string() : Hash(network, relaySecret);
    if (!row || !SameSecret(row->secretHash, secretHash)) {
        return std::nullopt;
    }
    Grant grant;
    grant.network = network;
    grant.accountName = row->accountName;
    grant.accessToken = OpenField(m_cipher, row->accessSealed, kAccessField, network, hash);
    grant.refreshToken = OpenField(m_cipher, row->refreshSealed, kRefreshField, network, hash);
    grant.expiresAt = row->expiresAt;
    // heldUntil comes from the joined holds table and is 0 when the account has no hold.
    grant.heldUntil = row->heldUntil;
    return grant;
}

void GrantStore::Renew(const std::string& relayToken, const Grant& grant) {
    // Only the sealed tokens and the expiry change; the account name, secret hash and creation
    // time stay as issued.
    Update(Sealed(grant, Hash(grant.network, relayToken)));
}

namespace {

// The first string creates the grants and cursors tables and the (network, account_name) index
// that Expire's filter uses; the second adds the holds table.
const std::vector<std::string> kSqliteSchema = {
    "CREATE TABLE network_grants(token_hash TEXT PRIMARY KEY, network TEXT NOT NULL, "
    "account_name TEXT NOT NULL, secret_hash TEXT NOT NULL, access_sealed BLOB NOT NULL, "
    "refresh_sealed BLOB NOT NULL, expires_at INTEGER NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE INDEX network_grants_account ON network_grants(network, account_name);"
    "CREATE TABLE network_cursors(network TEXT NOT NULL, account_name TEXT NOT NULL, "
    "kind TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(network, account_name, kind));",
    "CREATE TABLE network_holds(network TEXT NOT NULL, account_name TEXT NOT NULL, "
    "held_until INTEGER NOT NULL, PRIMARY KEY(network, account_name)) WITHOUT ROWID;",
};

} // namespace

SqliteGrantStore::SqliteGrantStore(const std::string& path, const TokenCipher& cipher,
                                   int busyTimeoutMs)
    : GrantStore(cipher), m_db(std::make_unique<Database>(path, busyTimeoutMs)) {
    m_db->Migrate("grants", kSqliteSchema);
}

SqliteGrantStore::~SqliteGrantStore() = default;

void SqliteGrantStore::Insert(const Row& row, int64_t now) {
    // Every method takes this same mutex, so the one Database is used by a single thread at a
    // time.
    const std::lock_guard lock(m_mutex);
    // token_hash is the primary key, so the database rejects inserting a hash that is already
    // present.
    m_db->Prepare("INSERT INTO network_grants(token_hash, network, account_name, secret_hash, "
                  "access_sealed, refresh_sealed, expires_at, created_at) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        ->Bind(1, row.tokenHash)
        .Bind(2, row.network)
        .Bind(3, row.accountName)
        .Bind(4, row.secretHash)
        .BindBlob(5, row.accessSealed)
        .BindBlob(6, row.refreshSealed)
        .Bind(7, row.expiresAt)
        .Bind(8, now)
        .Run();
}

std::optional<GrantStore::Row> SqliteGrantStore::Select(const std::string& tokenHash,
                                                        const std::string& network) {
    const std::lock_guard lock(m_mutex);
    // The LEFT JOIN keeps grants that have no hold row, and COALESCE turns their missing
    // held_until into 0. The network is matched as well as the hash.
    auto s = m_db->Prepare(
        "SELECT g.account_name, g.secret_hash, g.access_sealed, g.refresh_sealed, g.expires_at, "
        "COALESCE(h.held_until, 0) FROM network_grants g LEFT JOIN network_holds h "
        "ON h.network = g.network AND h.account_name = g.account_name "
        "WHERE g.token_hash = ?1 AND g.network = ?2");
    s->Bind(1, tokenHash).Bind(2, network);
    if (!s->Step()) {
        return std::nullopt;
    }
    return Row{tokenHash,  network,    s->Text(0), s->Text(1),
               s->Blob(2), s->Blob(3), s->Int(4),  s->Int(5)};
}

void SqliteGrantStore::Update(const Row& row) {
    const std::lock_guard lock(m_mutex);
    m_db->Prepare("UPDATE network_grants SET access_sealed = ?2, refresh_sealed = ?3, "
                  "expires_at = ?4 WHERE token_hash = ?1")
        ->Bind(1, row.tokenHash)
        .BindBlob(2, row.accessSealed)
        .BindBlob(3, row.refreshSealed)
        .Bind(4, row.expiresAt)
        .Run();
}

// Marks every grant of the account as expired at once, whatever token it was issued under, by
// setting expires_at to 0.
void SqliteGrantStore::Expire(const std::string& network, const std::string& accountName) {
    const std::lock_guard lock(m_mutex);
    m_db->Prepare("UPDATE network_grants SET expires_at = 0 WHERE network = ?1 AND "
                  "account_name = ?2")
        ->Bind(1, network)
        .Bind(2, accountName)
        .Run();
}

void SqliteGrantStore::Hold(const std::string& network, const std::string& accountName,
                            int64_t until) {
    const std::lock_guard lock(m_mutex);
    // MAX keeps the later time, so a hold only grows: with a hold until 100, Hold(..., 50) leaves
    // 100 and Hold(..., 150) sets 150.
    m_db->Prepare("INSERT INTO network_holds(network, account_name, held_until) "
                  "VALUES(?1, ?2, ?3) ON CONFLICT(network, account_name) "
                  "DO UPDATE SET held_until = MAX(held_until, excluded.held_until)")
        ->Bind(1, network)
        .Bind(2, accountName)
        .Bind(3, until)
        .Run();
}

std::string SqliteGrantStore::Cursor(const std::string& network, const std::string& accountName,
                                     const std::string& kind) {
    const std::lock_guard lock(m_mutex);
    auto s = m_db->Prepare("SELECT value FROM network_cursors WHERE network = ?1 AND "
                           "account_name = ?2 AND kind = ?3");
    s->Bind(1, network).Bind(2, accountName).Bind(3, kind);
    // A cursor that was never stored reads as an empty string, the same as one set to empty.
    return s->Step() ? s->Text(0) : std::string();
}

void SqliteGrantStore::SetCursor(const std::string& network, const std::string& accountName,
                                 const std::string& kind, const std::string& value) {
    const std::lock_guard lock(m_mutex);
    // The first call for a (network, account, kind) inserts a row; later calls replace its value.
    m_db->Prepare("INSERT INTO network_cursors(network, account_name, kind, value) "
                  "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(network, account_name, kind) "
                  "DO UPDATE SET value = excluded.value")
        ->Bind(1, network)
        .Bind(2, accountName)
        .Bind(3, kind)
        .Bind(4, value)
        .Run();
}

} // namespace quillet::relay

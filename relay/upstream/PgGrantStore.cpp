/*
 * Keeps GrantStore's rows in PostgreSQL through a pg::Pool that every relay on the database
 * shares. The constructor runs the "grants" migration on a leased connection before any query, and
 * each method then runs one statement through the pool's Read or Write callback. Grants sit in
 * network_grants, keyed by token hash. Holds and cursors sit in tables keyed by network and
 * account, so one hold or cursor covers every token of that account.
 */
#include "relay/db/Postgres.h"
#include "relay/upstream/GrantStore.h"

namespace quillet::relay {

namespace {

using pg::Bytes;
using pg::Connection;

// The same tables as on SQLite.
const std::vector<std::string> kSchema = {
    "CREATE TABLE network_grants(token_hash TEXT PRIMARY KEY, network TEXT NOT NULL,"
    " account_name TEXT NOT NULL, secret_hash TEXT NOT NULL, access_sealed BYTEA NOT NULL,"
    " refresh_sealed BYTEA NOT NULL, expires_at BIGINT NOT NULL, created_at BIGINT NOT NULL);"
    "CREATE INDEX network_grants_account ON network_grants(network, account_name);"
    "CREATE TABLE network_cursors(network TEXT NOT NULL, account_name TEXT NOT NULL,"
    " kind TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(network, account_name, kind));",
    "CREATE TABLE network_holds(network TEXT NOT NULL, account_name TEXT NOT NULL,"
    " held_until BIGINT NOT NULL, PRIMARY KEY(network, account_name));",
};

} // namespace

PgGrantStore::PgGrantStore(std::shared_ptr<pg::Pool> pool, const TokenCipher& cipher)
    : GrantStore(cipher), m_pool(std::move(pool)) {
    pg::Pool::Lease lease(*m_pool);
    // kSchema has two entries. The first creates the grants table with its per-account index and
    // the cursors table; the second creates the holds table.
    pg::Migrate(*lease, "grants", kSchema);
}

void PgGrantStore::Insert(const Row& row, int64_t now) {
    m_pool->Write([&](Connection& c) {
        // created_at is the caller's now, and the sealed values are bound as Bytes for their BYTEA
        // columns; a token hash already present is rejected by the primary key.
        return c
            .Query("INSERT INTO network_grants(token_hash, network, account_name, secret_hash,"
                   " access_sealed, refresh_sealed, expires_at, created_at)"
                   " VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
                   {row.tokenHash, row.network, row.accountName, row.secretHash,
                    Bytes{row.accessSealed}, Bytes{row.refreshSealed}, row.expiresAt, now})
            .Affected();
    });
}

std::optional<GrantStore::Row> PgGrantStore::Select(const std::string& tokenHash,
                                                    const std::string& network) {
    // Matches on network as well as hash, so a relay token presented under another network finds
    // nothing.
    return m_pool->Read([&](Connection& c) -> std::optional<Row> {
        // The LEFT JOIN keeps grants that have no hold row, and COALESCE turns the missing
        // held_until into 0, Grant's value for "not held".
        const pg::Result r =
            c.Query("SELECT g.account_name, g.secret_hash, g.access_sealed, g.refresh_sealed,"
                    " g.expires_at, COALESCE(h.held_until, 0) FROM network_grants g"
                    " LEFT JOIN network_holds h"
                    " ON h.network = g.network AND h.account_name = g.account_name"
                    " WHERE g.token_hash = $1 AND g.network = $2",
                    {tokenHash, network});
        if (r.Empty()) {
            return std::nullopt;
        }
        // Columns 0 to 5 fill the Row fields after tokenHash and network in declaration order,
        // ending with heldUntil.
        return Row{tokenHash,     network,       r.Text(0, 0), r.Text(0, 1),
                   r.Bytes(0, 2), r.Bytes(0, 3), r.Int(0, 4),  r.Int(0, 5)};
    });
}

void PgGrantStore::Update(const Row& row) {
    m_pool->Write([&](Connection& c) {
        // Only the sealed tokens and the expiry change, while account, network and secret hash
        // stay as issued; an unknown hash matches no row.
        return c
            .Query(
                "UPDATE network_grants SET access_sealed = $2, refresh_sealed = $3,"
                " expires_at = $4 WHERE token_hash = $1",
                {row.tokenHash, Bytes{row.accessSealed}, Bytes{row.refreshSealed}, row.expiresAt})
            .Affected();
    });
}

void PgGrantStore::Expire(const std::string& network, const std::string& accountName) {
    m_pool->Write([&](Connection& c) {
        // Sets expires_at to 0 on every row of the account, which is the value Grant uses for a
        // token the network refused.
        return c
            .Query("UPDATE network_grants SET expires_at = 0"
                   " WHERE network = $1 AND account_name = $2",
                   {network, accountName})
            .Affected();
    });
}

void PgGrantStore::Hold(const std::string& network, const std::string& accountName, int64_t until) {
    m_pool->Write([&](Connection& c) {
        // GREATEST keeps the later time: with 1000 stored, a hold until 900 leaves 1000, and a
        // hold until 1200 stores 1200. An account's first hold inserts its row.
        return c
            .Query("INSERT INTO network_holds(network, account_name, held_until)"
                   " VALUES($1, $2, $3) ON CONFLICT(network, account_name)"
                   " DO UPDATE SET held_until = GREATEST(network_holds.held_until,"
                   " excluded.held_until)",
                   {network, accountName, until})
            .Affected();
    });
}

std::string PgGrantStore::Cursor(const std::string& network, const std::string& accountName,
                                 const std::string& kind) {
    return m_pool->Read([&](Connection& c) {
        const pg::Result r = c.Query("SELECT value FROM network_cursors"
                                     " WHERE network = $1 AND account_name = $2 AND kind = $3",
                                     {network, accountName, kind});
        // An account with no row for that kind gets an empty string.
        return r.Empty() ? std::string() : r.Text(0, 0);
    });
}

void PgGrantStore::SetCursor(const std::string& network, const std::string& accountName,
                             const std::string& kind, const std::string& value) {
    m_pool->Write([&](Connection& c) {
        // Unlike Hold, each write replaces the stored value, whatever that value was.
        return c
            .Query("INSERT INTO network_cursors(network, account_name, kind, value)"
                   " VALUES($1, $2, $3, $4) ON CONFLICT(network, account_name, kind)"
                   " DO UPDATE SET value = excluded.value",
                   {network, accountName, kind, value})
            .Affected();
    });
}

} // namespace quillet::relay

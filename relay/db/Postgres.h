#pragma once

#include "relay/db/StoreError.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace quillet::relay::pg {

// A failed PostgreSQL call with its SQLSTATE ("" when the connection itself failed).
class PgError : public StoreError {
public:
    PgError(std::string state, const std::string& message, bool connectionLost);
    const std::string& State() const { return m_state; }
    // The server rolled the statement or the transaction back (serialization failure, deadlock):
    // running it again is safe.
    bool RolledBack() const;
    bool ConnectionLost() const { return m_lost; }
    bool Transient() const override;

private:
    std::string m_state;
    bool m_lost;
};

// A transient PgError as the callers see it: a TransientStoreError, so that the relay answers
// with code 1 whichever store it runs on.
class PgTransientError : public TransientStoreError {
public:
    explicit PgTransientError(const PgError& e);
    const std::string& State() const { return m_state; }

private:
    std::string m_state;
};

// Raw bytes for a bytea parameter; text parameters are sent as text.
struct Bytes {
    std::string_view data;
};

// One parameter in text form (bytea in binary form); null when isNull.
struct Param {
    Param(std::string_view text) : value(text) {}
    Param(const std::string& text) : value(text) {}
    Param(const char* text) : value(text) {}
    Param(int64_t number) : value(std::to_string(number)) {}
    Param(int number) : value(std::to_string(number)) {}
    Param(bool flag) : value(flag ? "true" : "false") {}
    Param(Bytes bytes) : value(bytes.data), binary(true) {}

    std::string value;
    bool binary = false;
};

// The rows of one statement, in text form.
class Result {
public:
    explicit Result(pg_result* result);
    ~Result();
    Result(Result&& other) noexcept;
    Result& operator=(Result&&) = delete;
    Result(const Result&) = delete;

    int Rows() const;
    bool Empty() const { return Rows() == 0; }
    std::string Text(int row, int column) const;
    int64_t Int(int row, int column) const;
    bool Bool(int row, int column) const;
    // A bytea column (sent as hex text by the server).
    std::string Bytes(int row, int column) const;
    bool IsNull(int row, int column) const;
    // Rows an INSERT, UPDATE or DELETE touched.
    int64_t Affected() const;

private:
    pg_result* m_result;
};

// One server connection. Statements are prepared once per connection, under names of their own,
// the first time their text is run. Not thread-safe by itself: the pool hands it to one caller.
class Connection {
public:
    // Opens the connection (a libpq connection string or URI) and applies the settings every
    // session gets (lock_timeout when lockTimeoutMs > 0).
    // The password in conninfo never shows in an error's text.
    Connection(const std::string& conninfo, int lockTimeoutMs);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A statement with parameters ($1, $2, ...), prepared on first use.
    Result Query(std::string_view sql, const std::vector<Param>& params = {});
    // Statements without parameters, possibly several separated by ';' (schema steps).
    void Exec(std::string_view sql);

    // False once the server closed the connection or libpq found it broken; reads what the
    // server sent meanwhile, so a connection closed by a restart is noticed before it is used.
    bool Alive();
    // Open and outside any transaction, as far as libpq knows without reading the socket.
    bool Usable() const;

    // The socket to wait on for what the server sends unasked (notifications of LISTEN).
    int Socket() const;
    // Reads what the server sent and appends the payload of each notification received; false
    // once the connection is broken.
    bool TakeNotifications(std::vector<std::string>& payloads);

private:
    [[noreturn]] void Fail(pg_result* result, std::string_view what);
    Result Check(pg_result* result, std::string_view what);

    pg_conn* m_conn = nullptr;
    std::map<std::string, std::string, std::less<>> m_prepared; // text -> statement name
};

// BEGIN ... COMMIT on one connection; rolls back when left without Commit().
class Transaction {
public:
    explicit Transaction(Connection& c);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    Connection& m_c;
    bool m_done = false;
};

struct PoolOptions {
    std::string conninfo;
    size_t size = 4;          // connections kept at most
    int lockTimeoutMs = 5000; // how long a statement waits for a lock someone else holds
    // How long a caller waits for a free connection before the store counts as busy.
    std::chrono::milliseconds acquireTimeout{5000};
};

// A few connections shared by the threads of one relay. A connection found broken is dropped
// and a new one opened in its place by a later call.
class Pool {
public:
    explicit Pool(PoolOptions options);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    const PoolOptions& Options() const { return m_options; }

    // Runs reads: a connection lost under them is replaced and they run once more.
    template <typename F>
    auto Read(F&& work) {
        return Retrying([&](Connection& c, bool&) { return work(c); });
    }
    // Runs work in a transaction and commits it. A transaction the server rolled back
    // (serialization failure, deadlock, a connection lost before COMMIT was sent) runs again, so
    // work must only touch the store.
    template <typename F>
    auto Transact(F&& work) {
        return Retrying([&](Connection& c, bool& committing) {
            Transaction tx(c);
            auto result = work(c);
            committing = true; // from here a lost connection leaves the outcome unknown
            tx.Commit();
            return result;
        });
    }
    // One statement on its own: run again only when the server rolled it back.
    template <typename F>
    auto Write(F&& work) {
        return Retrying([&](Connection& c, bool& committing) {
            committing = true;
            return work(c);
        });
    }

    // A connection for one call; it goes back to the pool afterwards unless it broke.
    class Lease {
    public:
        explicit Lease(Pool& pool) : m_pool(pool), m_c(pool.Acquire()) {}
        ~Lease() { m_pool.Release(std::move(m_c)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() const { return *m_c; }

    private:
        Pool& m_pool;
        std::unique_ptr<Connection> m_c;
    };

private:
    std::unique_ptr<Connection> Acquire();
    void Release(std::unique_ptr<Connection> c);
    static bool RetryAfter(const PgError& e, bool committing, int attempt);

    template <typename F>
    auto Retrying(F&& attempt) {
        for (int n = 0;; ++n) {
            bool committing = false;
            try {
                Lease lease(*this);
                return attempt(*lease, committing);
            } catch (const PgError& e) {
                if (RetryAfter(e, committing, n)) {
                    continue;
                }
                if (e.Transient()) {
                    throw PgTransientError(e);
                }
                throw;
            }
        }
    }

    PoolOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<Connection>> m_idle;
    size_t m_open = 0; // idle and leased
};

// Brings a component's tables to the newest version: step i (0-based) moves the schema from
// version i to i + 1, all in one transaction. An advisory lock makes relays that start together
// on an empty database take turns, so one creates the tables and the others find them.
void Migrate(Connection& c, std::string_view component, const std::vector<std::string>& steps);
int SchemaVersion(Connection& c, std::string_view component);

// Whether a --store value names a PostgreSQL database ("postgresql://..." or "postgres://...").
bool IsPostgresUrl(std::string_view url);

// text with the secrets of conninfo taken out: the user:password part of a URL, a password
// parameter, and the password itself, however libpq quotes it.
std::string WithoutSecrets(std::string text, std::string_view conninfo);

// conninfo with password added as its "password" parameter (a URL's query, or key=value).
std::string WithPassword(const std::string& conninfo, const std::string& password);

} // namespace quillet::relay::pg

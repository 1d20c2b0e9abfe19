#include "relay/db/Postgres.h"

#include "relay/http/Query.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <libpq-fe.h>
#include <poll.h>

namespace quillet::relay::pg {

namespace {

// Taken by every relay while it migrates, so that only one creates or upgrades the tables.
constexpr int64_t kMigrationLock = 0x7175696c6c6574; // "quillet"

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

} // namespace

PgError::PgError(std::string state, const std::string& message, bool connectionLost)
    : StoreError(message), m_state(std::move(state)), m_lost(connectionLost) {}

bool PgError::RolledBack() const {
    return m_state == "40001" || m_state == "40P01";
}

// Lost or refused connections, a server shutting down or starting, locks held past the lock
// time-out and too many clients all clear up by themselves; anything else is a fault.
bool PgError::Transient() const {
    return m_lost || RolledBack() || StartsWith(m_state, "08") || m_state == "57P01" ||
           m_state == "57P02" || m_state == "57P03" || m_state == "55P03" || m_state == "53300";
}

PgTransientError::PgTransientError(const PgError& e)
    : TransientStoreError(e.what()), m_state(e.State()) {}

Result::Result(pg_result* result) : m_result(result) {}

Result::~Result() {
    PQclear(m_result);
}

Result::Result(Result&& other) noexcept : m_result(other.m_result) {
    other.m_result = nullptr;
}

int Result::Rows() const {
    return PQntuples(m_result);
}

std::string Result::Text(int row, int column) const {
    return std::string(PQgetvalue(m_result, row, column),
                       static_cast<size_t>(PQgetlength(m_result, row, column)));
}

int64_t Result::Int(int row, int column) const {
    const char* p = PQgetvalue(m_result, row, column);
    int64_t value = 0;
    std::from_chars(p, p + PQgetlength(m_result, row, column), value);
    return value;
}

bool Result::Bool(int row, int column) const {
    return PQgetvalue(m_result, row, column)[0] == 't';
}

std::string Result::Bytes(int row, int column) const {
    const std::string_view hex(PQgetvalue(m_result, row, column),
                               static_cast<size_t>(PQgetlength(m_result, row, column)));
    if (!StartsWith(hex, "\\x") || hex.size() % 2 != 0) {
        throw PgError("", "postgresql: a bytea value not in hex form", false);
    }
    std::string out;
    out.reserve(hex.size() / 2 - 1);
    for (size_t i = 2; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
    }
    return out;
}

bool Result::IsNull(int row, int column) const {
    return PQgetisnull(m_result, row, column) != 0;
}

int64_t Result::Affected() const {
    const char* text = PQcmdTuples(m_result);
    int64_t value = 0;
    std::from_chars(text, text + std::char_traits<char>::length(text), value);
    return value;
}

Connection::Connection(const std::string& conninfo, int lockTimeoutMs)
    : m_conn(PQconnectdb(conninfo.c_str())) {
    if (!m_conn) {
        throw PgError("", "postgresql: out of memory", true);
    }
    // The server's notices (a FATAL sent before it drops an idle connection) are for its log,
    // not the relay's stderr; errors reach the caller through results.
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    if (PQstatus(m_conn) != CONNECTION_OK) {
        const std::string message = WithoutSecrets(
            "postgresql: cannot connect: " + Trimmed(PQerrorMessage(m_conn)), conninfo);
        PQfinish(m_conn);
        m_conn = nullptr;
        // Refused, missing socket, server starting or stopping: all worth another try later.
        throw PgError("", message, true);
    }
    // Text travels as UTF-8 whatever the server's default; notices ("already exists,
    // skipping") would otherwise land on the relay's stderr.
    Exec("SET client_encoding = 'UTF8'; SET client_min_messages = warning; SET lock_timeout = " +
         std::to_string(std::max(lockTimeoutMs, 0)));
}

Connection::~Connection() {
    PQfinish(m_conn);
}

void Connection::Fail(pg_result* result, std::string_view what) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = "postgresql: ";
    message += what;
    message += ": ";
    message += Trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
    if (message.back() == ' ') {
        message += Trimmed(PQerrorMessage(m_conn));
    }
    const bool lost = PQstatus(m_conn) != CONNECTION_OK;
    std::string code = state ? state : "";
    PQclear(result);
    throw PgError(std::move(code), message, lost);
}

Result Connection::Check(pg_result* result, std::string_view what) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        Fail(result, what);
    }
    return Result(result);
}

Result Connection::Query(std::string_view sql, const std::vector<Param>& params) {
    auto it = m_prepared.find(sql);
    if (it == m_prepared.end()) {
        const std::string name = "q" + std::to_string(m_prepared.size());
        const std::string text(sql);
        Check(PQprepare(m_conn, name.c_str(), text.c_str(), 0, nullptr), "prepare");
        it = m_prepared.emplace(text, name).first;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
        values.push_back(p.value.data());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    return Check(PQexecPrepared(m_conn, it->second.c_str(), static_cast<int>(params.size()),
                                values.data(), lengths.data(), formats.data(), 0),
                 "query");
}

void Connection::Exec(std::string_view sql) {
    const std::string text(sql);
    Check(PQexec(m_conn, text.c_str()), "exec");
}

bool Connection::Usable() const {
    return PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_IDLE;
}

int Connection::Socket() const {
    return PQsocket(m_conn);
}

bool Connection::TakeNotifications(std::vector<std::string>& payloads) {
    if (PQconsumeInput(m_conn) == 0 || PQstatus(m_conn) != CONNECTION_OK) {
        return false;
    }
    while (PGnotify* n = PQnotifies(m_conn)) {
        payloads.emplace_back(n->extra);
        PQfreemem(n);
    }
    return true;
}

bool Connection::Alive() {
    if (!Usable()) {
        return false;
    }
    // An idle connection has nothing to read unless the server is closing it (a restart, an
    // administrator's kill): it sends its reason, then hangs up.
    pollfd p{PQsocket(m_conn), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return true;
    }
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return false;
    }
    PQconsumeInput(m_conn);
    return PQstatus(m_conn) == CONNECTION_OK;
}

Transaction::Transaction(Connection& c) : m_c(c) {
    m_c.Exec("BEGIN");
}

Transaction::~Transaction() {
    if (!m_done) {
        try {
            m_c.Exec("ROLLBACK");
        } catch (const PgError&) {
            // The connection is gone, and the transaction with it; the pool drops it.
        }
    }
}

void Transaction::Commit() {
    m_done = true;
    m_c.Exec("COMMIT");
}

Pool::Pool(PoolOptions options) : m_options(std::move(options)) {
    if (m_options.size == 0) {
        m_options.size = 1;
    }
}

Pool::~Pool() = default;

std::unique_ptr<Connection> Pool::Acquire() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (!m_idle.empty()) {
            std::unique_ptr<Connection> c = std::move(m_idle.back());
            m_idle.pop_back();
            if (c->Alive()) {
                return c;
            }
            --m_open;
        }
        if (m_open < m_options.size) {
            break;
        }
        if (!m_freed.wait_for(lock, m_options.acquireTimeout,
                              [this] { return !m_idle.empty() || m_open < m_options.size; })) {
            throw TransientStoreError("postgresql: every connection of the pool is busy");
        }
    }
    ++m_open;
    lock.unlock();
    try {
        return std::make_unique<Connection>(m_options.conninfo, m_options.lockTimeoutMs);
    } catch (...) {
        lock.lock();
        --m_open;
        m_freed.notify_one();
        throw;
    }
}

void Pool::Release(std::unique_ptr<Connection> c) {
    // What libpq already knows, without a system call: a connection the server closed since is
    // found out by the next Acquire.
    if (!c->Usable()) {
        c.reset(); // closed outside the lock
    }
    {
        std::lock_guard lock(m_mutex);
        if (c) {
            m_idle.push_back(std::move(c));
        } else {
            --m_open;
        }
    }
    m_freed.notify_one();
}

bool Pool::RetryAfter(const PgError& e, bool committing, int attempt) {
    if (e.RolledBack()) {
        return attempt < 3;
    }
    return e.ConnectionLost() && !committing && attempt < 1;
}

int SchemaVersion(Connection& c, std::string_view component) {
    const Result r = c.Query("SELECT version FROM schema_version WHERE component = $1",
                             {std::string(component)});
    return r.Empty() ? 0 : static_cast<int>(r.Int(0, 0));
}

void Migrate(Connection& c, std::string_view component, const std::vector<std::string>& steps) {
    Transaction tx(c);
    c.Query("SELECT pg_advisory_xact_lock($1)", {kMigrationLock});
    c.Exec("CREATE TABLE IF NOT EXISTS schema_version("
           "component TEXT PRIMARY KEY, version INTEGER NOT NULL)");
    const int current = SchemaVersion(c, component);
    if (current > static_cast<int>(steps.size())) {
        throw PgError("",
                      "postgresql: the database holds a newer schema of " + std::string(component) +
                          " than this program knows",
                      false);
    }
    for (size_t i = static_cast<size_t>(current); i < steps.size(); ++i) {
        c.Exec(steps[i]);
    }
    c.Query("INSERT INTO schema_version(component, version) VALUES($1, $2) "
            "ON CONFLICT(component) DO UPDATE SET version = excluded.version",
            {std::string(component), static_cast<int64_t>(steps.size())});
    tx.Commit();
}

bool IsPostgresUrl(std::string_view url) {
    return StartsWith(url, "postgresql://") || StartsWith(url, "postgres://");
}

namespace {

void ReplaceAll(std::string& text, std::string_view what) {
    if (what.empty()) {
        return;
    }
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 3)) {
        text.replace(at, what.size(), "***");
    }
}

// The password in conninfo, as written and decoded: after "user:" in a URL's authority, or a
// "password=" parameter (URL query or key=value form).
std::vector<std::string> Passwords(std::string_view conninfo) {
    std::vector<std::string> out;
    const auto add = [&](std::string_view raw) {
        const size_t end = raw.find_first_of(" &");
        raw = raw.substr(0, end);
        if (raw.empty()) {
            return;
        }
        out.emplace_back(raw);
        if (const auto decoded = PercentDecode(raw)) {
            out.push_back(*decoded);
        }
        if (raw.front() == '\'' && raw.size() > 2) {
            out.emplace_back(raw.substr(1, raw.size() - 2));
        }
    };
    if (IsPostgresUrl(conninfo)) {
        const size_t start = conninfo.find("://") + 3;
        const std::string_view authority =
            conninfo.substr(start, conninfo.find_first_of("/?", start) - start);
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            out.emplace_back(userinfo);
            const size_t colon = userinfo.find(':');
            if (colon != std::string_view::npos) {
                add(userinfo.substr(colon + 1));
            }
        }
    }
    for (size_t at = conninfo.find("password="); at != std::string_view::npos;
         at = conninfo.find("password=", at + 9)) {
        add(conninfo.substr(at + 9));
    }
    return out;
}

} // namespace

std::string WithoutSecrets(std::string text, std::string_view conninfo) {
    ReplaceAll(text, conninfo);
    std::vector<std::string> secrets = Passwords(conninfo);
    // Longest first, so that a password inside the user:password part goes with it.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        ReplaceAll(text, secret);
    }
    return text;
}

std::string WithPassword(const std::string& conninfo, const std::string& password) {
    if (!IsPostgresUrl(conninfo)) {
        std::string quoted = "'";
        for (const char c : password) {
            if (c == '\'' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        return conninfo + " password=" + quoted + "'";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char ch : password) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    const char joint = conninfo.find('?') == std::string::npos ? '?' : '&';
    return conninfo + joint + "password=" + encoded;
}

} // namespace quillet::relay::pg

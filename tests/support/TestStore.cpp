#include "tests/support/TestStore.h"

#include "tests/support/PgCluster.h"
#include "tests/support/RelayProcess.h"

#include <filesystem>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdexcept>

namespace quillet::test {

namespace {

constexpr std::string_view kSqlite = "sqlite:";

bool IsSqlite(const std::string& store) {
    return store.rfind(kSqlite, 0) == 0;
}

std::string SqlitePath(const std::string& store) {
    return store.substr(kSqlite.size());
}

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgConn Connect(const std::string& url) {
    PgConn c(PQconnectdb(url.c_str()), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + url + ": " + PQerrorMessage(c.get()));
    }
    return c;
}

PgResult Run(PGconn* c, const std::string& sql) {
    PgResult r(PQexec(c, sql.c_str()), PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    }
    return r;
}

} // namespace

struct StoreLock::Impl {
    sqlite3* sqlite = nullptr;
    PgConn pg{nullptr, PQfinish};
};

StoreLock::StoreLock(const std::string& store) : m_impl(std::make_unique<Impl>()) {
    if (IsSqlite(store)) {
        if (sqlite3_open(SqlitePath(store).c_str(), &m_impl->sqlite) != SQLITE_OK ||
            sqlite3_exec(m_impl->sqlite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
            sqlite3_close(m_impl->sqlite);
            throw std::runtime_error("cannot lock " + store);
        }
        return;
    }
    m_impl->pg = Connect(store);
    Run(m_impl->pg.get(), "BEGIN");
    const PgResult tables = Run(m_impl->pg.get(), "SELECT string_agg(quote_ident(tablename), ',')"
                                                  " FROM pg_tables WHERE schemaname = 'public'");
    // EXCLUSIVE lets plain reads through and stops every write, as SQLite's write lock does.
    Run(m_impl->pg.get(),
        std::string("LOCK TABLE ") + PQgetvalue(tables.get(), 0, 0) + " IN EXCLUSIVE MODE");
}

StoreLock::~StoreLock() {
    if (m_impl->sqlite) {
        sqlite3_exec(m_impl->sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_impl->sqlite);
    }
    if (m_impl->pg) {
        PgResult(PQexec(m_impl->pg.get(), "ROLLBACK"), PQclear);
    }
}

void WriteStore(const std::string& store, const std::string& sql) {
    if (!IsSqlite(store)) {
        Run(Connect(store).get(), sql);
        return;
    }
    sqlite3* db = nullptr;
    char* error = nullptr;
    const bool ok = sqlite3_open(SqlitePath(store).c_str(), &db) == SQLITE_OK &&
                    sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    const std::string message = sql + ": " + (error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    if (!ok) {
        throw std::runtime_error(message);
    }
}

std::vector<std::vector<std::string>> QueryStore(const std::string& store, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (!IsSqlite(store)) {
        const PgConn c = Connect(store);
        const PgResult r = Run(c.get(), sql);
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            rows.emplace_back();
            for (int j = 0; j < PQnfields(r.get()); ++j) {
                rows.back().emplace_back(PQgetvalue(r.get(), i, j));
            }
        }
        return rows;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_open_v2(SqlitePath(store).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
        const std::string message = sql + ": " + sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    while (sqlite3_step(q) == SQLITE_ROW) {
        rows.emplace_back();
        for (int j = 0; j < sqlite3_column_count(q); ++j) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q, j));
            rows.back().emplace_back(text ? text : "");
        }
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rows;
}

std::string StoreBytes(const std::string& store) {
    if (IsSqlite(store)) {
        const std::string path = SqlitePath(store);
        return ReadFileBytes(path) + ReadFileBytes(path + "-wal");
    }
    PgCluster& cluster = SharedPgCluster();
    cluster.Checkpoint();
    std::string bytes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cluster.DataDir())) {
        if (entry.is_regular_file()) {
            bytes += ReadFileBytes(entry.path().string());
        }
    }
    return bytes;
}

} // namespace quillet::test

// The PostgreSQL layer against a throw-away cluster: what is transient, what is tried again,
// how the pool copes with a server that drops connections, and migrations racing.
#include "relay/db/Postgres.h"

#include "relay/networks/PgNotifyWatch.h"
#include "relay/networks/PgSandboxStore.h"
#include "relay/networks/SandboxDemo.h"
#include "relay/networks/SandboxStore.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestStore.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <stdexcept>
#include <thread>

using namespace quillet::relay;
using namespace quillet::relay::pg;
using quillet::test::PgCluster;
using quillet::test::SharedPgCluster;

namespace {

class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        PgCluster& cluster = SharedPgCluster();
        m_url = cluster.Url(cluster.CreateDatabase());
    }
    PoolOptions Options(int lockTimeoutMs = 5000) const {
        return PoolOptions{m_url, 2, lockTimeoutMs, std::chrono::seconds(2)};
    }
    int64_t Count(Connection& c, const std::string& table) {
        return c.Query("SELECT count(*) FROM " + table).Int(0, 0);
    }

    std::string m_url;
};

} // namespace

TEST_F(PostgresTest, MigrationRunsOnlyNewStepsAndRefusesANewerSchema) {
    {
        Connection c(m_url, 0);
        Migrate(c, "c", {"CREATE TABLE a(x BIGINT)"});
        EXPECT_EQ(SchemaVersion(c, "c"), 1);
        EXPECT_EQ(SchemaVersion(c, "other"), 0);
    }
    Connection c(m_url, 0);
    // Step 0 would fail if it ran again (the table exists).
    Migrate(c, "c", {"CREATE TABLE a(x BIGINT)", "ALTER TABLE a ADD COLUMN y TEXT"});
    EXPECT_EQ(SchemaVersion(c, "c"), 2);
    c.Query("INSERT INTO a(x, y) VALUES($1, $2)", {int64_t{7}, "s"});
    const Result r = c.Query("SELECT x, y FROM a");
    ASSERT_EQ(r.Rows(), 1);
    EXPECT_EQ(r.Int(0, 0), 7);
    EXPECT_EQ(r.Text(0, 1), "s");
    try {
        Migrate(c, "c", {"CREATE TABLE a(x BIGINT)"});
        FAIL() << "a newer schema was downgraded";
    } catch (const PgError& e) {
        EXPECT_FALSE(e.Transient());
    }
    EXPECT_EQ(SchemaVersion(c, "c"), 2);
}

// Relays starting together on an empty database: one creates the tables, the others wait for it
// and find them, instead of failing on "already exists".
TEST_F(PostgresTest, RelaysMigratingAtOnceCreateTheTablesOnce) {
    const std::vector<std::string> steps = {"CREATE TABLE m(x BIGINT); SELECT pg_sleep(0.2)",
                                            "ALTER TABLE m ADD COLUMN y TEXT",
                                            "CREATE INDEX m_y ON m(y)"};
    std::vector<std::thread> relays;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        relays.emplace_back([&] {
            try {
                Connection c(m_url, 0);
                Migrate(c, "m", steps);
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (std::thread& t : relays) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    Connection c(m_url, 0);
    EXPECT_EQ(SchemaVersion(c, "m"), 3);
}

TEST_F(PostgresTest, TransactionRollsBackUnlessCommittedAndByteaKeepsEveryByte) {
    Connection c(m_url, 0);
    c.Exec("CREATE TABLE b(k TEXT PRIMARY KEY, v BYTEA)");
    const std::string bytes("a\0b\xff\\x", 5);
    {
        Transaction tx(c);
        c.Query("INSERT INTO b VALUES($1, $2)", {"gone", Bytes{bytes}});
    }
    {
        Transaction tx(c);
        c.Query("INSERT INTO b VALUES($1, $2)", {"kept", Bytes{bytes}});
        tx.Commit();
    }
    const Result r = c.Query("SELECT k, v FROM b");
    ASSERT_EQ(r.Rows(), 1);
    EXPECT_EQ(r.Text(0, 0), "kept");
    EXPECT_EQ(r.Bytes(0, 1), bytes);
}

TEST_F(PostgresTest, LockedOutWritesAreTransientFaultsAreNot) {
    Pool pool(Options(50));
    pool.Write([](Connection& c) {
        c.Exec("CREATE TABLE t(x BIGINT PRIMARY KEY)");
        return 0;
    });
    {
        const quillet::test::StoreLock lock(m_url);
        EXPECT_THROW(pool.Write([](Connection& c) { return c.Query("INSERT INTO t VALUES(1)"); }),
                     TransientStoreError);
        // Reads pass a writer's lock, as on SQLite.
        EXPECT_EQ(pool.Read([&](Connection& c) { return Count(c, "t"); }), 0);
    }
    pool.Write([](Connection& c) { return c.Query("INSERT INTO t VALUES(1)"); });
    const auto fault = [&](const char* sql) {
        try {
            pool.Write([&](Connection& c) { return c.Query(sql); });
            return std::string("no error");
        } catch (const TransientStoreError& e) {
            return std::string("transient: ") + e.what();
        } catch (const StoreError&) {
            return std::string("fault");
        }
    };
    EXPECT_EQ(fault("INSERT INTO t VALUES(1)"), "fault"); // a duplicate key
    EXPECT_EQ(fault("SELEC nonsense"), "fault");
    EXPECT_EQ(fault("SELECT * FROM missing"), "fault");
    // The connection that saw the faults is still good.
    EXPECT_EQ(pool.Read([&](Connection& c) { return Count(c, "t"); }), 1);
}

// Only what certainly did not take effect runs again: a rolled-back transaction or statement,
// a read; a write whose connection broke may have been applied, so it is left to the caller.
TEST_F(PostgresTest, RetriesOnlyWhatIsSafeToRunAgain) {
    Pool pool(Options());
    pool.Write([](Connection& c) {
        c.Exec("CREATE TABLE r(x BIGINT)");
        return 0;
    });
    int runs = 0;
    pool.Transact([&](Connection& c) {
        c.Query("INSERT INTO r VALUES($1)", {int64_t{++runs}});
        if (runs == 1) {
            throw PgError("40001", "could not serialize access", false);
        }
        return 0;
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(pool.Read([](Connection& c) { return c.Query("SELECT x FROM r").Int(0, 0); }), 2)
        << "the first run was rolled back";

    runs = 0;
    EXPECT_THROW(pool.Write([&](Connection&) -> int {
        ++runs;
        throw PgError("", "server closed the connection unexpectedly", true);
    }),
                 TransientStoreError);
    EXPECT_EQ(runs, 1);

    runs = 0;
    EXPECT_EQ(pool.Read([&](Connection&) {
        if (++runs == 1) {
            throw PgError("", "server closed the connection unexpectedly", true);
        }
        return runs;
    }),
              2);
}

// A server that drops the pool's connections (a restart, an administrator's kill): the next
// calls get new connections instead of failing on dead ones.
TEST_F(PostgresTest, PoolReplacesConnectionsTheServerClosed) {
    Pool pool(Options());
    const auto backend = [&] {
        return pool.Read(
            [](Connection& c) { return c.Query("SELECT pg_backend_pid()").Int(0, 0); });
    };
    const int64_t first = backend();
    Connection admin(m_url, 0);
    admin.Query("SELECT pg_terminate_backend($1)", {first});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t second = backend();
    EXPECT_NE(second, first);
    admin.Query("SELECT pg_terminate_backend($1)", {second});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NO_THROW(pool.Write([](Connection& c) { return c.Query("SELECT 1"); }));
}

TEST_F(PostgresTest, NoServerIsTransient) {
    Pool pool(PoolOptions{"postgresql://quillet@/none?host=/nonexistent-folder", 2, 0,
                          std::chrono::seconds(1)});
    EXPECT_THROW(pool.Read([](Connection& c) { return c.Query("SELECT 1"); }), TransientStoreError);
}

// libpq quotes parts of a URL it cannot read, the password among them; no error the relay could
// log or answer carries it, however it was given.
TEST(PostgresSecrets, ErrorsNeverCarryThePassword) {
    const std::string cases[] = {
        "postgresql://quillet:S3cr%zzPW@127.0.0.1:1/db",
        "postgresql://quillet:S3cr%40PW@127.0.0.1:1/db",
        "postgresql://quillet@127.0.0.1:1/db?password=S3cr%zzPW",
        "host=127.0.0.1 port=1 password='S3cr PW' dbname=x",
        // A password from a file, added to a URL that libpq then cannot read.
        WithPassword("postgresql://quillet@127.0.0.1:1/db?sslmode=x", "S3cr%zz'\\PW"),
        WithPassword("host=127.0.0.1 port=1 dbname=x", "S3cr'\\PW"),
    };
    for (const std::string& url : cases) {
        try {
            Connection connection(url, 0);
            ADD_FAILURE() << "connected to " << url;
        } catch (const StoreError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find("S3cr"), std::string::npos) << message;
            EXPECT_NE(message.find("cannot connect"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(WithoutSecrets("at postgresql://u:pw@h/db", "postgresql://u:pw@h/db"), "at ***");
}

// The home timeline's plan on a store with many statuses: the user's feed rows are walked in
// order, the statuses table is never scanned, and only the page's rows are read.
TEST_F(PostgresTest, HomeTimelineWalksTheFeedIndex) {
    auto pool = std::make_shared<Pool>(Options());
    PgSandboxStore store(pool);
    store.SeedNetwork("sina", BuildDemoNetwork("sina", 1'700'000'000, "x"));
    const auto login = store.FindLogin("sina", "demo");
    ASSERT_TRUE(login);
    const std::string demo = login->second;
    Connection c(m_url, 0);
    // 30,000 more statuses, most of them by users demo does not follow.
    c.Exec("INSERT INTO sandbox_users(network, id, screen_name, password_hash, gender, location,"
           " description, website, verified, avatar_large, avatar_small)"
           " SELECT 'sina', 'u' || i, 'user' || i, '', 'n', '', '', '', false, '', ''"
           " FROM generate_series(1, 200) i;"
           "INSERT INTO sandbox_statuses(network, user_id, text, picture_large, picture_small,"
           " retweet_count, good_count, favor_count, created_at, application)"
           " SELECT 'sina', CASE WHEN i % 10 = 0 THEN (SELECT id FROM sandbox_users"
           "  WHERE network = 'sina' AND screen_name = 'alice') ELSE 'u' || (i % 200) END,"
           " 'status ' || i, '', '', 0, 0, 0, 1700000000 + i, 'web'"
           " FROM generate_series(1, 30000) i");
    c.Exec("VACUUM ANALYZE");
    const Result plan =
        c.Query(std::string("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) ") +
                    PgSandboxStore::HomeTimelineSql(),
                {"sina", demo, 64});
    std::string text;
    for (int i = 0; i < plan.Rows(); ++i) {
        text += plan.Text(i, 0) + "\n";
    }
    std::cout << text;
    EXPECT_NE(text.find("Index Only Scan Backward using sandbox_feed_pkey"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Seq Scan on sandbox_statuses"), std::string::npos) << text;
    const auto page = store.HomeTimeline("sina", demo, 64);
    ASSERT_EQ(page.size(), 64u);
    EXPECT_EQ(page.front().text, "status 30000") << "alice's newest";
    for (size_t i = 1; i < page.size(); ++i) {
        EXPECT_GE(page[i - 1].createdAt, page[i].createdAt);
    }
}

// A store written by the schema before the feed and the versions: opening it upgrades it in
// place, and every user's home timeline reads the same statuses from the feed as the authors'
// own rows give.
TEST_F(PostgresTest, AnExistingStoreGetsItsFeedInPlace) {
    const auto& steps = PgSandboxStore::SchemaSteps();
    ASSERT_GT(steps.size(), 2u);
    {
        Connection c(m_url, 0);
        Migrate(c, "sandbox", {steps[0], steps[1]});
        c.Exec(
            "INSERT INTO sandbox_users(network, id, screen_name, password_hash, gender, location,"
            " description, website, verified, avatar_large, avatar_small)"
            " SELECT 'sina', 'u' || i, 'user' || i, '', 'n', '', '', '', false, '', ''"
            " FROM generate_series(1, 30) i;"
            "INSERT INTO sandbox_follows(network, follower_id, followed_id)"
            " SELECT 'sina', 'u' || i, 'u' || j FROM generate_series(1, 30) i,"
            " generate_series(1, 30) j WHERE (i * 7 + j) % 5 = 0 AND i <> j;"
            "INSERT INTO sandbox_statuses(network, user_id, text, picture_large, picture_small,"
            " retweet_count, good_count, favor_count, created_at, application)"
            " SELECT 'sina', 'u' || (i % 30 + 1), 'status ' || i, '', '', 0, 0, 0,"
            " 1700000000 + i / 3, 'web' FROM generate_series(1, 9000) i");
    }
    auto pool = std::make_shared<Pool>(Options());
    PgSandboxStore store(pool);
    Connection c(m_url, 0);
    EXPECT_EQ(SchemaVersion(c, "sandbox"), static_cast<int>(steps.size()));
    for (const char* user : {"u1", "u7", "u30"}) {
        SCOPED_TRACE(user);
        const Result expected = c.Query(
            "SELECT id FROM sandbox_statuses WHERE network = 'sina' AND (user_id = $1 OR user_id"
            " IN (SELECT followed_id FROM sandbox_follows WHERE follower_id = $1))"
            " ORDER BY created_at DESC, id DESC LIMIT 200",
            {user});
        const auto page = store.HomeTimeline("sina", user, 200);
        ASSERT_EQ(page.size(), static_cast<size_t>(expected.Rows()));
        for (int i = 0; i < expected.Rows(); ++i) {
            ASSERT_EQ(page[size_t(i)].id, expected.Int(i, 0)) << "row " << i;
        }
    }
}

// Token lookups from many threads at once go to the server together; each caller still gets
// the answer for its own token (valid, expired or unknown) and only the extra it asked for.
TEST_F(PostgresTest, TokenLookupsFromManyThreadsEachGetTheirOwnAnswer) {
    auto pool = std::make_shared<Pool>(Options());
    PgSandboxStore store(pool);
    // One hash with the characters an array literal must escape.
    const auto hash = [](int i) {
        return i == 5 ? std::string("ha\"sh\\5") : "hash" + std::to_string(i);
    };
    for (int i = 0; i < 20; ++i) {
        store.SaveToken(hash(i), "sina", "user" + std::to_string(i), "secret" + std::to_string(i),
                        i % 4 == 0 ? 100 : 1000, 50);
    }
    {
        // Every third user has a notification waiting; user i's feed version is 10 + i.
        Pool::Lease c(*pool);
        (*c).Exec("INSERT INTO sandbox_notifications(network, user_id, type, object_id, text,"
                  " delivered) SELECT 'sina', 'user' || i, 'comment', 1, 'x', false"
                  " FROM generate_series(0, 19, 3) AS i;"
                  "INSERT INTO sandbox_versions(network, user_id, version)"
                  " SELECT 'sina', 'user' || i, 10 + i FROM generate_series(0, 19) AS i");
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 100; ++k) {
                const int i = (k * 7 + t) % 24; // 20 to 23 are unknown
                const auto extra = static_cast<TokenExtra>((k + t) % 3);
                const auto token = store.FindToken(hash(i), "sina", 500, extra);
                const bool valid = i < 20 && i % 4 != 0;
                if (token.has_value() != valid) {
                    ++wrong;
                    continue;
                }
                const bool waiting = extra == TokenExtra::notificationsWaiting && i % 3 == 0;
                const int64_t version = extra == TokenExtra::feedVersion ? 10 + i : 0;
                if (token &&
                    (token->userId != "user" + std::to_string(i) ||
                     token->secretHash != "secret" + std::to_string(i) ||
                     token->notificationsWaiting != waiting || token->feedVersion != version)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Seeding a network writes thousands of rows in one transaction; its users' versions are bumped
// once at the end rather than once per row, so the versions table is not left with thousands
// of dead row versions that every token lookup would then wade through.
TEST_F(PostgresTest, SeedingBumpsEachVersionOnce) {
    auto pool = std::make_shared<Pool>(Options());
    PgSandboxStore store(pool);
    ASSERT_TRUE(store.SeedNetwork("sina", BuildDemoNetwork("sina", 1'700'000'000, "x")));
    Connection c(m_url, 0);
    const Result r = c.Query("SELECT count(*), min(version), max(version),"
                             " count(*) FILTER (WHERE user_id = '') FROM sandbox_versions"
                             " WHERE network = 'sina'");
    EXPECT_EQ(r.Int(0, 0), Count(c, "sandbox_users WHERE network = 'sina'") + 1);
    EXPECT_EQ(r.Int(0, 1), 1);
    EXPECT_EQ(r.Int(0, 2), 1);
    EXPECT_EQ(r.Int(0, 3), 1);
    const auto demo = store.FindLogin("sina", "demo");
    ASSERT_TRUE(demo);
    const int64_t before = store.FeedVersion("sina", demo->second);
    c.Exec("INSERT INTO sandbox_follows(network, follower_id, followed_id)"
           " SELECT 'sina', '" +
           demo->second +
           "', id FROM sandbox_users"
           " WHERE network = 'sina' AND screen_name = 'eve'");
    EXPECT_GT(store.FeedVersion("sina", demo->second), before) << "bumps go on after the seed";
}

namespace {

// Waits up to five seconds for done(); false when it never came.
template <typename F>
bool WaitFor(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int64_t Listeners(Connection& c) {
    return c
        .Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
               " AND query LIKE 'LISTEN%' AND pid <> pg_backend_pid()")
        .Int(0, 0);
}

} // namespace

// Two relays on one database. A poll the store found empty is answered again by the relay
// alone, its token included, even with the tables locked; a notification written by anyone
// reaches the next polls once its notice comes, and a relay whose listening connection was cut
// forgets what it knew, since the notices sent meanwhile are lost.
TEST_F(PostgresTest, AnEmptyPollIsAnsweredByTheRelayUntilANotificationIsWritten) {
    auto poolA = std::make_shared<Pool>(Options(200));
    PgSandboxStore a(poolA);
    PgSandboxStore b(std::make_shared<Pool>(Options()));
    Connection c(m_url, 0);
    ASSERT_TRUE(WaitFor([&] { return Listeners(c) == 2; }));
    a.SaveToken("hash", "sina", "u1", "", 1000, 0);
    const auto poll = [](PgSandboxStore& store) {
        const auto token = store.FindToken("hash", "sina", 500, TokenExtra::notificationsWaiting);
        return token ? token->notificationsWaiting : throw std::runtime_error("token refused");
    };
    const auto write = [&] {
        c.Exec("INSERT INTO sandbox_notifications(network, user_id, type, object_id, text,"
               " delivered) VALUES('sina', 'u1', 'comment', 1, 'x', false)");
    };
    const auto deliver = [&] { c.Exec("UPDATE sandbox_notifications SET delivered = true"); };
    // What decides that a poll is answered on the thread that read it, without the server.
    const auto idle = [&](const std::string& hash, const std::string& network, int64_t now) {
        return a.KnownIdle(hash, network, now);
    };
    EXPECT_FALSE(idle("hash", "sina", 500)) << "a token this relay never read";
    EXPECT_FALSE(poll(a));
    EXPECT_FALSE(poll(b));
    EXPECT_TRUE(idle("hash", "sina", 500));
    EXPECT_FALSE(idle("other", "sina", 500));
    EXPECT_FALSE(idle("hash", "twitter", 500));
    {
        Connection locker(m_url, 0);
        Transaction tx(locker);
        locker.Exec("LOCK TABLE sandbox_tokens, sandbox_notifications IN ACCESS EXCLUSIVE MODE");
        EXPECT_FALSE(poll(a)) << "answered without the server";
        EXPECT_THROW(a.FindToken("hash", "sina", 500, TokenExtra::feedVersion), TransientStoreError)
            << "a feed version is the store's to give";
    }
    write();
    EXPECT_TRUE(WaitFor([&] { return !idle("hash", "sina", 500); })) << "the notice undoes it";
    EXPECT_TRUE(WaitFor([&] { return poll(a) && poll(b); })) << "the notice did not come";
    deliver();
    EXPECT_TRUE(WaitFor([&] { return !poll(a); }));
    EXPECT_TRUE(idle("hash", "sina", 500));
    EXPECT_FALSE(idle("hash", "sina", 5000)) << "expired";

    c.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
           " WHERE datname = current_database() AND query LIKE 'LISTEN%'"
           " AND pid <> pg_backend_pid()");
    ASSERT_TRUE(WaitFor([&] { return Listeners(c) == 0; }));
    write(); // told to no one
    ASSERT_TRUE(WaitFor([&] { return Listeners(c) == 2; })) << "listening again";
    // Each poll, before and after the relay listens again, sees what it was never told of.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(poll(a)) << "a relay that lost its notices kept a stale answer, poll " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A notification a relay writes itself is seen by that relay's next poll, notice or not.
TEST_F(PostgresTest, ANotificationWrittenByThisRelayIsSeenByItsNextPoll) {
    auto pool = std::make_shared<Pool>(Options());
    PgSandboxStore store(pool);
    ASSERT_TRUE(store.SeedNetwork("sina", BuildDemoNetwork("sina", 1'700'000'000, "x")));
    const auto alice = store.FindLogin("sina", "alice");
    const auto demo = store.FindLogin("sina", "demo");
    ASSERT_TRUE(alice && demo);
    store.SaveToken("hash", "sina", alice->second, "", 1000, 0);
    Connection c(m_url, 0);
    ASSERT_TRUE(WaitFor([&] { return Listeners(c) == 1; }));
    // With the store's notices off, only the relay's own note of its write can tell the poll.
    c.Exec("DROP TRIGGER sandbox_notification_wake ON sandbox_notifications");
    const auto poll = [&] {
        const auto token = store.FindToken("hash", "sina", 500, TokenExtra::notificationsWaiting);
        return token && token->notificationsWaiting;
    };
    for (int i = 0; i < 5 && poll(); ++i) {
        store.TakeNotifications("sina", alice->second); // the demo's own
    }
    ASSERT_FALSE(poll());
    NewStatus status;
    status.authorId = demo->second;
    status.text = "@alice look";
    status.createdAt = 1'700'000'100;
    status.application = "web";
    status.notifications = {{alice->second, "mention_status", "look", false}};
    ASSERT_TRUE(store.PostStatus("sina", status));
    EXPECT_TRUE(poll());
}

// Relays keep the tokens they read, so a stored token stays as it is until it expires: the
// store refuses to change it, to replace it, or to remove it early, and expiry is seen by every
// relay at the time it reads on its clock.
TEST_F(PostgresTest, AStoredTokenStaysAsItIsUntilItExpiresOnEveryRelay) {
    PgSandboxStore a(std::make_shared<Pool>(Options()));
    PgSandboxStore b(std::make_shared<Pool>(Options()));
    a.SaveToken("hash", "sina", "u1", "s", 1000, 0);
    for (PgSandboxStore* relay : {&a, &b}) {
        const auto token = relay->FindToken("hash", "sina", 999, TokenExtra::none);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->userId, "u1");
        EXPECT_FALSE(relay->FindToken("hash", "twitter", 999, TokenExtra::none));
    }
    Connection c(m_url, 0);
    for (const char* change :
         {"UPDATE sandbox_tokens SET user_id = 'u2'", "UPDATE sandbox_tokens SET expires_at = 10",
          "DELETE FROM sandbox_tokens"}) {
        SCOPED_TRACE(change);
        EXPECT_THROW(c.Exec(change), PgError);
    }
    EXPECT_THROW(b.SaveToken("hash", "sina", "u2", "", 2000, 0), StoreError);
    for (PgSandboxStore* relay : {&a, &b}) {
        const auto token = relay->FindToken("hash", "sina", 999, TokenExtra::none);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->userId, "u1");
        EXPECT_EQ(token->secretHash, "s");
        EXPECT_FALSE(relay->FindToken("hash", "sina", 1000, TokenExtra::none)) << "expired";
    }
    // Signing in again after the expiry removes the spent token, as before.
    b.SaveToken("next", "sina", "u1", "", 3000, 1000);
    EXPECT_EQ(Count(c, "sandbox_tokens"), 1);
    EXPECT_TRUE(a.FindToken("next", "sina", 1000, TokenExtra::none));
}

// The watch alone, believing its answers for an hour, so only a notice can undo one: the store's
// trigger sends it once the notification commits, and an answer asked for before a notice came
// is not taken.
TEST_F(PostgresTest, OnlyANoticeUndoesANoneWaitingAnswer) {
    PgSandboxStore store(std::make_shared<Pool>(Options())); // the tables and their triggers
    PgNotifyWatch watch(m_url, std::chrono::hours(1));
    Connection c(m_url, 0);
    ASSERT_TRUE(WaitFor([&] { return Listeners(c) == 2; }));
    const uint64_t early = watch.Ticket();
    watch.NoneWaiting("sina", "u1", early);
    watch.NoneWaiting("sina", "u2", early);
    EXPECT_TRUE(watch.KnownNoneWaiting("sina", "u1"));
    {
        Transaction tx(c);
        c.Exec("INSERT INTO sandbox_notifications(network, user_id, type, object_id, text,"
               " delivered) VALUES('sina', 'u1', 'comment', 1, 'x', false),"
               " ('sina', 'u3', 'comment', 1, 'x', true)");
        EXPECT_TRUE(watch.KnownNoneWaiting("sina", "u1")) << "not before the commit";
        c.Exec("SELECT pg_notify('sandbox_notifications', 'sina:u2')");
        tx.Commit();
    }
    EXPECT_TRUE(WaitFor([&] {
        return !watch.KnownNoneWaiting("sina", "u1") && !watch.KnownNoneWaiting("sina", "u2");
    }));
    watch.NoneWaiting("sina", "u1", early);
    EXPECT_FALSE(watch.KnownNoneWaiting("sina", "u1")) << "asked before the notice came";
    watch.NoneWaiting("sina", "u1", watch.Ticket());
    EXPECT_TRUE(watch.KnownNoneWaiting("sina", "u1"));
    watch.NoneWaiting("sina", "u3", early);
    EXPECT_TRUE(watch.KnownNoneWaiting("sina", "u3")) << "a delivered row sends no notice";
}

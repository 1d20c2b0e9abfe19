// Budgets shared by relay instances: two counters, each with its own store connection on one
// file, stand for two instances. Times are given to the counters, so windows are set, not waited
// for.
#include "relay/BudgetSync.h"

#include "relay/Random.h"
#include "relay/store/SqliteStore.h"
#include "relay/store/TokenCipher.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <thread>

using namespace quillet::relay;

namespace {

constexpr int64_t kMinute = 1'700'000'040; // the start of a minute

class BudgetSyncTest : public ::testing::Test {
protected:
    // One relay instance: its store connection, its counter and the sync between them.
    struct Instance {
        Instance(const std::string& db, const TokenCipher& cipher, size_t maxKeys,
                 std::chrono::milliseconds period = {})
            : store(db, cipher, 50), counter("calls", 60, maxKeys),
              sync(store, {&counter}, period, [](const std::exception&) {}) {}
        SqliteStore store;
        WindowCounter counter;
        BudgetSync sync;
    };

    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("relay-budget-sync-test-" + RandomHex(6));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::unique_ptr<Instance> Start(size_t maxKeys = 100, std::chrono::milliseconds period = {}) {
        return std::make_unique<Instance>(Db(), m_cipher, maxKeys, period);
    }
    std::string Db() const { return (m_dir / "relay.db").string(); }

    std::filesystem::path m_dir;
    TokenCipher m_cipher{std::string(32, 'k')};
};

} // namespace

TEST_F(BudgetSyncTest, EachInstanceSeesEveryonesCountAfterItsSync) {
    auto a = Start();
    auto b = Start();
    for (int i = 0; i < 3; ++i) {
        a->counter.Add("token", kMinute);
    }
    b->counter.Add("token", kMinute);
    b->counter.Add("token", kMinute);
    EXPECT_EQ(b->counter.Count("token", kMinute), 2) << "nothing shared before a sync";

    a->sync.SyncNow();
    b->sync.SyncNow();
    EXPECT_EQ(b->counter.Count("token", kMinute), 5);
    EXPECT_EQ(a->counter.Count("token", kMinute), 3) << "a has not synced since b counted";
    EXPECT_EQ(a->counter.Add("token", kMinute), 4) << "the last total and what a counted since";
    a->sync.SyncNow();
    EXPECT_EQ(a->counter.Count("token", kMinute), 6);
    b->sync.SyncNow();
    EXPECT_EQ(b->counter.Count("token", kMinute), 5) << "b sent nothing, so read nothing";
    EXPECT_EQ(a->counter.Count("other", kMinute), 0);

    // A new minute starts from nothing, and the finished one leaves the store.
    EXPECT_EQ(b->counter.Add("token", kMinute + 60), 1);
    b->sync.SyncNow();
    EXPECT_EQ(b->counter.Count("token", kMinute + 60), 1);
    EXPECT_EQ(
        a->store.AddWindowCounts(kMinute, kMinute + 60, {{std::string("calls\0token", 11), 0}}),
        std::vector<int64_t>{0});
}

// What is counted while a sync is on its way goes with the next one; a sync that failed sends
// its counts again, once.
TEST_F(BudgetSyncTest, NoCountIsLostOrSentTwice) {
    auto a = Start();
    auto b = Start();
    a->counter.Add("token", kMinute);
    a->counter.Add("token", kMinute);
    const WindowCounter::Unsynced sent = a->counter.TakeUnsynced();
    ASSERT_EQ(sent.deltas.size(), 1u);
    EXPECT_EQ(sent.deltas[0].delta, 2);
    a->counter.Add("token", kMinute); // while the store is asked
    a->counter.Synced(sent, a->store.AddWindowCounts(kMinute, kMinute + 60, sent.deltas));
    EXPECT_EQ(a->counter.Count("token", kMinute), 3);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    a->counter.Add("token", kMinute);
    try {
        a->sync.SyncNow();
        ADD_FAILURE() << "the store is locked";
    } catch (const StoreError& e) {
        EXPECT_TRUE(e.Transient()) << e.what();
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(a->counter.Count("token", kMinute), 4);

    a->sync.SyncNow();
    b->counter.Add("token", kMinute);
    b->sync.SyncNow();
    EXPECT_EQ(b->counter.Count("token", kMinute), 5) << "a's 4 and b's 1";
    EXPECT_EQ(a->counter.Count("token", kMinute), 4);
}

// Keys beyond an instance's cap share its one overflow count, and that count is shared too: a
// flood of new keys spread over instances is still counted.
TEST_F(BudgetSyncTest, OverflowCountIsShared) {
    auto a = Start(1);
    auto b = Start(1);
    a->counter.Add("a", kMinute);
    EXPECT_EQ(a->counter.Add("x", kMinute), 1);
    b->counter.Add("b", kMinute);
    EXPECT_EQ(b->counter.Add("y", kMinute), 1);
    a->sync.SyncNow();
    b->sync.SyncNow();
    EXPECT_EQ(b->counter.Count("z", kMinute), 2);
    EXPECT_EQ(b->counter.Count("b", kMinute), 1);
    EXPECT_EQ(b->counter.Count("a", kMinute), 2) << "a is not one of b's keys: the overflow count";
    EXPECT_EQ(b->counter.Keys(), 1u);
}

// A count reaching its limit is pushed at once, not a period later.
TEST_F(BudgetSyncTest, ReachingTheLimitSyncsAtOnce) {
    auto a = Start(100, std::chrono::minutes(1));
    auto b = Start();
    a->counter.Add("guesser", kMinute, 3);
    a->counter.Add("guesser", kMinute, 3);
    EXPECT_EQ(a->sync.Syncs(), 0u);
    a->counter.Add("guesser", kMinute, 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a->sync.Syncs() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(a->sync.Syncs(), 1u);
    b->counter.Add("guesser", kMinute);
    b->sync.SyncNow();
    EXPECT_EQ(b->counter.Count("guesser", kMinute), 4);
}

#include "relay/db/StoreError.h"
#include "relay/networks/SandboxCrypto.h"
#include "relay/networks/SqliteSandboxStore.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace quillet::relay;

namespace {

const std::string kNet = "sina";

std::string UserId(int i) {
    return "u" + std::to_string(i);
}

// The SQLite sandbox store on its own temporary file, driven directly.
class SandboxStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("sandbox-store-test-" + RandomToken().substr(0, 12));
        std::filesystem::create_directories(m_dir);
        m_store = std::make_unique<SqliteSandboxStore>((m_dir / "relay.db").string(), 5000);
    }

    void TearDown() override {
        m_store.reset();
        std::filesystem::remove_all(m_dir);
    }

    void AddUser(int i) {
        NewSandboxUser user;
        user.profile.id = UserId(i);
        user.profile.screenName = "name" + std::to_string(i);
        user.profile.gender = "n";
        ASSERT_TRUE(m_store->AddUser(kNet, user));
    }

    void Follow(int follower, int followed) {
        m_store->Follow(kNet, UserId(follower), UserId(followed));
        m_follows.insert({UserId(follower), UserId(followed)});
    }

    void Post(int author, int64_t createdAt) {
        NewStatus s;
        s.authorId = UserId(author);
        s.text = "status " + std::to_string(m_posted.size());
        s.createdAt = createdAt;
        const auto posted = m_store->PostStatus(kNet, s);
        ASSERT_TRUE(posted);
        m_posted.push_back(*posted);
    }

    // What the home timeline of reader must be, worked out from everything posted.
    std::vector<int64_t> ExpectedHome(const std::string& reader, size_t limit) const {
        std::vector<SandboxStatus> home;
        for (const SandboxStatus& s : m_posted) {
            if (s.author.id == reader || m_follows.contains({reader, s.author.id})) {
                home.push_back(s);
            }
        }
        std::sort(home.begin(), home.end(), [](const SandboxStatus& a, const SandboxStatus& b) {
            return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.id > b.id;
        });
        std::vector<int64_t> ids;
        for (size_t i = 0; i < home.size() && i < limit; ++i) {
            ids.push_back(home[i].id);
        }
        return ids;
    }

    std::filesystem::path m_dir;
    std::unique_ptr<SqliteSandboxStore> m_store;
    std::set<std::pair<std::string, std::string>> m_follows;
    std::vector<SandboxStatus> m_posted;
};

} // namespace

// Many authors, times that tie and times that run against the posting order, follows made
// before and after the statuses they bring in (one of an author with more statuses than a
// page holds), a follow of oneself and one of a user who signs up only later.
TEST_F(SandboxStoreTest, HomeTimelineIsTheUserAndItsFollowsNewestFirst) {
    constexpr int kUsers = 12;
    constexpr int kLate = kUsers - 1;
    for (int i = 0; i < kLate; ++i) {
        AddUser(i);
    }
    for (int i = 1; i <= 5; ++i) {
        Follow(0, i);
    }
    Follow(0, 0);
    Follow(1, 0);
    Follow(2, kLate);
    Follow(5, 9);
    std::mt19937 random(7);
    for (int k = 0; k < 300; ++k) {
        Post(int(random() % kLate), 1000 + int64_t(random() % 60));
    }
    for (int k = 0; k < 250; ++k) {
        Post(7, 900 + k);
    }
    Follow(0, 6);
    Follow(3, 7);
    AddUser(kLate);
    for (int k = 0; k < 40; ++k) {
        Post(int(random() % kUsers), 1030 + int64_t(random() % 60));
    }
    Follow(4, kLate);

    for (int reader = 0; reader < kUsers; ++reader) {
        for (const int limit : {1, 7, 64, 200}) {
            SCOPED_TRACE(UserId(reader) + " limit " + std::to_string(limit));
            const auto home = m_store->HomeTimeline(kNet, UserId(reader), limit);
            std::vector<int64_t> ids;
            for (const SandboxStatus& s : home) {
                ids.push_back(s.id);
                const auto posted = std::find_if(m_posted.begin(), m_posted.end(),
                                                 [&](const auto& p) { return p.id == s.id; });
                ASSERT_NE(posted, m_posted.end());
                EXPECT_EQ(s.author.id, posted->author.id);
                EXPECT_EQ(s.author.screenName, posted->author.screenName);
                EXPECT_EQ(s.text, posted->text);
            }
            EXPECT_EQ(ids, ExpectedHome(UserId(reader), size_t(limit)));
        }
    }
}

TEST_F(SandboxStoreTest, FollowCountsHoldWhicheverComesFirst) {
    AddUser(0);
    AddUser(1);
    Follow(0, 1);
    Follow(0, 0);
    Follow(2, 0); // user 2 signs up only now
    Follow(1, 2);
    Follow(0, 1); // again: counted once
    AddUser(2);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto user = m_store->FindUserById(kNet, UserId(i));
        ASSERT_TRUE(user);
        const auto follows = std::count_if(m_follows.begin(), m_follows.end(),
                                           [&](const auto& f) { return f.first == UserId(i); });
        const auto followers = std::count_if(m_follows.begin(), m_follows.end(),
                                             [&](const auto& f) { return f.second == UserId(i); });
        EXPECT_EQ(user->followCount, follows);
        EXPECT_EQ(user->followerCount, followers);
    }
}

TEST_F(SandboxStoreTest, BatchLookupsLeaveOutWhatIsNotStored) {
    for (int i = 0; i < 70; ++i) { // more than one batch
        AddUser(i);
    }
    Post(3, 10);
    Post(4, 20);
    std::vector<std::string> names = {"name5", "nobody", "name5"};
    for (int i = 0; i < 70; ++i) {
        names.push_back("name" + std::to_string(i));
    }
    EXPECT_EQ(m_store->FindUsersByScreenNames(kNet, names).size(), 70u);
    EXPECT_TRUE(m_store->FindUsersByScreenNames("twitter", names).empty());

    const auto statuses =
        m_store->FindStatuses(kNet, {m_posted[1].id, 999, m_posted[0].id, m_posted[1].id});
    std::set<int64_t> ids;
    for (const SandboxStatus& s : statuses) {
        ids.insert(s.id);
        EXPECT_EQ(s.author.screenName, s.id == m_posted[0].id ? "name3" : "name4");
    }
    EXPECT_EQ(ids, (std::set<int64_t>{m_posted[0].id, m_posted[1].id}));
    EXPECT_EQ(statuses.size(), 2u);
}

// A token stays as it was saved, as on PostgreSQL: the same hash saved again is refused and
// the first answer holds.
TEST_F(SandboxStoreTest, ATokenSavedTwiceKeepsItsFirstAnswer) {
    m_store->SaveToken("hash", kNet, "u1", "s", 1000, 0);
    EXPECT_THROW(m_store->SaveToken("hash", kNet, "u2", "", 2000, 0), StoreError);
    const auto token = m_store->FindToken("hash", kNet, 999, TokenExtra::none);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->userId, "u1");
    EXPECT_EQ(token->secretHash, "s");
    EXPECT_FALSE(m_store->FindToken("hash", kNet, 1000, TokenExtra::none));
}

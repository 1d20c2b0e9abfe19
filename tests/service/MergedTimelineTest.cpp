#include "service/MergedTimeline.h"

#include "service/AccountHealth.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace quillet;

namespace {

const TAccountBadge Demo{atSina, "1001", "demo"};
const TAccountBadge Alice{atSina, "1002", "alice"};
const TAccountBadge Tweeter{atTwitter, "2001", "demo"};

struct Arrival {
    TAccountBadge Account;
    std::string ID;
    std::optional<std::int64_t> Time;
    int Index; // where Add put it
    bool NewRow;
    bool NewBadge;
};

// Each case: statuses as they arrive from the accounts, and the stream they leave.
struct Case {
    const char* Name;
    std::vector<Arrival> Arrivals;
    std::vector<std::string> Order; // "network/id", top first
};

std::vector<std::string> Keys(const TMergedTimeline& merged) {
    std::vector<std::string> keys;
    for (const TMergedRow& row : merged.Rows())
        keys.push_back(StatusKey(row.Network, row.StatusID));
    return keys;
}

TEST(MergedTimelineTest, PlacesStatusesNewestFirstAndMergesOnlyTheSameStatus) {
    const Case cases[] = {
        {"a later account's rows go between the earlier ones",
         {{Demo, "30", 300, 0, true, true},
          {Demo, "10", 100, 1, true, true},
          {Tweeter, "40", 400, 0, true, true},
          {Tweeter, "20", 200, 2, true, true},
          {Tweeter, "5", 50, 4, true, true}},
         {"twitter/40", "sina/30", "twitter/20", "sina/10", "twitter/5"}},
        {"two accounts of one network: one row, both badges, no badge twice",
         {{Demo, "30", 300, 0, true, true},
          {Alice, "31", 310, 0, true, true},
          {Alice, "30", 300, 1, false, true},
          {Alice, "30", 300, 1, false, false}},
         {"sina/31", "sina/30"}},
        {"the same id on two networks is two statuses",
         {{Demo, "30", 300, 0, true, true}, {Tweeter, "30", 300, 1, true, true}},
         {"sina/30", "twitter/30"}},
        {"equal times: network, then the later (longer) id first",
         {{Tweeter, "9", 100, 0, true, true},
          {Demo, "9", 100, 0, true, true},
          {Demo, "10", 100, 0, true, true}},
         {"sina/10", "sina/9", "twitter/9"}},
        {"an unreadable time goes after every readable one",
         {{Demo, "1", std::nullopt, 0, true, true},
          {Demo, "2", 5, 0, true, true},
          {Alice, "3", std::nullopt, 1, true, true}},
         {"sina/2", "sina/3", "sina/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMergedTimeline merged;
        for (const Arrival& a : c.Arrivals) {
            const TMergedTimeline::TPlacement at = merged.Add(a.Account, a.ID, a.Time);
            EXPECT_EQ(at.Index, a.Index) << a.ID;
            EXPECT_EQ(at.NewRow, a.NewRow) << a.ID;
            EXPECT_EQ(at.NewBadge, a.NewBadge) << a.ID;
        }
        EXPECT_EQ(Keys(merged), c.Order);
    }
}

TEST(MergedTimelineTest, BadgesKeepTheOrderTheAccountsBroughtTheStatus) {
    TMergedTimeline merged;
    merged.Add(Alice, "7", 70);
    merged.Add(Demo, "7", 70);
    ASSERT_EQ(merged.Rows().size(), 1u);
    const std::vector<TAccountBadge> badges = merged.Rows()[0].Badges;
    ASSERT_EQ(badges.size(), 2u);
    EXPECT_EQ(badges[0].ScreenName, "alice");
    EXPECT_EQ(badges[1].ScreenName, "demo");
    EXPECT_EQ(merged.IndexOf(atSina, "7"), 0);
    EXPECT_EQ(merged.IndexOf(atTwitter, "7"), -1);
}

TEST(MergedTimelineTest, ReadsRelayTimesAcrossZones) {
    // The same moment in two zones is the same second; anything malformed is no time.
    EXPECT_EQ(ServiceTimeSeconds("2026-12-13 20:00:00+0800"),
              ServiceTimeSeconds("2026-12-13T12:00:00+0000"));
    EXPECT_EQ(*ServiceTimeSeconds("1970-01-01 00:00:10-0000"), 10);
    EXPECT_GT(*ServiceTimeSeconds("2026-12-13 20:00:01+0800"),
              *ServiceTimeSeconds("2026-12-13 20:00:00+0800"));
    for (const char* bad :
         {"", "2026-12-13 20:00:00", "2026-02-30 20:00:00+0800", "2026-12-13 24:00:00+0800",
          "2026-12-13 20:00:00*0800", "2026-1a-13 20:00:00+0800"})
        EXPECT_FALSE(ServiceTimeSeconds(bad).has_value()) << bad;
}

TEST(AccountHealthTest, ARateLimitEndsAtItsResetAndAnExpiryWhenSignedInAgain) {
    TAccountHealth health;
    auto now = std::chrono::system_clock::now();
    health.SetClock([&] { return now; });
    health.MarkRateLimited(Demo, 60);
    health.MarkExpired(Alice);
    health.MarkRateLimited(Tweeter, 0); // no reset named: holds until it answers
    EXPECT_EQ(health.Of(Demo).Trouble, TAccountTrouble::RateLimited);
    EXPECT_EQ(health.Of(Demo).ResetAt, now + std::chrono::seconds(60));
    now += std::chrono::seconds(61);
    EXPECT_EQ(health.Of(Demo).Trouble, TAccountTrouble::None);
    EXPECT_EQ(health.Of(Tweeter).Trouble, TAccountTrouble::RateLimited);
    EXPECT_EQ(health.Of(Alice).Trouble, TAccountTrouble::Expired);
    // Only the account itself: the same name on another network is another account.
    EXPECT_EQ(health.Of({atTwitter, "1002", {}}).Trouble, TAccountTrouble::None);
    health.MarkWell(Alice);
    EXPECT_EQ(health.Of(Alice).Trouble, TAccountTrouble::None);
    health.Forget();
    EXPECT_EQ(health.Of(Tweeter).Trouble, TAccountTrouble::None);
}

} // namespace

#include "relay/WindowCounter.h"

#include <gtest/gtest.h>

using namespace quillet::relay;

TEST(WindowCounter, CountsPerKeyAndDropsTheOldWindowWhole) {
    WindowCounter counter("t", 60, 1000);
    EXPECT_EQ(counter.Add("a", 120), 1);
    EXPECT_EQ(counter.Add("a", 179), 2);
    EXPECT_EQ(counter.Add("b", 179), 1);
    EXPECT_EQ(counter.Count("a", 179), 2);
    EXPECT_EQ(counter.Count("never", 179), 0);
    EXPECT_EQ(counter.Keys(), 2u) << "looking a key up does not add it";
    EXPECT_EQ(counter.Count("a", 180), 0) << "a new minute";
    EXPECT_EQ(counter.Keys(), 0u);
}

TEST(WindowCounter, KeysBeyondTheCapShareOneCount) {
    WindowCounter counter("t", 60, 2);
    counter.Add("a", 0);
    counter.Add("b", 0);
    EXPECT_EQ(counter.Add("c", 0), 1);
    EXPECT_EQ(counter.Add("d", 0), 2) << "c and d share the overflow count";
    EXPECT_EQ(counter.Count("e", 0), 2);
    EXPECT_EQ(counter.Keys(), 2u);
    EXPECT_EQ(counter.Add("a", 0), 2) << "known keys keep their own count";
    EXPECT_EQ(counter.Add("c", 60), 1) << "room again in the next window";
}

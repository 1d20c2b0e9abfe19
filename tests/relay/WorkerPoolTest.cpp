#include "relay/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace quillet::relay;

// One worker, one waiting place: of two more callers while the worker is busy, one waits and
// the other is turned away at once instead of holding a connection thread.
TEST(WorkerPool, CallersBeyondTheQueueAreTurnedAwayAtOnce) {
    WorkerPool pool(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    const auto job = [&] {
        ++ran;
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { return pool.Run(job); });
    while (ran.load() < 1) {
        std::this_thread::yield();
    }
    auto second = std::async(std::launch::async, [&] { return pool.Run(job); });
    auto third = std::async(std::launch::async, [&] { return pool.Run(job); });
    const auto ready = [](std::future<bool>& f) {
        return f.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    };
    bool one = false;
    for (int i = 0; i < 1000 && !one; ++i) {
        one = ready(second) || ready(third);
    }
    ASSERT_TRUE(one) << "one caller is answered while the worker is still busy";
    const bool secondRefused = ready(second);
    EXPECT_FALSE(secondRefused ? second.get() : third.get());
    release.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(secondRefused ? third.get() : second.get());
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(pool.Run([] {})) << "room again";
}

TEST(WorkerPool, WhatTheJobThrowsReachesTheCaller) {
    WorkerPool pool(2, 4);
    EXPECT_THROW(pool.Run([] { throw std::runtime_error("store busy"); }), std::runtime_error);
    int value = 0;
    EXPECT_TRUE(pool.Run([&] { value = 7; }));
    EXPECT_EQ(value, 7);
}

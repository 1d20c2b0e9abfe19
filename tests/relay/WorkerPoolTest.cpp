#include "relay/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A full queue of one network's jobs, or of networks that guessed before, never keeps out a
// caller of a better priority: it takes the place of the last-come worse job, and runs first.
TEST(WorkerPool, QueueIsFairBetweenKeysAndBetterPrioritiesGetIn) {
    WorkerPool pool(1, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> busy{false};
    std::mutex mutex;
    std::vector<std::string> order;
    const auto job = [&](std::string name) {
        return [&, name] {
            const std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    auto blocker = std::async(std::launch::async, [&] {
        return pool.Run([&] {
            busy = true;
            released.wait();
        });
    });
    // Released whatever is checked below, so no future is left waiting on the worker.
    bool releasedYet = false;
    const auto releaseOnce = [&] {
        if (!std::exchange(releasedYet, true)) {
            release.set_value();
        }
    };
    struct AtExit {
        std::function<void()> call;
        ~AtExit() { call(); }
    } atExit{releaseOnce};
    while (!busy) {
        std::this_thread::yield();
    }
    // Waits until count jobs wait, however slowly the machine starts the callers' threads.
    const auto queued = [&](size_t count) {
        while (pool.Queued() != count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const auto a = job("a"), b = job("b"), a2 = job("a2"), c = job("c"), real = job("real");
    auto fa = std::async(std::launch::async, [&] { return pool.Run(a, "net-a", 2); });
    queued(1);
    auto fb = std::async(std::launch::async, [&] { return pool.Run(b, "net-b", 2); });
    queued(2);
    EXPECT_FALSE(pool.Run(a2, "net-a", 1)) << "one waiting job per key";
    EXPECT_FALSE(pool.Run(c, "net-c", 2)) << "full, and no worse job to give way";
    auto freal = std::async(std::launch::async, [&] { return pool.Run(real, "net-r", 1); });
    ASSERT_TRUE(fb.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        << "the last-come worse job gave way";
    EXPECT_FALSE(fb.get());
    EXPECT_NE(fa.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    releaseOnce();
    EXPECT_TRUE(blocker.get());
    EXPECT_TRUE(freal.get());
    EXPECT_TRUE(fa.get());
    EXPECT_EQ(order, (std::vector<std::string>{"real", "a"}));
}

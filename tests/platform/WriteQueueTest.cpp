#include "platform/WriteQueue.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

using namespace quillet;
using namespace std::chrono_literals;

namespace {

// A write held up does not hold the caller: Add returns at once, Settle waits for every write
// before it, in order, and a write that throws stops none after it.
TEST(WriteQueueTest, AddReturnsWhileAWriteIsHeldAndSettleWaitsForAllInOrder) {
    TWriteQueue queue;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> order;
    queue.Add([&] {
        released.wait();
        order.push_back(1);
    });
    queue.Add([] { throw std::runtime_error("disk full"); });
    queue.Add([&] { order.push_back(2); });
    std::future<void> settled = std::async(std::launch::async, [&] { queue.Settle(); });
    EXPECT_EQ(settled.wait_for(20ms), std::future_status::timeout);
    EXPECT_TRUE(order.empty());
    release.set_value();
    settled.get();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// What is still queued when the queue goes is written before the thread is let go.
TEST(WriteQueueTest, TheEndWritesWhatIsStillQueued) {
    std::vector<int> written;
    {
        TWriteQueue queue;
        for (int i = 0; i < 100; ++i)
            queue.Add([&written, i] { written.push_back(i); });
    }
    ASSERT_EQ(written.size(), 100u);
    EXPECT_EQ(written.back(), 99);
    TWriteQueue unused; // a queue nothing was added to starts no thread and ends at once
}

} // namespace

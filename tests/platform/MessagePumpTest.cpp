#include "platform/MessagePump.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono_literals;

// The waits need an event loop: one application object for the whole program.
class MessagePumpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "message-pump-test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
    void TearDown() override { SetMessagePump(nullptr); }

    // Work that takes Ms milliseconds on the worker.
    static std::function<void()> Sleep(int ms) {
        return [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    }
};

TEST_F(MessagePumpTest, AHandlerThatThrowsEndsTheWaitAndLeavesNoLoopBehind) {
    TQtMessagePump pump;
    SetMessagePump(&pump);
    std::atomic<bool> workerDone{false};
    QTimer::singleShot(5, [] { throw std::runtime_error("from a handler"); });
    // The handler's error leaves the wait, but only once the worker, which uses the waiting
    // frame, has finished.
    EXPECT_THROW(RunWhilePumping([&] {
                     std::this_thread::sleep_for(100ms);
                     workerDone = true;
                 }),
                 std::runtime_error);
    EXPECT_TRUE(workerDone);

    // The same straight through Run: the thrown-through loop must be gone from the pump, or
    // the next wake-up quits a loop that no longer exists.
    QTimer::singleShot(0, [] { throw std::runtime_error("again"); });
    EXPECT_THROW(pump.Run([] { return false; }), std::runtime_error);
    pump.Wake();
    QCoreApplication::processEvents();

    // Later waits still end when their worker does.
    RunWhilePumping(Sleep(20));
}

TEST_F(MessagePumpTest, NestedWaitsEndInEitherOrderOfTheirWorkers) {
    TQtMessagePump pump;
    SetMessagePump(&pump);
    struct Case {
        int outerMs, innerMs;
    };
    for (const Case c : {Case{20, 150}, Case{150, 20}}) {
        std::vector<std::string> ended;
        QTimer::singleShot(5, [&] {
            RunWhilePumping(Sleep(c.innerMs));
            ended.push_back("inner");
        });
        RunWhilePumping(Sleep(c.outerMs));
        ended.push_back("outer");
        EXPECT_EQ(ended, (std::vector<std::string>{"inner", "outer"})) << c.outerMs;
    }
}

TEST_F(MessagePumpTest, AWaitOutlivesItsPumpDestroyedByAHandler) {
    auto first = std::make_unique<TQtMessagePump>();
    SetMessagePump(first.get());
    std::unique_ptr<TQtMessagePump> second;
    bool replaced = false;
    QTimer::singleShot(5, [&] {
        // A queued wake-up is pending for the pump about to go.
        first->Wake();
        first.reset();
        EXPECT_EQ(CurrentMessagePump(), nullptr) << "a destroyed pump stays installed";
        second = std::make_unique<TQtMessagePump>();
        SetMessagePump(second.get());
        replaced = true;
    });
    RunWhilePumping(Sleep(100));
    EXPECT_TRUE(replaced);

    // Destroyed with no successor: the waits running still end.
    QTimer::singleShot(5, [&] { second.reset(); });
    RunWhilePumping(Sleep(100));
    EXPECT_EQ(CurrentMessagePump(), nullptr);
}

TEST_F(MessagePumpTest, WakeUpsFromWorkersNeverReachAReplacedPump) {
    // Workers wake whatever pump is installed while the UI thread keeps replacing it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> wakers;
    for (int i = 0; i < 2; ++i)
        wakers.emplace_back([&] {
            while (!stop)
                WakeMessagePump();
        });
    for (int i = 0; i < 2000; ++i) {
        auto pump = std::make_unique<TQtMessagePump>();
        SetMessagePump(pump.get());
        QCoreApplication::processEvents();
        pump.reset();
    }
    stop = true;
    for (std::thread& waker : wakers)
        waker.join();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace quillet

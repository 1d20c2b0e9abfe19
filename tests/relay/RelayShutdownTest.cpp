#include "tests/support/RelayTestUtil.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

using namespace quillet::test;

namespace {

// Clients that keep requests arriving, on fresh connections and on kept ones, until told to
// stop or their bounded number of requests is spent.
class Load {
public:
    explicit Load(const std::string& base) {
        for (int i = 0; i < 3; ++i) {
            m_threads.emplace_back([this, base, i] {
                HttpClient kept;
                for (int n = 0; n < 2000 && !m_stop; ++n) {
                    if (i == 0) {
                        kept.Get(base + "/healthz");
                    } else {
                        HttpGet(base + (i == 1 ? "/user/operate?method=create" : "/metrics"));
                    }
                    ++m_answered;
                }
            });
        }
    }
    ~Load() {
        m_stop = true;
        for (auto& t : m_threads) {
            t.join();
        }
    }
    int Answered() const { return m_answered; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::vector<std::thread> m_threads;
};

} // namespace

// SIGTERM, then SIGINT, lands while connections open and close: every run ends with exit 0
// and the "stopped" line, never with a crash.
TEST(RelayShutdown, EndsCleanlyEveryTimeUnderLoad) {
    constexpr int kRuns = 50;
    int clean = 0;
    for (int run = 0; run < kRuns; ++run) {
        RelayProcess relay(RelayOptions({"--demo", "--creates-per-minute", "1000000"}));
        Load load(relay.BaseUrl());
        while (load.Answered() < 20 + run % 7) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::kill(relay.Pid(), run % 2 ? SIGINT : SIGTERM);
        const int code = relay.WaitForExit(20000);
        const std::string log = relay.ReadLog();
        const bool stopped = log.find(" stopped\n") != std::string::npos;
        EXPECT_EQ(code, 0) << "run " << run << "\n" << log;
        EXPECT_TRUE(stopped) << "run " << run << "\n" << log;
        clean += code == 0 && stopped;
    }
    EXPECT_EQ(clean, kRuns);
}

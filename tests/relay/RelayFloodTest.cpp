// Floods that once stalled the relay: connections past the descriptor limit, past the cap.
#include "tests/support/LoopbackConnection.h"
#include "tests/support/RelayTestUtil.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quillet::test;

namespace {

// A connection that sends nothing, as a slow or hostile client leaves it.
class IdleConnection : public LoopbackConnection {
public:
    using LoopbackConnection::LoopbackConnection;

    // Whether the relay closed it (the read ends) within the wait.
    bool Closed(int waitMs) const {
        pollfd p{m_fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, waitMs) == 1 && ::recv(m_fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
};

// CPU seconds the process has used, user and system.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) {
        fields >> skip;
    }
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

std::vector<std::unique_ptr<IdleConnection>> OpenIdle(uint16_t port, int n) {
    std::vector<std::unique_ptr<IdleConnection>> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<IdleConnection>(port));
        EXPECT_TRUE(out.back()->Connected()) << i;
    }
    return out;
}

// A notify poll on a fresh connection; its time in milliseconds, or -1 when it failed.
double TimedPoll(const RelayProcess& relay, const SignedIn& s) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResult r = HttpGet(relay.BaseUrl() + "/intf/smart?sns=sina&access_token=" + s.token +
                                 "&category=notify");
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (r.status != 200 || IsError(r.body)) {
        ADD_FAILURE() << "poll answered " << r.status << ": " << r.body;
        return -1;
    }
    return took.count();
}

} // namespace

// Out of descriptors, a failed accept is not retried in a busy loop, and room is made for the
// clients that still come.
TEST(RelayFlood, OutOfDescriptorsTheRelayBacksOffAndStillAnswers) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks open files, and no descriptor is left for them";
#endif
    RelayProcess relay(RelayOptions({"--demo", "--max-connections", "100000"}));
    const SignedIn s = SignInAt(relay, "sina");
    const rlimit few{64, 64};
    ASSERT_EQ(::prlimit(relay.Pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    const auto idle = OpenIdle(relay.Port(), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const double before = CpuSeconds(relay.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = CpuSeconds(relay.Pid()) - before;
    EXPECT_LT(used, 0.25) << "CPU seconds in one second of a full descriptor table";

    const double ms = TimedPoll(relay, s);
    EXPECT_GE(ms, 0) << "the poll is answered";
    std::printf("notify poll with the descriptor table full: %.1f ms\n", ms);
}

TEST(RelayFlood, AtTheCapTheLongestIdleConnectionsMakeRoom) {
    RelayProcess relay(RelayOptions({"--demo", "--max-connections", "20"}));
    const SignedIn s = SignInAt(relay, "sina");
    const double quiet = TimedPoll(relay, s);
    const auto idle = OpenIdle(relay.Port(), 60);
    const double ms = TimedPoll(relay, s);
    EXPECT_GE(ms, 0) << "the poll is answered";
    std::printf("notify poll: quiet %.1f ms, with 60 idle connections at a cap of 20: %.1f ms\n",
                quiet, ms);
    EXPECT_TRUE(idle.front()->Closed(2000)) << "the oldest idle connection was closed";
    EXPECT_FALSE(idle.back()->Closed(0)) << "the newest stays";
}

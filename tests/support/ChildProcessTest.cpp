#include "tests/support/ChildProcess.h"

#include "tests/support/FixedPort.h"
#include "tests/support/RelayTestUtil.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillet::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whether Fd reaches its end (every writer gone) within Seconds.
bool Ends(int fd, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    char chunk[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::read(fd, chunk, sizeof chunk) == 0)
            return true;
    }
    return false;
}

// Whether something accepts connections on 127.0.0.1:Port within Seconds.
bool Accepts(uint16_t port, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    do {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool accepted =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (accepted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return false;
}

// Whether Pid has ended (gone, or a zombie left for its new parent to reap) within Seconds.
bool Gone(pid_t pid, int seconds) {
    const auto ended = [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat(std::istreambuf_iterator<char>(in), {});
        // "pid (name) state ...": the name may hold spaces and parentheses.
        const size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!ended() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ended();
}

// A stand-in for a test program: a process whose standard output and error are a pipe, as
// ctest gives them, that runs Start (which starts a child and returns its pid) and then waits
// to be killed.
class KilledTest : public ::testing::Test {
protected:
    // Starts the stand-in; the pid of the child it started, or -1.
    pid_t Run(const std::function<pid_t()>& start) {
        int output[2];
        int report[2];
        if (::pipe(output) != 0 || ::pipe(report) != 0)
            return -1;
        m_test = ::fork();
        if (m_test == 0) {
            ::close(output[0]);
            ::close(report[0]);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(output[1], STDERR_FILENO);
            ::close(output[1]);
            pid_t child = -1;
            try {
                child = start();
            } catch (...) {
            }
            if (::write(report[1], &child, sizeof child) != sizeof child)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(output[1]);
        ::close(report[1]);
        m_output = output[0];
        pid_t child = -1;
        pollfd p{report[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0 || ::read(report[0], &child, sizeof child) != sizeof child)
            child = -1;
        ::close(report[0]);
        m_child = child;
        return child;
    }

    void KillTheTest() {
        ::kill(m_test, SIGKILL);
        ::waitpid(m_test, nullptr, 0);
        m_test = -1;
    }

    void TearDown() override {
        if (m_test > 0)
            KillTheTest();
        // A child that survived (the fault shown) is not left running.
        if (m_child > 0)
            ::kill(m_child, SIGKILL);
        m_child = -1;
        if (m_output >= 0)
            ::close(m_output);
        m_output = -1;
    }

    pid_t m_test = -1;
    pid_t m_child = -1;
    int m_output = -1;
};

// The servers the bluesky network starts, each started as the network starts them and
// serving: killed with the test, none is left holding its output.
TEST_F(KilledTest, NoStartedServerOutlivesAKilledTest) {
    const uint16_t redisPort = FreePortOutsideEphemeralRange();
    const uint16_t nodePort = FreePortOutsideEphemeralRange();
    const struct {
        std::vector<std::string> argv;
        uint16_t port;
    } servers[] = {
        {{"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "",
          "--appendonly", "no"},
         redisPort},
        {{"node", "-e",
          "require('net').createServer().listen(" + std::to_string(nodePort) + ", '127.0.0.1')"},
         nodePort},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.argv[0]);
        const pid_t child = Run([&] { return StartChild({.argv = server.argv}); });
        ASSERT_GT(child, 0);
        ASSERT_TRUE(Accepts(server.port, 60)) << server.argv[0] << " did not start";
        KillTheTest();
        EXPECT_TRUE(Ends(m_output, 60)) << "something still holds the test's output";
        EXPECT_TRUE(Gone(child, 60)) << server.argv[0] << " outlived the test";
        TearDown();
    }
}

TEST_F(KilledTest, NoRelayOutlivesAKilledTest) {
    const pid_t relay = Run([] {
        // Left to the killed process: its destructor never runs.
        auto* process = new RelayProcess(RelayOptions());
        return process->Pid();
    });
    ASSERT_GT(relay, 0);
    ASSERT_EQ(::kill(relay, 0), 0);
    KillTheTest();
    EXPECT_TRUE(Ends(m_output, 60));
    EXPECT_TRUE(Gone(relay, 60)) << "the relay outlived the test";
}

TEST(ChildProcess, StopEndsTheChildAndWhatItStarted) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // A shell that starts a grandchild and reports its pid; SIGTERM is ignored by both.
    const pid_t shell = StartChild(
        {.argv = {"sh", "-c", "trap '' TERM; sleep 600 & echo $!; wait"}, .out = report[1]});
    ::close(report[1]);
    char line[32] = {};
    ASSERT_GT(::read(report[0], line, sizeof line - 1), 0);
    ::close(report[0]);
    const pid_t grandchild = std::stoi(line);
    ASSERT_EQ(::kill(grandchild, 0), 0);

    const int status = StopChild(shell, SIGTERM, 200);
    EXPECT_EQ(status, -1) << "the shell ignored SIGTERM and had to be killed";
    const bool gone = Gone(grandchild, 20);
    EXPECT_TRUE(gone) << "what the child started outlived it";
    // Not left holding this test's output.
    if (!gone)
        ::kill(grandchild, SIGKILL);
}

} // namespace
} // namespace quillet::test

/*
 * Starts and drives a local Bluesky test network for tests. It runs a redis-server of its own on a
 * free loopback port, makes a new database on the shared PostgreSQL cluster, and runs a node
 * script in a child process whose stdin and stdout are pipes. The constructor waits for the
 * script's first JSON line with "ready" true and keeps it in m_ready. Command then writes one JSON
 * line for each request and reads one line back through ReadLine, which buffers whatever arrives
 * past a newline. Stop runs both when construction fails and in the destructor, and resets each
 * handle it closes, so running it twice does no harm.
 */
#include "tests/support/BlueskyNetwork.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/PgCluster.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillet::test {

namespace {

// Limit for the script's first ready line; each later command gets kCommandTimeoutMs.
constexpr int kStartTimeoutMs = 180000; // the first start compiles nothing but loads a lot
constexpr int kCommandTimeoutMs = 60000;

uint16_t FreePort() {
    // Binding to port 0, left zero by the value-initialized address, lets the kernel pick a free
    // port, which getsockname then reads back.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A single connect attempt: true only if something listens on the port at that moment.
bool Accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

BlueskyNetwork::BlueskyNetwork() {
    try {
        StartRedis();
        // Before the pipes: a PostgreSQL server started now must not hold them, or the
        // network's end would never be seen.
        const std::string database = SharedPgCluster().Url(SharedPgCluster().CreateDatabase());
        int toNode[2];
        int fromNode[2];
        // O_CLOEXEC keeps these ends out of other programs started later. StartChild puts the
        // script's ends on its stdin and stdout itself.
        if (::pipe2(toNode, O_CLOEXEC) != 0 || ::pipe2(fromNode, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // Letters only: the app view builds its own schema names from this one.
        std::string schema = "quillet";
        // Eight random lowercase letters follow "quillet", for example "quilletkqzabmrt", so each
        // network gets a schema name of its own.
        std::mt19937 random(std::random_device{}());
        for (int i = 0; i < 8; ++i) {
            schema += static_cast<char>('a' + random() % 26);
        }
        const std::string dir = std::string(QUILLET_SOURCE_DIR) + "/tests/bluesky-network";
        m_node = StartChild({.argv = {"node", "network.js", schema},
                             .env = {"DB_POSTGRES_URL=" + database,
                                     "REDIS_HOST=127.0.0.1:" + m_redisPort, "NODE_NO_WARNINGS=1"},
                             .in = toNode[0],
                             .out = fromNode[1],
                             .dir = dir});
        ::close(toNode[0]);
        ::close(fromNode[1]);
        m_toNode = toNode[1];
        m_fromNode = fromNode[0];
        const std::string line = ReadLine(kStartTimeoutMs);
        // Parsing without exceptions gives a discarded value for bad JSON, which the is_object
        // check below then rejects.
        m_ready = nlohmann::json::parse(line, nullptr, false);
        if (!m_ready.is_object() || !m_ready.value("ready", false)) {
            throw std::runtime_error(
                "the bluesky test network did not start (run scripts/install-deps for its "
                "node modules): " +
                line);
        }
    } catch (...) {
        // Stops whatever had started before the failure, then passes the original exception on.
        Stop();
        throw;
    }
}

BlueskyNetwork::~BlueskyNetwork() {
    Stop();
}

void BlueskyNetwork::Stop() {
    if (m_toNode >= 0) {
        ::close(m_toNode); // the script stops the network when its input ends
        m_toNode = -1;
    }
    // Signal 0 sends nothing: the script gets up to 20 seconds to stop the network itself after
    // its input closes, then its group is killed.
    StopChild(m_node, 0, 20000);
    m_node = -1;
    if (m_fromNode >= 0) {
        ::close(m_fromNode);
        m_fromNode = -1;
    }
    // Redis gets SIGTERM and five seconds before it is killed.
    StopChild(m_redis, SIGTERM, 5000);
    m_redis = -1;
}

void BlueskyNetwork::StartRedis() {
    const uint16_t port = FreePort();
    m_redisPort = std::to_string(port);
    // Redis output goes to /dev/null; the parent's copy is closed once the child has been started.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    m_redis =
        StartChild({.argv = {"redis-server", "--port", m_redisPort, "--bind", "127.0.0.1", "--save",
                             "", "--appendonly", "no", "--dir", "/tmp", "--loglevel", "warning"},
                    .out = quiet});
    ::close(quiet);
    // Tries up to 200 times, 25 ms apart, about five seconds in all. If redis exits meanwhile,
    // waitpid has already reaped it, so m_redis is reset and Stop will not wait on it.
    for (int i = 0; i < 200 && !Accepts(port); ++i) {
        if (::waitpid(m_redis, nullptr, WNOHANG) == m_redis) {
            m_redis = -1;
            throw std::runtime_error("redis-server did not start (scripts/install-deps "
                                     "installs it)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last attempt after the loop, since its final wait was never followed by a check.
    if (!Accepts(port)) {
        throw std::runtime_error("redis-server does not answer on 127.0.0.1:" + m_redisPort);
    }
}

// Returns the next line without its newline and leaves any later bytes in m_buffered for the next
// call. A single deadline covers all the reads one call makes.
std::string BlueskyNetwork::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = m_buffered.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffered.substr(0, nl);
            m_buffered.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            throw std::runtime_error("the bluesky test network did not answer in time");
        }
        pollfd p{m_fromNode, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        // A poll cut short by a signal is simply retried; the time left is worked out again.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char chunk[65536];
        // When poll times out it reads nothing, and the next pass throws because no time is left.
        // When it reports data but read gives 0 or less, the script has ended, and the partial
        // output is shown.
        const ssize_t n = ready > 0 ? ::read(m_fromNode, chunk, sizeof chunk) : 0;
        if (ready > 0 && n <= 0) {
            throw std::runtime_error("the bluesky test network ended: " + m_buffered);
        }
        m_buffered.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
}

nlohmann::json BlueskyNetwork::Command(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    // A single write: a short write throws rather than sending the rest.
    if (::write(m_toNode, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("cannot write to the bluesky test network");
    }
    nlohmann::json answer = nlohmann::json::parse(ReadLine(kCommandTimeoutMs), nullptr, false);
    // An answer that is not a JSON object, or that has an "error" key, makes the command fail with
    // both the command and the answer in the message.
    if (!answer.is_object() || answer.contains("error")) {
        throw std::runtime_error("bluesky test network: " + command.dump() +
                                 " failed: " + answer.dump());
    }
    return answer;
}

std::string BlueskyNetwork::Did(const std::string& user) const {
    // Reads the did from the users object of the ready line; no command is sent.
    return m_ready["users"][user]["did"].get<std::string>();
}

int BlueskyNetwork::Calls(const std::string& method) {
    // Asks the script for all its counts at once and returns the one for this method, or 0 when
    // the proxy has none for it.
    const nlohmann::json counts = Command({{"op", "counts"}})["counts"];
    return counts.contains(method) ? counts[method].get<int>() : 0;
}

} // namespace quillet::test

#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>

namespace quillet::test {

// The AT Protocol's reference servers (tests/bluesky-network, installed by scripts/install-deps)
// on 127.0.0.1: a redis-server of its own, a schema on the test program's PostgreSQL cluster,
// and the node script that starts the network, seeds alice, bob and carol (alice follows bob
// and carol, bob follows alice, bob and carol post, carol replies to bob) and waits for the app
// view to index them. Everything it started is stopped on destruction. Throws
// std::runtime_error with the reason when the network does not come up.
class BlueskyNetwork {
public:
    BlueskyNetwork();
    ~BlueskyNetwork();
    BlueskyNetwork(const BlueskyNetwork&) = delete;
    BlueskyNetwork& operator=(const BlueskyNetwork&) = delete;

    // The script's first line: "pds", "appView", "proxy" (the counting proxy in front of the
    // data server), "users" (name → did, handle, password), "startMs", "seedMs".
    const nlohmann::json& Ready() const { return m_ready; }
    std::string Did(const std::string& user) const;
    // Runs one of the script's commands and returns its answer; throws when it failed.
    nlohmann::json Command(const nlohmann::json& command);
    // How many calls of an XRPC method the proxy passed on (or answered itself).
    int Calls(const std::string& method);

private:
    void StartRedis();
    void Stop();

    pid_t m_redis = -1;
    std::string m_redisPort;
    pid_t m_node = -1;
    int m_toNode = -1;
    int m_fromNode = -1;
    std::string m_buffered;
    nlohmann::json m_ready;

    std::string ReadLine(int timeoutMs);
};

} // namespace quillet::test

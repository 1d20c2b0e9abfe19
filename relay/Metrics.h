#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quillet::relay {

// Counters for /metrics in the Prometheus text format. Requests are counted by endpoint, a fixed
// path name (unknown paths count as "other"), so no request can add a label value.
class Metrics {
public:
    static constexpr std::array<std::string_view, 15> kEndpoints = {"/intf/smart",
                                                                    "/pictures/",
                                                                    "/user/operate",
                                                                    "/user/query",
                                                                    "/account/query",
                                                                    "/user/modifyaccount",
                                                                    "/user/login",
                                                                    "/oauth/authorize",
                                                                    "/intf/twitter/callback",
                                                                    "/intf/sina/oauth",
                                                                    "/intf/twitter/oauth",
                                                                    "/intf/facebook/oauth",
                                                                    "/healthz",
                                                                    "/metrics",
                                                                    "other"};
    // Upper bounds of the latency buckets, in seconds.
    static constexpr std::array<double, 11> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,  0.5,   1,    2.5,   10};

    // The endpoint name a request path is counted under.
    static std::string_view Endpoint(std::string_view path);

    void Request(std::string_view path, unsigned status, double seconds);
    void StoreError();
    // budgetSyncs: how often the budgets were shared with the other instances.
    std::string Text(size_t openConnections, uint64_t budgetSyncs) const;

private:
    struct Latency {
        std::array<uint64_t, kBuckets.size()> buckets{}; // not cumulative; summed when written
        uint64_t count = 0;
        double sum = 0;
    };

    mutable std::mutex m_mutex;
    std::map<std::pair<size_t, unsigned>, uint64_t> m_requests; // (endpoint, status)
    std::array<Latency, kEndpoints.size()> m_latency{};
    uint64_t m_storeErrors = 0;
};

} // namespace quillet::relay

#include "relay/Metrics.h"

#include <algorithm>
#include <charconv>

namespace quillet::relay {

namespace {

size_t EndpointIndex(std::string_view path) {
    if (path.starts_with("/pictures/")) {
        return 1;
    }
    const auto* at = std::find(Metrics::kEndpoints.begin(), Metrics::kEndpoints.end() - 1, path);
    return static_cast<size_t>(at - Metrics::kEndpoints.begin());
}

void AppendNumber(std::string& out, auto value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

void AppendHelp(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

} // namespace

std::string_view Metrics::Endpoint(std::string_view path) {
    return kEndpoints[EndpointIndex(path)];
}

void Metrics::Request(std::string_view path, unsigned status, double seconds) {
    const size_t endpoint = EndpointIndex(path);
    const auto bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds);
    const std::lock_guard lock(m_mutex);
    ++m_requests[{endpoint, status}];
    Latency& l = m_latency[endpoint];
    if (bucket != kBuckets.end()) {
        ++l.buckets[static_cast<size_t>(bucket - kBuckets.begin())];
    }
    ++l.count;
    l.sum += seconds;
}

void Metrics::StoreError() {
    const std::lock_guard lock(m_mutex);
    ++m_storeErrors;
}

std::string Metrics::Text(size_t openConnections, uint64_t budgetSyncs) const {
    const std::lock_guard lock(m_mutex);
    std::string out;
    AppendHelp(out, "quillet_relay_requests_total", "counter",
               "Requests answered, by endpoint and status.");
    for (const auto& [key, count] : m_requests) {
        out.append("quillet_relay_requests_total{endpoint=\"").append(kEndpoints[key.first]);
        out.append("\",status=\"");
        AppendNumber(out, key.second);
        out.append("\"} ");
        AppendNumber(out, count);
        out += '\n';
    }
    AppendHelp(out, "quillet_relay_request_duration_seconds", "histogram",
               "Time from a parsed request to its reply, by endpoint.");
    for (size_t e = 0; e < kEndpoints.size(); ++e) {
        const Latency& l = m_latency[e];
        if (l.count == 0) {
            continue;
        }
        const std::string label = "endpoint=\"" + std::string(kEndpoints[e]) + "\"";
        uint64_t below = 0;
        for (size_t b = 0; b < kBuckets.size(); ++b) {
            below += l.buckets[b];
            out.append("quillet_relay_request_duration_seconds_bucket{").append(label);
            out.append(",le=\"");
            AppendNumber(out, kBuckets[b]);
            out.append("\"} ");
            AppendNumber(out, below);
            out += '\n';
        }
        out.append("quillet_relay_request_duration_seconds_bucket{").append(label);
        out.append(",le=\"+Inf\"} ");
        AppendNumber(out, l.count);
        out.append("\nquillet_relay_request_duration_seconds_sum{").append(label).append("} ");
        AppendNumber(out, l.sum);
        out.append("\nquillet_relay_request_duration_seconds_count{").append(label).append("} ");
        AppendNumber(out, l.count);
        out += '\n';
    }
    AppendHelp(out, "quillet_relay_store_errors_total", "counter",
               "Store calls that failed, busy or otherwise.");
    out.append("quillet_relay_store_errors_total ");
    AppendNumber(out, m_storeErrors);
    out += '\n';
    AppendHelp(out, "quillet_relay_open_connections", "gauge", "Client connections open now.");
    out.append("quillet_relay_open_connections ");
    AppendNumber(out, openConnections);
    out += '\n';
    AppendHelp(out, "quillet_relay_budget_syncs_total", "counter",
               "Times the request and guessing budgets were shared through the store.");
    out.append("quillet_relay_budget_syncs_total ");
    AppendNumber(out, budgetSyncs);
    out += '\n';
    return out;
}

} // namespace quillet::relay

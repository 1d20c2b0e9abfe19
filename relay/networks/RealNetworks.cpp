#include "relay/networks/RealNetworks.h"

#include "relay/networks/WeiboAdapter.h"

namespace quillet::relay {

RealNetworks::RealNetworks(const NetworksConfig& config, const std::string& databasePath,
                           const TokenCipher& cipher, int busyTimeoutMs, UpstreamOptions upstream) {
    for (const auto& [name, network] : config.networks) {
        if (!network.real) {
            continue;
        }
        if (!m_http) {
            m_http = std::make_unique<UpstreamHttp>(upstream);
            m_grants = std::make_unique<GrantStore>(databasePath, cipher, busyTimeoutMs);
        }
        if (name == "sina") {
            m_adapters.emplace(name, std::make_unique<WeiboAdapter>(network, *m_grants, *m_http));
        }
    }
}

NetworkAdapter* RealNetworks::Adapter(std::string_view network) {
    const auto it = m_adapters.find(network);
    return it == m_adapters.end() ? nullptr : it->second.get();
}

} // namespace quillet::relay

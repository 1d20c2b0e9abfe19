#include "relay/networks/RealNetworks.h"

#include "relay/networks/BlueskyAdapter.h"
#include "relay/networks/FacebookAdapter.h"
#include "relay/networks/WeiboAdapter.h"
#include "relay/networks/XAdapter.h"

namespace quillet::relay {

RealNetworks::RealNetworks(const NetworksConfig& config, const TokenCipher& cipher,
                           const GrantsFactory& grants, UpstreamOptions upstream) {
    for (const auto& [name, network] : config.networks) {
        if (!network.real) {
            continue;
        }
        if (!m_http) {
            m_http = std::make_unique<UpstreamHttp>(upstream);
            m_grants = grants();
        }
        if (name == "sina") {
            m_adapters.emplace(name, std::make_unique<WeiboAdapter>(network, *m_grants, *m_http));
        } else if (name == "twitter") {
            const auto verifier = [&cipher](const std::string& state) {
                std::string text = "pkce verifier";
                text += '\0';
                text += state;
                return cipher.LookupHash(text);
            };
            m_adapters.emplace(name,
                               std::make_unique<XAdapter>(network, *m_grants, *m_http, verifier));
        } else if (name == "bluesky") {
            // Short, numeric and the same on every relay sharing the key: 52 bits of a keyed
            // hash of the post's URI.
            const auto postId = [&cipher](const std::string& uri) {
                return std::to_string(std::stoull(
                    cipher.LookupHash(std::string("bluesky post") + '\0' + uri).substr(0, 13),
                    nullptr, 16));
            };
            m_adapters.emplace(
                name, std::make_unique<BlueskyAdapter>(network, *m_grants, *m_http, postId));
        } else {
            m_adapters.emplace(name,
                               std::make_unique<FacebookAdapter>(network, *m_grants, *m_http));
        }
    }
}

NetworkAdapter* RealNetworks::Adapter(std::string_view network) {
    const auto it = m_adapters.find(network);
    return it == m_adapters.end() ? nullptr : it->second.get();
}

} // namespace quillet::relay

/*
 * Builds the real network adapters from the networks config. A network gets one when it is marked
 * real and kRealAdapters has a factory for its name. The upstream HTTP pool and the grant store
 * are made once, for the first such network, and every adapter is given the same two. Adapter
 * looks names up in the resulting map, and PurgeUnlinkedGrants goes to the grant store when one
 * exists.
 */
#include "relay/networks/RealNetworks.h"

#include "relay/networks/BlueskyAdapter.h"
#include "relay/networks/FacebookAdapter.h"
#include "relay/networks/WeiboAdapter.h"
#include "relay/networks/XAdapter.h"

namespace quillet::relay {

namespace {

// What a real adapter is made from.
struct Parts {
    // References only, valid during the factory call; the store and pool behind them are owned by
    // RealNetworks.
    const NetworkConfig& config;
    GrantStore& grants;
    UpstreamHttp& http;
    const TokenCipher& cipher;
};
using Factory = std::unique_ptr<NetworkAdapter> (*)(const Parts&);

// One row per network that has a real adapter.
const std::map<std::string_view, Factory> kRealAdapters = {
    {"sina",
     [](const Parts& p) -> std::unique_ptr<NetworkAdapter> {
         return std::make_unique<WeiboAdapter>(p.config, p.grants, p.http);
     }},
    {"twitter",
     [](const Parts& p) -> std::unique_ptr<NetworkAdapter> {
         // cipher is captured by reference, so the TokenCipher given to RealNetworks must outlive
         // the adapters. The label and the '\0' separator keep this input apart from the Bluesky
         // one, and the same state always gives the same verifier.
         const TokenCipher& cipher = p.cipher;
         const auto verifier = [&cipher](const std::string& state) {
             std::string text = "pkce verifier";
             text += '\0';
             text += state;
             return cipher.LookupHash(text);
         };
         return std::make_unique<XAdapter>(p.config, p.grants, p.http, verifier);
     }},
    {"facebook",
     [](const Parts& p) -> std::unique_ptr<NetworkAdapter> {
         return std::make_unique<FacebookAdapter>(p.config, p.grants, p.http);
     }},
    {"bluesky",
     [](const Parts& p) -> std::unique_ptr<NetworkAdapter> {
         const TokenCipher& cipher = p.cipher;
         // Short, numeric and the same on every relay sharing the key: 52 bits of a keyed hash
         // of the post's URI.
         const auto postId = [&cipher](const std::string& uri) {
             // The 13 characters are parsed as hexadecimal. The largest, 16^13 - 1, has 16 decimal
             // digits, so no id is longer than that.
             return std::to_string(std::stoull(
                 cipher.LookupHash(std::string("bluesky post") + '\0' + uri).substr(0, 13), nullptr,
                 16));
         };
         return std::make_unique<BlueskyAdapter>(p.config, p.grants, p.http, postId);
     }},
};

} // namespace

RealNetworks::RealNetworks(const NetworksConfig& config, const TokenCipher& cipher,
                           const GrantsFactory& grants, UpstreamOptions upstream) {
    for (const auto& [name, network] : config.networks) {
        const auto factory = kRealAdapters.find(name);
        if (!network.real || factory == kRealAdapters.end()) {
            continue;
        }
        // Made only for the first real network, so a relay with none builds neither the pool nor
        // the store, and PurgeUnlinkedGrants returns 0.
        if (!m_http) {
            m_http = std::make_unique<UpstreamHttp>(upstream);
            m_grants = grants();
        }
        // Members are destroyed in reverse order, so the adapters go before the grant store and
        // pool they were handed.
        m_adapters.emplace(name, factory->second({network, *m_grants, *m_http, cipher}));
    }
}

int RealNetworks::PurgeUnlinkedGrants(int64_t issuedBefore) {
    return m_grants ? m_grants->PurgeUnlinked(issuedBefore) : 0;
}

NetworkAdapter* RealNetworks::Adapter(std::string_view network) {
    const auto it = m_adapters.find(network);
    return it == m_adapters.end() ? nullptr : it->second.get();
}

} // namespace quillet::relay

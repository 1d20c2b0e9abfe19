#pragma once

#include "relay/networks/NetworkAdapter.h"
#include "relay/store/TokenCipher.h"
#include "relay/upstream/GrantStore.h"
#include "relay/upstream/NetworksConfig.h"
#include "relay/upstream/UpstreamHttp.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quillet::relay {

// The adapters the networks file sets to "real", with what they share: the upstream pool and
// the grant store. Networks left out are the sandbox's.
class RealNetworks {
public:
    // Grants makes the grant store, on the relay's store engine, once a network is real.
    using GrantsFactory = std::function<std::unique_ptr<GrantStore>()>;
    RealNetworks(const NetworksConfig& config, const TokenCipher& cipher,
                 const GrantsFactory& grants, UpstreamOptions upstream = {});

    // The real adapter for a network name, or nullptr when the sandbox serves it.
    NetworkAdapter* Adapter(std::string_view network);
    bool Empty() const { return m_adapters.empty(); }
    // Removes the grants of accounts no relay user links, issued before that time (see
    // GrantStore::PurgeUnlinked); 0 when no network is real.
    int PurgeUnlinkedGrants(int64_t issuedBefore);

private:
    std::unique_ptr<UpstreamHttp> m_http;
    std::unique_ptr<GrantStore> m_grants;
    std::map<std::string, std::unique_ptr<NetworkAdapter>, std::less<>> m_adapters;
};

} // namespace quillet::relay

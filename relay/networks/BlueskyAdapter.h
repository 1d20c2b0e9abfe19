#pragma once

#include "relay/Clock.h"
#include "relay/networks/AccountBudget.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/upstream/GrantStore.h"
#include "relay/upstream/NetworksConfig.h"
#include "relay/upstream/UpstreamHttp.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace quillet::relay {

// Bluesky over XRPC: an account signs in on the relay's own page with its handle and an app
// password, which goes to createSession once and is never kept; the session's tokens stay
// sealed in the grant store and are refreshed before they end. Posts are known to clients by
// short ids; their at:// URI and CID stay in the relay.
class BlueskyAdapter : public NetworkAdapter {
public:
    // The short id of a post's at:// URI: the same for every relay sharing a key.
    using PostId = std::function<std::string(const std::string& uri)>;

    BlueskyAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http, PostId postId,
                   Clock clock = SystemSeconds);

    const std::string& Name() const override { return m_name; }
    // Throws std::runtime_error with a plain sentence when the network could not be asked.
    std::optional<SignInResult> SignIn(const std::string& handle,
                                       const std::string& appPassword) override;
    bool TokenValid(const std::string& accountName, const Credentials& credentials) override;
    bool Call(const std::string& category, const Params& params, const Credentials& credentials,
              ReplyWriter& out, const Admit& admit = {}, const std::string& clientIp = {}) override;

private:
    struct Request;
    struct PostRef {
        std::string uri, cid;
    };

    // The grant behind the client's token, refreshed when its access token ends within a minute,
    // or always when stale names the access token the network has just refused. Nothing when
    // the network no longer takes the session (the account is then marked expired).
    std::optional<Grant> Current(const std::string& relayToken, const std::string& stale = {});
    bool Refresh(const std::string& relayToken, Grant& grant);

    void Dispatch(const std::string& category, Request& request);
    void User(Request& request);
    void Timeline(Request& request, bool home);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    void Comment(Request& request);
    void Notify(Request& request);

    std::string Get(Request& request, const std::string& method, const std::string& query,
                    bool cached = true);
    std::string Post(Request& request, const std::string& method, const std::string& json);
    std::string Checked(Request& request, const UpstreamResponse& response);
    // Holds the account back until the 429's reset and refuses the call with code 3.
    [[noreturn]] void Hold(const std::string& account, const UpstreamResponse& response);

    // The short id clients see for a post, keeping its URI and CID.
    std::string Remember(const std::string& uri, const std::string& cid);
    PostRef Recall(const std::string& id);

    std::string m_name = "bluesky";
    NetworkConfig m_config;
    GrantStore& m_grants;
    UpstreamHttp& m_http;
    PostId m_postId;
    Clock m_clock;
    AccountBudget m_budget;
    std::mutex m_refreshing;
    std::mutex m_knownMutex;
    std::unordered_set<std::string> m_known; // "id cid" already kept
};

} // namespace quillet::relay

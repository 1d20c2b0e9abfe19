#pragma once

#include "relay/Clock.h"
#include "relay/networks/RealAdapter.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quillet::relay {

// Bluesky over XRPC: an account signs in on the relay's own page with its handle and an app
// password, which goes to createSession once and is never kept; the session's tokens stay
// sealed in the grant store and are refreshed before they end. Posts are known to clients by
// short ids; their at:// URI and CID stay in the relay.
class BlueskyAdapter : public RealAdapter {
public:
    // The short id of a post's at:// URI: the same for every relay sharing a key.
    using PostId = std::function<std::string(const std::string& uri)>;

    BlueskyAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http, PostId postId,
                   Clock clock = SystemSeconds);

    // Throws std::runtime_error with a plain sentence when the network could not be asked.
    std::optional<SignInResult> SignIn(const std::string& handle,
                                       const std::string& appPassword) override;
    bool SignsInOnOwnPages() const override { return false; }

private:
    struct PostRef {
        std::string uri, cid;
    };

    std::optional<Grant> CurrentGrant(const Credentials& credentials) override;
    std::string Checked(Request& request, const UpstreamResponse& response) override;
    TokenCheck Verify(const Grant& grant) override;

    // The grant behind the relay's token, refreshed when its access token ends within a minute,
    // or always when stale names the access token the network has just refused. Nothing when
    // the network no longer takes the session (the account is then marked expired).
    std::optional<Grant> Current(const std::string& relayToken, const std::string& stale = {});
    bool Refresh(const std::string& relayToken, Grant& grant);
    // A row's handler that, when the network refuses the access token, refreshes it and runs
    // once more: every handler reads before it writes, so nothing is posted twice.
    Handler Renewing(void (BlueskyAdapter::*function)(Request&));

    void User(Request& request);
    void HomeTimeline(Request& request);
    void UserTimeline(Request& request);
    void Timeline(Request& request, bool home);
    void Friends(Request& request);
    void Followers(Request& request);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    void Comment(Request& request);
    void Notify(Request& request);
    // Tells the network what the client got at the last polls, so its own count starts again
    // from there.
    void TellSeen(Request& request, const std::string& account);

    std::string Xrpc(const std::string& method, const std::string& query = {}) const;
    std::string PostJson(Request& request, const std::string& method, const std::string& json);

    // The short id clients see for a post, keeping its URI and CID for the account.
    std::string Remember(const std::string& account, const std::string& uri,
                         const std::string& cid);
    PostRef Recall(const std::string& account, const std::string& id);

    PostId m_postId;
    std::mutex m_refreshing;
    std::mutex m_knownMutex;
    std::unordered_set<std::string> m_known; // account '\0' "id cid" already kept
    std::mutex m_seenMutex;
    // Per account: the newest notification a written reply carried, not yet told as seen.
    std::unordered_map<std::string, std::string> m_seenToTell;
};

} // namespace quillet::relay

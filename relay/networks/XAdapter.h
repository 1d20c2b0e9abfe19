#pragma once

#include "relay/Clock.h"
#include "relay/networks/AccountBudget.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/upstream/GrantStore.h"
#include "relay/upstream/NetworksConfig.h"
#include "relay/upstream/OAuth.h"
#include "relay/upstream/UpstreamHttp.h"

#include <functional>
#include <mutex>
#include <string>

namespace quillet::relay {

// X (Twitter) over its API v2: sign-in by OAuth 2.0 with PKCE, tokens refreshed when they end,
// the function table over the v2 endpoints with their expansions joined. Clients hold a token
// and secret the relay issued; X's tokens stay in the grant store.
class XAdapter : public NetworkAdapter {
public:
    // The PKCE verifier of a sign-in, derived from its state with a key of the relay's, so that
    // nothing needs keeping between the redirect and the callback.
    using Verifier = std::function<std::string(const std::string& state)>;

    XAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http, Verifier verifier,
             Clock clock = SystemSeconds);

    const std::string& Name() const override { return m_name; }
    std::optional<SignInResult> SignIn(const std::string& screenName,
                                       const std::string& password) override;
    bool SignsInOnOwnPages() const override { return true; }
    std::optional<std::string> BeginSignIn(const std::string& state) override;
    std::optional<SignInResult> FinishSignIn(const Params& callback,
                                             const std::string& state) override;
    bool TokenValid(const std::string& accountName, const Credentials& credentials) override;
    bool Call(const std::string& category, const Params& params, const Credentials& credentials,
              ReplyWriter& out, const Admit& admit = {}, const std::string& clientIp = {}) override;

private:
    struct Request;

    // The grant behind the client's credentials, refreshed when X's token has ended; nothing
    // when there is none or X no longer takes it.
    std::optional<Grant> Current(const Credentials& credentials);
    // Posts to X's token endpoint; the parsed answer, or nothing when X refused.
    std::optional<std::string> TokenRequest(const OAuthParams& form);

    void Dispatch(const std::string& category, Request& request);
    void User(Request& request);
    void Timeline(Request& request, bool home);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    void Notify(Request& request);

    std::string Get(Request& request, const std::string& url);
    std::string Post(Request& request, const std::string& url, const std::string& json);
    std::string Checked(Request& request, const UpstreamResponse& response);

    std::string m_name = "twitter";
    NetworkConfig m_config;
    GrantStore& m_grants;
    UpstreamHttp& m_http;
    Verifier m_verifier;
    Clock m_clock;
    AccountBudget m_budget;
    std::mutex m_refreshing;
};

} // namespace quillet::relay

#pragma once

#include "relay/networks/RealAdapter.h"
#include "relay/upstream/OAuth.h"

#include <functional>
#include <mutex>
#include <string>

namespace quillet::relay {

// X (Twitter) over its API v2: sign-in by OAuth 2.0 with PKCE, tokens refreshed when they end,
// the function table over the v2 endpoints with their expansions joined. Clients hold a token
// and secret the relay issued; X's tokens stay in the grant store.
class XAdapter : public RealAdapter {
public:
    // The PKCE verifier of a sign-in, derived from its state with a key of the relay's, so that
    // nothing needs keeping between the redirect and the callback.
    using Verifier = std::function<std::string(const std::string& state)>;

    XAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http, Verifier verifier,
             Clock clock = SystemSeconds);

    std::optional<std::string> BeginSignIn(const std::string& state) override;
    std::optional<SignInResult> FinishSignIn(const Params& callback,
                                             const std::string& state) override;

private:
    // The grant behind the client's credentials, refreshed when X's token has ended; nothing
    // when there is none or X no longer takes it.
    std::optional<Grant> CurrentGrant(const Credentials& credentials) override;
    // Posts to X's token endpoint; the parsed answer, or nothing when X refused.
    std::optional<std::string> TokenRequest(const OAuthParams& form);

    void User(Request& request);
    void Timeline(Request& request, bool home);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    void Notify(Request& request);

    std::string Checked(Request& request, const UpstreamResponse& response) override;
    TokenCheck Verify(const Grant& grant) override;

    Verifier m_verifier;
    std::mutex m_refreshing;
};

} // namespace quillet::relay

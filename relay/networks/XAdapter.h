#pragma once

#include "relay/networks/RealAdapter.h"
#include "relay/upstream/OAuth.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quillet::relay {

// X (Twitter) over its API v2: sign-in by OAuth 2.0 with PKCE, tokens refreshed when they end,
// or by OAuth 1.0a ("auth = oauth1": tokens that never end, every call signed); the function
// table over the v2 endpoints with their expansions joined. Clients hold a token and secret the
// relay issued; X's tokens stay in the grant store.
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
    std::optional<std::string> CallbackState(const Params& callback) override;
    // Up to four pictures, or one GIF alone, with a new post or a reply.
    bool TakesPictures() const override { return true; }
    std::optional<SignInResult> FinishSignInWithPin(const std::string& pin) override;

private:
    // The grant behind the client's credentials, refreshed when X's token has ended; nothing
    // when there is none or X no longer takes it.
    std::optional<Grant> CurrentGrant(const Credentials& credentials) override;
    // Posts to X's token endpoint; the parsed answer, or nothing when X refused.
    std::optional<std::string> TokenRequest(const OAuthParams& form);

    // OAuth 1.0a: the request token X handed out for a sign-in, kept until its callback (or
    // its PIN) comes back to this relay.
    struct RequestToken {
        std::string secret;
        std::string state;
        int64_t expiresAt = 0;
    };
    std::optional<std::string> BeginOAuth1(const std::string& state);
    // The access token for a request token and the verifier (or PIN) X gave; nothing when X
    // refused it.
    std::optional<SignInResult> ExchangeOAuth1(const std::string& token,
                                               const RequestToken& request,
                                               const std::string& verifier);
    std::optional<RequestToken> TakeRequestToken(const std::string& token);
    void Authorize(UpstreamRequest& request, const Grant& grant) override;
    std::string OAuth1Field(const UpstreamRequest& request, const OAuth1Keys& keys,
                            const OAuthParams& extra);

    void User(Request& request);
    void Timeline(Request& request, bool home);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    // The post's pictures uploaded one by one, each description set on its media; their ids.
    std::vector<std::string> UploadPictures(Request& request);
    void Notify(Request& request);

    std::string Checked(Request& request, const UpstreamResponse& response) override;
    TokenCheck Verify(const Grant& grant) override;

    Verifier m_verifier;
    std::mutex m_refreshing;
    std::mutex m_pendingMutex;
    std::map<std::string, RequestToken> m_pending; // by X's oauth_token
};

} // namespace quillet::relay

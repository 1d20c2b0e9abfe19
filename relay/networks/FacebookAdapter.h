#pragma once

#include "relay/networks/RealAdapter.h"
#include "relay/upstream/OAuth.h"

#include <string>
#include <utility>

namespace quillet::relay {

// Facebook over the Graph API, read-only on a personal profile: sign-in by the Login dialog, the
// short-lived token exchanged at once for a long-lived one; the person's own feed, a post's
// comments, friends who use the app. Posting and notifications answer plainly what Facebook
// does not allow.
class FacebookAdapter : public RealAdapter {
public:
    FacebookAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
                    Clock clock = SystemSeconds);

    std::optional<std::string> BeginSignIn(const std::string& state) override;
    std::optional<SignInResult> FinishSignIn(const Params& callback,
                                             const std::string& state) override;

private:
    // A token from Facebook's token endpoint (a POST, so the secret stays out of addresses);
    // nothing when Facebook refused.
    std::optional<std::pair<std::string, int64_t>> Token(const OAuthParams& form);

    void User(Request& request);
    void Feed(Request& request);
    void Comment(Request& request);
    void Friends(Request& request);

    std::string Checked(Request& request, const UpstreamResponse& response) override;
    TokenCheck Verify(const Grant& grant) override;
};

} // namespace quillet::relay

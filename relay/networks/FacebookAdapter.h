#pragma once

#include "relay/Clock.h"
#include "relay/networks/AccountBudget.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/upstream/GrantStore.h"
#include "relay/upstream/NetworksConfig.h"
#include "relay/upstream/OAuth.h"
#include "relay/upstream/UpstreamHttp.h"

#include <string>

namespace quillet::relay {

// Facebook over the Graph API, read-only on a personal profile: sign-in by the Login dialog, the
// short-lived token exchanged at once for a long-lived one; the person's own feed, a post's
// comments, friends who use the app. Posting and notifications answer plainly what Facebook
// does not allow.
class FacebookAdapter : public NetworkAdapter {
public:
    FacebookAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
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

    // A token from Facebook's token endpoint (a POST, so the secret stays out of addresses);
    // nothing when Facebook refused.
    std::optional<std::pair<std::string, int64_t>> Token(const OAuthParams& form);

    void Dispatch(const std::string& category, Request& request);
    void User(Request& request);
    void Feed(Request& request);
    void Comment(Request& request);
    void Friends(Request& request);

    std::string Get(Request& request, const std::string& url);
    std::string Checked(Request& request, const UpstreamResponse& response);

    std::string m_name = "facebook";
    NetworkConfig m_config;
    GrantStore& m_grants;
    UpstreamHttp& m_http;
    Clock m_clock;
    AccountBudget m_budget;
};

} // namespace quillet::relay

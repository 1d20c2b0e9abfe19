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

// Sina Weibo over its API (version 2): sign-in by OAuth 2.0 code, the function table over the
// documented endpoints. Clients hold a token the relay issued; the network's token stays in the
// grant store. Answers are kept per account for the configured time, and an account the network
// rate-limited is not asked again before the next hour.
class WeiboAdapter : public NetworkAdapter {
public:
    WeiboAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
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
    void Dispatch(const std::string& category, Request& request);
    void User(Request& request);
    void Timeline(Request& request, bool home);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    void Comment(Request& request);
    void Notify(Request& request);

    // An API answer as JSON; GET answers come from the account's cache while fresh. Throws the
    // refusal the answer maps to.
    std::string Get(Request& request, const std::string& url);
    std::string Post(Request& request, const std::string& url, const OAuthParams& form);
    std::string Checked(Request& request, const UpstreamResponse& response);

    std::string m_name = "sina";
    NetworkConfig m_config;
    GrantStore& m_grants;
    UpstreamHttp& m_http;
    Clock m_clock;
    AccountBudget m_budget;
};

// Weibo's "Tue May 31 17:46:55 +0800 2011" as UTC "2011-05-31 09:46:55+0000"; empty when it
// cannot be read.
std::string WeiboTime(const std::string& text);

} // namespace quillet::relay

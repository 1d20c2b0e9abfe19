#pragma once

#include "relay/networks/RealAdapter.h"

#include <string>

namespace quillet::relay {

// Sina Weibo over its API (version 2): sign-in by OAuth 2.0 code, the function table over the
// documented endpoints. Clients hold a token the relay issued; the network's token stays in the
// grant store. Answers are kept per account for the configured time, and an account the network
// rate-limited is not asked again before the next hour.
class WeiboAdapter : public RealAdapter {
public:
    WeiboAdapter(NetworkConfig config, GrantStore& grants, UpstreamHttp& http,
                 Clock clock = SystemSeconds);

    std::optional<std::string> BeginSignIn(const std::string& state) override;
    std::optional<SignInResult> FinishSignIn(const Params& callback,
                                             const std::string& state) override;
    // One picture a status, with a new status only (statuses/share takes one).
    bool TakesPictures() const override { return true; }

private:
    void User(Request& request);
    void Timeline(Request& request, bool home);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    // A repost, with a text or without, and a comment where is_comment asks for one.
    void Repost(Request& request, const std::string& id, const std::string* text);
    void Comment(Request& request);
    void Commenting(Request& request);
    void Notify(Request& request);

    std::string Checked(Request& request, const UpstreamResponse& response) override;
    std::string Authorization(const Grant& grant) const override;
    TokenCheck Verify(const Grant& grant) override;
};

// Weibo's "Tue May 31 17:46:55 +0800 2011" as UTC "2011-05-31 09:46:55+0000"; empty when it
// cannot be read.
std::string WeiboTime(const std::string& text);

} // namespace quillet::relay

#pragma once

#include "relay/Clock.h"
#include "relay/networks/AccountBudget.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/networks/NetworkFunctions.h"
#include "relay/networks/NetworkReplies.h"
#include "relay/upstream/GrantStore.h"
#include "relay/upstream/NetworksConfig.h"
#include "relay/upstream/UpstreamHttp.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quillet::relay {

// What every adapter of a real network shares. A call finds the grant behind the client's
// token, holds back an account the network rate-limited, runs the row of the function and
// writes a refusal as the error reply; answers read for the call are kept for the account once
// the whole reply was written from them. A network adds its rows (Serve), how its answers map
// onto refusals (Checked) and how it confirms a token (Verify).
class RealAdapter : public NetworkAdapter {
public:
    const std::string& Name() const final { return m_name; }
    // Real networks sign in on their own pages, unless they take a password of their own on the
    // relay's form (Bluesky's app passwords).
    std::optional<SignInResult> SignIn(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    bool SignsInOnOwnPages() const override { return true; }
    bool TokenValid(const std::string& accountName, const Credentials& credentials) final;
    bool Call(NetworkFunction function, const Params& params, const Credentials& credentials,
              ReplyWriter& out, const Admit& admit = {}, const std::string& clientIp = {}) final;

protected:
    // How the network is named to people ("Weibo") and what a rate-limited call is told.
    struct Words {
        std::string title;
        std::string rateLimited;
    };
    RealAdapter(std::string name, Words words, NetworkConfig config, GrantStore& grants,
                UpstreamHttp& http, Clock clock);

    struct Request {
        const Params& params;
        Grant grant;
        // The relay's token the call came with: a network that renews its grant during the call
        // keeps the new tokens under it.
        std::string relayToken;
        std::string clientIp;
        ReplyWriter& out;
        // Answers fetched for this call (key, body).
        std::vector<std::pair<std::string, std::string>> fresh;
        // Cursors to move once the client has the reply (kind, newest id).
        std::vector<std::pair<std::string, std::string>> cursors;

        const std::string* Param(std::string_view name) const { return OneParam(params, name); }
        const std::string& Account() const { return grant.accountName; }
    };
    using Handler = std::function<void(Request&)>;
    // The row of a function the relay does not yet carry to this network: a plain refusal
    // naming it, rather than "unknown category".
    Handler NotCarried(std::string what) const;
    // The functions this network serves; a function without a row is refused.
    void Serve(std::initializer_list<ServedFunction<Handler>> rows);

    // The grant behind the client's credentials while the network's token lasts; nothing when
    // there is none. Throws NetworkRefusal when the network could not be asked.
    virtual std::optional<Grant> CurrentGrant(const Credentials& credentials);

    // The body of an answer the network gave, or the refusal it maps to (Revoked, Hold, ...).
    virtual std::string Checked(Request& request, const UpstreamResponse& response) = 0;
    // The Authorization field the network takes the grant's token in.
    virtual std::string Authorization(const Grant& grant) const;
    // Adds that field to a request whose method, address and body are set (a network that signs
    // each request looks at them).
    virtual void Authorize(UpstreamRequest& request, const Grant& grant);

    enum class TokenCheck { good, otherAccount, revoked, noWord };
    // What the network says of the grant's token when an account is linked with it.
    virtual TokenCheck Verify(const Grant& grant) = 0;

    // An API answer; while the account's kept answer for the address is fresh, that one.
    std::string Get(Request& request, const std::string& url);
    // A write; the account's kept answers are dropped, so the next timeline shows it.
    std::string Post(Request& request, const std::string& url, std::string body,
                     std::string contentType = "application/x-www-form-urlencoded");
    // A picture as a file part of that name, named and typed after its first bytes (the relay
    // hands on JPEG, PNG and GIF only).
    static UpstreamPart PicturePart(const std::string& name, const std::string& bytes);
    // A write as a multipart/form-data body (pictures), as Post otherwise.
    std::string PostParts(Request& request, const std::string& url,
                          std::vector<UpstreamPart> parts);

    // The grant was refused by the network: it is ended and the client told to sign in again.
    [[noreturn]] void Revoked(Request& request);
    // The network rate-limited the account: no call for it for wait seconds.
    [[noreturn]] void Hold(Request& request, int64_t wait);
    // Seconds from a Retry-After field when one came; fallback otherwise.
    static int64_t RetryAfter(const UpstreamResponse& response, int64_t fallback);

    // The account's position in a kind of notification ("since_id"), empty when none yet.
    std::string Cursor(const Request& request, const std::string& kind);
    // Which of ids come after since. The cursor moves to the newest once the reply carrying
    // them reached the client: a reply lost on the way delivers them again, one delivered does
    // not.
    std::vector<size_t> Unseen(Request& request, const std::string& kind, const std::string& since,
                               const std::vector<std::string>& ids);

    // The code the network's sign-in page sent back; empty when the person refused.
    static std::string AuthorizationCode(const Params& callback);
    // A request of the sign-in: no answer and a failing network become a plain sentence
    // (std::runtime_error) naming neither the code nor the secret.
    UpstreamResponse Reach(const UpstreamRequest& request);
    UpstreamResponse ReachAvailable(const UpstreamRequest& request);

    const std::string m_name;
    const Words m_words;
    NetworkConfig m_config;
    GrantStore& m_grants;
    UpstreamHttp& m_http;
    Clock m_clock;
    AccountBudget m_budget;

private:
    std::string SendWrite(Request& request, UpstreamRequest upstream);
    // Hands the call's cursor moves to the reply, to run once the client has it.
    void MoveCursorsOnDelivery(Request& request);

    std::vector<ServedFunction<Handler>> m_rows;
};

} // namespace quillet::relay

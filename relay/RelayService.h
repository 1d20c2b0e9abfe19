#pragma once

#include "relay/BudgetSync.h"
#include "relay/Clock.h"
#include "relay/Log.h"
#include "relay/Metrics.h"
#include "relay/WindowCounter.h"
#include "relay/WorkerPool.h"
#include "relay/http/HttpServer.h"
#include "relay/http/Query.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/store/Store.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::relay {

class TokenCipher;

struct RelayOptions {
    bool demo = false;
    int rateLimitPerMinute = 600; // per account, on /intf/smart
    int64_t pinLifetime = 300;    // seconds a Twitter PIN stays usable
    int64_t landingLifetime = 300;
    int64_t formLifetime = 900;  // seconds a sign-in form may be left open
    int64_t oauthLifetime = 600; // seconds a sign-in on a network's own page may take
    // Wrong PINs per minute and network (/24, /64) before that network is refused.
    int wrongPinBurst = 5;
    // Wrong PINs per minute from all networks together, and as many again from networks that
    // sent none this hour: with the defaults a PIN faces at most 200 guesses in its life, one
    // chance in 50,000 of being found.
    int wrongPinsPerMinute = 20;
    // Per minute, and four times that per hour, before the account's form is refused to all but
    // the browsers that signed in to it before and networks that sent no wrong password this
    // hour (which share as many again per hour).
    int wrongPasswordsPerAccount = 5;
    int wrongPasswordsPerAddress = 20; // per minute and network, before the network is refused
    // Password checks waiting for the hashing thread; beyond them callers are turned away.
    size_t hashingQueue = 2;
    // The relay's public address as browsers see it (empty: http and the Host field): the
    // origin forms must come from; https makes the cookies Secure and "__Host-".
    std::string publicUrl;
    bool secureCookies = false;
    int createsPerMinute = 30; // new relay users per minute and address
    // Seconds after which a relay user that never linked an account is removed, and a real
    // network's grant whose account no user links.
    int64_t unlinkedUserLifetime = 24 * 3600;
    // Removes the real networks' grants issued before a time whose accounts no user links; the
    // number removed. None when no network is real.
    std::function<int(int64_t issuedBefore)> purgeGrants;
    // How often the budgets above are shared with the other instances on the store; 0 keeps
    // them in this instance alone.
    int64_t budgetSyncMs = 1000;
    QueryLimits queryLimits;
    // Seconds a scheduled post must lie ahead of now at least.
    int64_t scheduleMinLead = 60;
    Clock clock = SystemSeconds;
    // The client connections open now, for /metrics; none when not set.
    std::function<size_t()> openConnections;
};

// The relay's endpoints. Networks are reached through their adapters, pictures through the
// picture source; both are usually the sandbox's. Routing, accounts and the network functions
// are in RelayService.cpp, the sign-in pages and PINs in RelaySignIn.cpp.
class RelayService {
public:
    using AdapterLookup = std::function<NetworkAdapter*(std::string_view)>;
    using PictureLookup = std::function<std::shared_ptr<const Picture>(std::string_view)>;

    RelayService(Store& store, const TokenCipher& cipher, AdapterLookup adapters,
                 PictureLookup pictures, RequestLog& log, RelayOptions options);

    HttpResponse Handle(const HttpRequest& request);
    // The answer when the request is one answered at once (see NetworkAdapter::AnswersQuickly),
    // for the thread that read it; nothing when it must go to Handle on a worker.
    std::optional<HttpResponse> HandleQuick(const HttpRequest& request);
    // Logs and counts a request the HTTP server refused before it reached Handle.
    void Refused(const HttpRequest& request, unsigned status);

private:
    // Nothing, with nothing done, when quickOnly and the request is not quick.
    std::optional<HttpResponse> Answer(const HttpRequest& request, bool quickOnly);
    bool Quick(const HttpRequest& request, const Params& params, const Params& uploads) const;
    // Uploads are the "pic" parts of a multipart body, never logged.
    HttpResponse Route(const HttpRequest& request, const Params& params, const Params& uploads);
    HttpResponse UserOperate(const HttpRequest& request, const Params& params);
    HttpResponse UserQuery(const Params& params);
    HttpResponse AccountQuery(const Params& params);
    HttpResponse ModifyAccount(const Params& params);
    HttpResponse UserLogin(const Params& params);
    HttpResponse SignInForm(const HttpRequest& request, const Params& params,
                            const std::string& network);
    HttpResponse TwitterAuthorize(const HttpRequest& request, const Params& params);
    HttpResponse TwitterCallback(const HttpRequest& request, const Params& params);
    // A fresh PIN under which the Twitter authorization reply is kept; nothing when none is free.
    std::optional<std::string> NewPin(const std::string& reply);
    // The PIN page a sign-in on X's own page was redirected to, shown once.
    HttpResponse PinPageOnce(const std::string& key);
    HttpResponse Busy();
    // Where a network's own sign-in page sends the browser back (OAuth), or Twitter's PIN.
    HttpResponse SignInCallback(const HttpRequest& request, const Params& params,
                                const std::string& network);
    HttpResponse OAuthCallback(const HttpRequest& request, const Params& params,
                               const std::string& network);
    HttpResponse Smart(const HttpRequest& request, const Params& params, const Params& uploads);
    // Takes a write's idempotency key for the account (scope), waiting a while for a first
    // request under it to answer; throws that answer instead when there is one.
    void ClaimKey(const std::string& scope, const std::string& key);
    void KeepAnswer(const std::string& scope, const std::string& key, const std::string& reply,
                    bool refused);
    // Scheduled posts (RelaySchedule.cpp): update_status with "scheduled_at" and the relay's own
    // functions, for the account the credentials prove.
    HttpResponse Scheduling(NetworkFunction function, const Params& params, NetworkAdapter& adapter,
                            const Credentials& credentials, const NetworkAdapter::Admit& admit);
    HttpResponse Schedule(const AccountRecord& account, const Params& params,
                          const std::string* id);
    HttpResponse PictureFile(const HttpRequest& request, std::string_view name);
    HttpResponse Health();
    HttpResponse MetricsText() const;

    // Checks where the form came from, its one-time value and the budgets, then the
    // credentials; returns the network's answer or the page to show instead.
    std::optional<SignInResult> TrySignIn(const HttpRequest& request, const Params& params,
                                          const std::string& network, const std::string& action,
                                          HttpResponse& page);
    // The sign-in form with a fresh one-time value tied to the browser's cookie.
    HttpResponse FormPage(const HttpRequest& request, const std::string& network,
                          const std::string& action, const std::string& message,
                          unsigned status = 200);
    // A one-time value for network, tied to the browser value: nothing is stored until it is
    // used. Lifetime 0 is the form's.
    std::string NewFormState(const std::string& network, const std::string& browser,
                             int64_t lifetime = 0);
    // The nonce of a form value this browser was given for network and that has not expired.
    std::optional<std::string> CheckFormState(const std::string& state, const std::string& network,
                                              const std::string& browser, int64_t& expiresAt);
    struct PinAttempt {
        std::string prefix;
        bool refused = false;
        bool pastCap = false; // let in past the shared budget
    };
    PinAttempt AdmitPin(const std::string& remote, int64_t now);
    struct Attempt {
        std::string deviceKey; // set for a browser that signed in to the account before
        std::string addressKey, accountKey, queueKey;
        int priority = 2;
        bool refused = false;
        bool pastLock = false; // let in while the account is locked
    };
    Attempt Admit(const HttpRequest& request, const std::string& network,
                  const std::string& account, int64_t now);
    void CountWrongPassword(const Attempt& attempt, int64_t now);
    // The browser's signed value from its cookie; empty when it has none or not one of ours.
    std::string BrowserValue(const HttpRequest& request, bool oauth = false) const;
    // The browser's value, or a new one.
    std::string BrowserOf(const HttpRequest& request, bool oauth = false) const;
    void SetBrowserCookie(HttpResponse& res, const std::string& browser, bool oauth = false) const;
    void SetDeviceCookie(HttpResponse& res, const std::string& network,
                         const std::string& account) const;
    // The device's nonce when the browser signed in to this account before; else empty.
    std::string DeviceFor(const HttpRequest& request, const std::string& network,
                          const std::string& account) const;
    void BudgetSyncFailed(const std::exception& e);
    // Removes expired sign-in records, relay users that never linked an account and network
    // grants no user links, at most once a minute.
    void Tidy(int64_t now);

    Store& m_store;
    const TokenCipher& m_cipher;
    AdapterLookup m_adapters;
    PictureLookup m_pictures;
    RequestLog& m_log;
    RelayOptions m_options;
    Metrics m_metrics;

    WindowCounter m_calls;              // per account, on /intf/smart
    WindowCounter m_wrongPins;          // per address
    WindowCounter m_allWrongPins;       // one key: every address together
    WindowCounter m_wrongPinsHour;      // per network, to tell networks new to guessing
    WindowCounter m_pastCapPins;        // one key: wrong PINs let in past the shared budget
    WindowCounter m_wrongPasswords;     // per account, per network and per known browser
    WindowCounter m_wrongPasswordsHour; // per account, network and known browser
    WindowCounter m_pastLockPasswords;  // per account, let in while it is locked
    WindowCounter m_creates;            // new relay users per address
    WorkerPool m_hashing;               // password checks, off the connection threads
    std::atomic<int64_t> m_lastTidy{0};
    BudgetSync m_budgetSync; // last: its thread uses the counters, the store and the metrics
};

} // namespace quillet::relay

// The sandbox networks' sign-in: the form and its one-time value, the landing code, Twitter's
// PIN, and the budgets that keep guessing of passwords and PINs hopeless.
#include "relay/RelayReplies.h"
#include "relay/RelayService.h"
#include "relay/http/ClientAddress.h"
#include "relay/pages/SignInPages.h"
#include "relay/store/TokenCipher.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace quillet::relay {

namespace {

// The browser's own value, in a cookie no other site can make the browser send with a form.
// The relay makes every value and signs it: one a client made up is never taken on.
constexpr std::string_view kCookie = "quillet_signin";
// The same for a sign-in on a network's own page: the network sends the browser back with a
// top-level navigation from its own site, which carries "Lax" cookies but not "Strict" ones.
constexpr std::string_view kOAuthCookie = "quillet_oauth";
// A browser that signed in to an account before: it keeps signing in to that account while the
// account is locked against guessing.
constexpr std::string_view kDeviceCookie = "quillet_device";
constexpr int64_t kDeviceLifetime = 180 * 24 * 3600;
constexpr size_t kBrowserHex = 32;
// A form value: nonce, expiry, then the keyed hash tying both to the network and the browser.
constexpr size_t kNonceHex = 32;
constexpr size_t kExpiryHex = 16;
constexpr size_t kMacHex = 64;

bool IsHex(std::string_view text, size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Over https cookies are sent back only on https and only to this host ("__Host-").
std::string CookieName(std::string_view name, bool secure) {
    return secure ? "__Host-" + std::string(name) : std::string(name);
}

// The value of the cookie name from the Cookie field; empty when there is none.
std::string_view CookieValue(const HttpRequest& request, const std::string& name) {
    std::string_view rest = request.cookie;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(';'), rest.size());
        std::string_view pair = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        pair.remove_prefix(std::min(pair.find_first_not_of(' '), pair.size()));
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
    }
    return {};
}

std::string CookieAttributes(int64_t lifetime, bool secure, std::string_view sameSite = "Strict") {
    return "; Path=/; HttpOnly; SameSite=" + std::string(sameSite) + (secure ? "; Secure" : "") +
           "; Max-Age=" + std::to_string(lifetime);
}

// The network name a sign-in state on a network's own page is tied to: such a state never
// passes as a form's, nor a form's as one.
std::string OAuthLabel(const std::string& network) {
    return network + " oauth";
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// "scheme://host[:port]" with the port spelt out; nothing for anything else ("null").
std::optional<Origin> ParseOrigin(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return std::nullopt;
    }
    Origin o{Lower(text.substr(0, sep)), {}, {}};
    std::string_view authority = text.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    o.host = Lower(authority.substr(0, hasPort ? colon : authority.size()));
    o.port = hasPort               ? std::string(authority.substr(colon + 1))
             : o.scheme == "https" ? "443"
             : o.scheme == "http"  ? "80"
                                   : "";
    if (o.host.empty() || o.port.empty()) {
        return std::nullopt;
    }
    return o;
}

// A form posted from a page of another site carries that site as its Origin, which must be
// this relay's own: scheme, host and port. No Origin at all (an older browser, a script) is left
// to the cookie check.
bool SameOrigin(const HttpRequest& request, const std::string& publicUrl) {
    if (request.origin.empty()) {
        return true;
    }
    const auto origin = ParseOrigin(request.origin);
    const auto own = ParseOrigin(publicUrl.empty() ? "http://" + request.host : publicUrl);
    return origin && own && *origin == *own;
}

std::string FormMacInput(const std::string& network, std::string_view expiry,
                         std::string_view nonce, const std::string& browser) {
    std::string text = "sign-in form";
    for (std::string_view part :
         {std::string_view(network), expiry, nonce, std::string_view(browser)}) {
        text += '\0';
        text += part;
    }
    return text;
}

std::string ExpiryHex(int64_t expiresAt) {
    char text[kExpiryHex + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(expiresAt));
    return text;
}

// The hash tying a device value to the account it signed in to.
std::string DeviceMacInput(const std::string& network, const std::string& account,
                           std::string_view expiry, std::string_view nonce) {
    std::string text = "device";
    const std::string name = Lower(account);
    for (std::string_view part :
         {std::string_view(network), std::string_view(name), expiry, nonce}) {
        text += '\0';
        text += part;
    }
    return text;
}

std::string AuthorizationReply(const std::string& network, const SignInResult& r) {
    ReplyWriter w;
    w.Str("account_name", r.accountName);
    w.Str("account_type", network);
    w.Str("access_token", r.accessToken);
    w.Int("expire_in", r.expireIn);
    if (network == "twitter" || !r.accessSecret.empty()) {
        w.Str("access_secret", r.accessSecret);
    }
    return w.Finish();
}

const char kExpired[] = "This sign-in form has expired. Please sign in again.";

} // namespace

std::string RelayService::BrowserValue(const HttpRequest& request, bool oauth) const {
    const std::string_view value =
        CookieValue(request, CookieName(oauth ? kOAuthCookie : kCookie, m_options.secureCookies));
    if (!IsHex(value, kBrowserHex + kMacHex)) {
        return {};
    }
    const std::string_view random = value.substr(0, kBrowserHex);
    const std::string mac = m_cipher.LookupHash("browser\0" + std::string(random));
    return SameSecret(mac, value.substr(kBrowserHex)) ? std::string(value) : std::string();
}

std::string RelayService::BrowserOf(const HttpRequest& request, bool oauth) const {
    std::string browser = BrowserValue(request, oauth);
    if (browser.empty()) {
        const std::string random = RandomHex(kBrowserHex / 2);
        browser = random + m_cipher.LookupHash("browser\0" + random);
    }
    return browser;
}

void RelayService::SetBrowserCookie(HttpResponse& res, const std::string& browser,
                                    bool oauth) const {
    const bool secure = m_options.secureCookies;
    const std::string attributes = oauth ? CookieAttributes(m_options.oauthLifetime, secure, "Lax")
                                         : CookieAttributes(m_options.formLifetime, secure);
    res.headers.emplace_back("Set-Cookie", CookieName(oauth ? kOAuthCookie : kCookie, secure) +
                                               "=" + browser + attributes);
}

void RelayService::SetDeviceCookie(HttpResponse& res, const std::string& network,
                                   const std::string& account) const {
    const std::string nonce = RandomHex(kNonceHex / 2);
    const std::string expiry = ExpiryHex(m_options.clock() + kDeviceLifetime);
    const std::string value =
        nonce + expiry + m_cipher.LookupHash(DeviceMacInput(network, account, expiry, nonce));
    const bool secure = m_options.secureCookies;
    res.headers.emplace_back("Set-Cookie", CookieName(kDeviceCookie, secure) + "=" + value +
                                               CookieAttributes(kDeviceLifetime, secure));
}

std::string RelayService::DeviceFor(const HttpRequest& request, const std::string& network,
                                    const std::string& account) const {
    const std::string_view value =
        CookieValue(request, CookieName(kDeviceCookie, m_options.secureCookies));
    if (!IsHex(value, kNonceHex + kExpiryHex + kMacHex)) {
        return {};
    }
    const std::string_view nonce = value.substr(0, kNonceHex);
    const std::string_view expiry = value.substr(kNonceHex, kExpiryHex);
    const std::string mac = m_cipher.LookupHash(DeviceMacInput(network, account, expiry, nonce));
    uint64_t at = 0;
    std::from_chars(expiry.data(), expiry.data() + expiry.size(), at, 16);
    if (!SameSecret(mac, value.substr(kNonceHex + kExpiryHex)) ||
        static_cast<int64_t>(at) <= m_options.clock()) {
        return {};
    }
    return std::string(nonce);
}

// Who may have a password checked now, and how it waits for the hashing pool.
//  - A browser that signed in to this account before is held to its own budget only (the
//    account's per minute and per hour), and goes first.
//  - Anyone else is held to the budget of its network (/24, /64) and the account's: a few
//    wrong passwords a minute and a few times that an hour.
//  - A locked account still takes a try from a network that sent no wrong password this hour,
//    from a second hourly budget of the account; such networks also go before the others.
RelayService::Attempt RelayService::Admit(const HttpRequest& request, const std::string& network,
                                          const std::string& account, int64_t now) {
    Attempt a;
    const std::string device = DeviceFor(request, network, account);
    if (!device.empty()) {
        a.deviceKey = "device" + std::string(1, '\0') + device;
        a.refused =
            m_wrongPasswords.Count(a.deviceKey, now) >= m_options.wrongPasswordsPerAccount ||
            m_wrongPasswordsHour.Count(a.deviceKey, now) >= m_options.wrongPasswordsPerAccount * 4;
        a.priority = 0;
        a.queueKey = a.deviceKey;
        return a;
    }
    const std::string prefix = AddressPrefix(request.remote);
    a.addressKey = std::string("address") + '\0' + prefix;
    a.accountKey = std::string("account") + '\0' + network + '\0' + Lower(account);
    a.queueKey = prefix;
    if (m_wrongPasswords.Count(a.addressKey, now) >= m_options.wrongPasswordsPerAddress) {
        a.refused = true;
        return a;
    }
    const bool fresh = m_wrongPasswordsHour.Count(a.addressKey, now) == 0;
    a.priority = fresh ? 1 : 2;
    const int hourly = m_options.wrongPasswordsPerAccount * 4;
    const bool locked =
        m_wrongPasswords.Count(a.accountKey, now) >= m_options.wrongPasswordsPerAccount ||
        m_wrongPasswordsHour.Count(a.accountKey, now) >= hourly;
    if (locked) {
        a.pastLock = true;
        a.refused = !fresh || m_pastLockPasswords.Count(a.accountKey, now) >= hourly;
    }
    return a;
}

void RelayService::CountWrongPassword(const Attempt& a, int64_t now) {
    const int hourly = m_options.wrongPasswordsPerAccount * 4;
    if (!a.deviceKey.empty()) {
        m_wrongPasswords.Add(a.deviceKey, now, m_options.wrongPasswordsPerAccount);
        m_wrongPasswordsHour.Add(a.deviceKey, now, hourly);
        return;
    }
    m_wrongPasswords.Add(a.accountKey, now, m_options.wrongPasswordsPerAccount);
    m_wrongPasswords.Add(a.addressKey, now, m_options.wrongPasswordsPerAddress);
    m_wrongPasswordsHour.Add(a.accountKey, now, hourly);
    m_wrongPasswordsHour.Add(a.addressKey, now);
    if (a.pastLock) {
        m_pastLockPasswords.Add(a.accountKey, now, hourly);
    }
}

HttpResponse RelayService::UserLogin(const Params& params) {
    const Required code = Single(params, "code");
    if (!code.value) {
        ReplyWriter w;
        w.Error("the sign-in did not complete");
        return PlainReply(w.Finish());
    }
    auto reply = m_store.TakePending("landing", *code.value, m_options.clock());
    if (!reply) {
        ReplyWriter w;
        w.Error("the sign-in has expired or was used already");
        return PlainReply(w.Finish());
    }
    return PlainReply(std::move(*reply));
}

std::string RelayService::NewFormState(const std::string& network, const std::string& browser,
                                       int64_t lifetime) {
    const std::string nonce = RandomHex(kNonceHex / 2);
    const std::string expiry =
        ExpiryHex(m_options.clock() + (lifetime > 0 ? lifetime : m_options.formLifetime));
    return nonce + expiry + m_cipher.LookupHash(FormMacInput(network, expiry, nonce, browser));
}

std::optional<std::string> RelayService::CheckFormState(const std::string& state,
                                                        const std::string& network,
                                                        const std::string& browser,
                                                        int64_t& expiresAt) {
    if (!IsHex(state, kNonceHex + kExpiryHex + kMacHex) || browser.empty()) {
        return std::nullopt;
    }
    const std::string_view text(state);
    const std::string_view nonce = text.substr(0, kNonceHex);
    const std::string_view expiry = text.substr(kNonceHex, kExpiryHex);
    const std::string mac = m_cipher.LookupHash(FormMacInput(network, expiry, nonce, browser));
    if (!SameSecret(mac, text.substr(kNonceHex + kExpiryHex))) {
        return std::nullopt;
    }
    uint64_t at = 0;
    std::from_chars(expiry.data(), expiry.data() + expiry.size(), at, 16);
    expiresAt = static_cast<int64_t>(at);
    if (expiresAt <= m_options.clock()) {
        return std::nullopt;
    }
    return std::string(nonce);
}

HttpResponse RelayService::FormPage(const HttpRequest& request, const std::string& network,
                                    const std::string& action, const std::string& message,
                                    unsigned status) {
    const std::string browser = BrowserOf(request);
    struct SignInForm form {
        network, action, NewFormState(network, browser), message, m_options.demo
    };
    HttpResponse page = Html(SignInPage(form), status);
    SetBrowserCookie(page, browser);
    return page;
}

std::optional<SignInResult> RelayService::TrySignIn(const HttpRequest& request,
                                                    const Params& params,
                                                    const std::string& network,
                                                    const std::string& action, HttpResponse& page) {
    if (!SameOrigin(request, m_options.publicUrl)) {
        page = Html(MessagePage("Sign-in refused", "This form was sent from another site."), 403);
        return std::nullopt;
    }
    const Required state = Single(params, "state");
    const Required screenName = Single(params, "screen_name");
    const Required password = Single(params, "password");
    if (!state.value) {
        page = Html(MessagePage("Sign-in refused", state.problem), 400);
        return std::nullopt;
    }
    int64_t expiresAt = 0;
    const auto nonce = CheckFormState(*state.value, network, BrowserValue(request), expiresAt);
    if (!nonce) {
        page = FormPage(request, network, action, kExpired, 403);
        return std::nullopt;
    }
    if (!screenName.value || !password.value) {
        page = FormPage(request, network, action, "Please enter your screen name and password.");
        return std::nullopt;
    }
    const int64_t now = m_options.clock();
    const Attempt attempt = Admit(request, network, *screenName.value, now);
    if (attempt.refused) {
        page = FormPage(request, network, action,
                        "Too many wrong passwords. Please wait a minute and try again.", 429);
        return std::nullopt;
    }
    // A form value is good for one attempt: only the values used are kept, until they expire.
    // They are written on the pool, so a flood of posts writes no faster than passwords are
    // checked.
    NetworkAdapter* adapter = m_adapters(network);
    bool reused = false;
    std::optional<SignInResult> result;
    std::string unreachable;
    const bool ran = m_hashing.Run(
        [&] {
            reused = !m_store.PutPendingUnique("form", *nonce, network, now, expiresAt);
            if (reused) {
                return;
            }
            // A network that checks the password itself may not answer: that is no wrong password.
            try {
                result = adapter->SignIn(*screenName.value, *password.value);
            } catch (const std::runtime_error& e) {
                unreachable = e.what();
            }
        },
        attempt.queueKey, attempt.priority);
    if (!ran) {
        page = FormPage(request, network, action,
                        "The sign-in service is busy. Please try again in a moment.", 503);
        return std::nullopt;
    }
    if (reused) {
        page = FormPage(request, network, action, kExpired, 403);
        return std::nullopt;
    }
    if (!unreachable.empty()) {
        m_log.Line("sign-in on " + network + " failed: " + unreachable);
        page = FormPage(request, network, action, unreachable, 502);
        return std::nullopt;
    }
    if (!result) {
        CountWrongPassword(attempt, now);
        page = FormPage(request, network, action,
                        network == "bluesky" ? "Wrong handle or app password."
                                             : "Wrong screen name or password.");
    }
    return result;
}

HttpResponse RelayService::SignInForm(const HttpRequest& request, const Params& params,
                                      const std::string& network) {
    const std::string oauthBrowser = BrowserOf(request, true);
    std::optional<std::string> authorize;
    try {
        authorize = m_adapters(network)->BeginSignIn(
            NewFormState(OAuthLabel(network), oauthBrowser, m_options.oauthLifetime));
    } catch (const std::runtime_error& e) {
        // OAuth 1.0a asks the network for a request token before the browser goes there.
        m_log.Line("sign-in on " + network + " failed: " + e.what());
        return Html(MessagePage("Sign-in failed", e.what()), 502);
    }
    if (authorize) {
        HttpResponse res = Redirect(*authorize);
        SetBrowserCookie(res, oauthBrowser, true);
        return res;
    }
    if (network == "twitter") {
        // Twitter signs in on its own authorization page, which ends with a PIN.
        const std::string browser = BrowserOf(request);
        HttpResponse res =
            Redirect("/oauth/authorize?oauth_token=" + NewFormState(network, browser));
        SetBrowserCookie(res, browser);
        return res;
    }
    const std::string action = "/intf/" + network + "/oauth";
    if (request.method != "POST") {
        return FormPage(request, network, action, {});
    }
    HttpResponse page;
    const auto result = TrySignIn(request, params, network, action, page);
    if (!result) {
        return page;
    }
    const std::string code = RandomHex(16);
    m_store.PutPending("landing", code, AuthorizationReply(network, *result),
                       m_options.clock() + m_options.landingLifetime);
    HttpResponse res = Redirect("/user/login?code=" + code);
    SetDeviceCookie(res, network, *Single(params, "screen_name").value);
    return res;
}

HttpResponse RelayService::TwitterAuthorize(const HttpRequest& request, const Params& params) {
    if (!m_adapters("twitter")) {
        return Error("unknown address", -1, 404);
    }
    const std::string action = "/oauth/authorize";
    if (request.method != "POST") {
        const Required shown = Single(params, "pin_page", true);
        if (shown.value) {
            return PinPageOnce(*shown.value);
        }
        const Required token = Single(params, "oauth_token");
        if (!token.value) {
            return Redirect("/intf/twitter/oauth");
        }
        // The page gets a value of its own, tied to this browser: one handed in by a link could
        // be another person's.
        return FormPage(request, "twitter", action, {});
    }
    HttpResponse page;
    const auto result = TrySignIn(request, params, "twitter", action, page);
    if (!result) {
        return page;
    }
    const auto pin = NewPin(AuthorizationReply("twitter", *result));
    if (!pin) {
        return Busy();
    }
    HttpResponse res = Html(PinPage(*pin));
    SetDeviceCookie(res, "twitter", *Single(params, "screen_name").value);
    return res;
}

HttpResponse RelayService::Busy() {
    return Html(MessagePage("Sign-in refused", "Too many sign-ins at once; please try again."),
                503);
}

std::optional<std::string> RelayService::NewPin(const std::string& reply) {
    const int64_t now = m_options.clock();
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string pin = RandomDigits(7);
        if (m_store.PutPendingUnique("pin", pin, reply, now, now + m_options.pinLifetime)) {
            return pin;
        }
    }
    return std::nullopt;
}

HttpResponse RelayService::PinPageOnce(const std::string& key) {
    const auto pin = m_store.TakePending("pin page", key, m_options.clock());
    if (!pin) {
        return Html(MessagePage("Sign-in refused", "This page was shown already or has expired."),
                    403);
    }
    return Html(PinPage(*pin));
}

// Each network (/24, /64) gets a few wrong PINs a minute, and all of them together a few more.
// Past that shared budget a network that sent no wrong PIN this hour still gets its try, from
// a second budget of the same size: a flood from many networks spends both, but it cannot lock
// out a person whose network took no part in it unless it spends a fresh network per guess.
RelayService::PinAttempt RelayService::AdmitPin(const std::string& remote, int64_t now) {
    PinAttempt a;
    a.prefix = AddressPrefix(remote);
    if (m_wrongPins.Count(a.prefix, now) >= m_options.wrongPinBurst) {
        a.refused = true;
        return a;
    }
    if (m_allWrongPins.Count({}, now) < m_options.wrongPinsPerMinute) {
        return a;
    }
    a.pastCap = true;
    a.refused = m_wrongPinsHour.Count(a.prefix, now) > 0 ||
                m_pastCapPins.Count({}, now) >= m_options.wrongPinsPerMinute;
    return a;
}

HttpResponse RelayService::TwitterCallback(const HttpRequest& request, const Params& params) {
    ReplyWriter w;
    const int64_t now = m_options.clock();
    // Checked before the PIN is looked up: a refused guess learns nothing, and a correct PIN
    // sent while refused stays usable once the minute is over.
    const PinAttempt attempt = AdmitPin(request.remote, now);
    if (attempt.refused) {
        w.Error("too many wrong PINs; wait a minute", 3);
        return PlainReply(w.Finish());
    }
    const Required pin = Single(params, "pincode");
    const bool wellFormed = pin.value && pin.value->size() == 7 &&
                            std::all_of(pin.value->begin(), pin.value->end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
    auto reply = wellFormed ? m_store.TakePending("pin", *pin.value, now) : std::nullopt;
    // Not one of the relay's PINs: perhaps one X showed after a sign-in without a callback.
    const bool digits = pin.value && !pin.value->empty() && pin.value->size() <= 16 &&
                        std::all_of(pin.value->begin(), pin.value->end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!reply && digits) {
        try {
            const auto result = m_adapters("twitter")->FinishSignInWithPin(*pin.value);
            if (result) {
                reply = AuthorizationReply("twitter", *result);
            }
        } catch (const std::runtime_error& e) {
            m_log.Line("sign-in on twitter failed: " + std::string(e.what()));
            w.Error(e.what(), 1);
            return PlainReply(w.Finish());
        }
    }
    if (!reply) {
        m_wrongPins.Add(attempt.prefix, now, m_options.wrongPinBurst);
        m_wrongPinsHour.Add(attempt.prefix, now);
        m_allWrongPins.Add({}, now, m_options.wrongPinsPerMinute);
        if (attempt.pastCap) {
            m_pastCapPins.Add({}, now, m_options.wrongPinsPerMinute);
        }
        w.Error("wrong or expired PIN");
        return PlainReply(w.Finish());
    }
    return PlainReply(std::move(*reply));
}

HttpResponse RelayService::SignInCallback(const HttpRequest& request, const Params& params,
                                          const std::string& network) {
    // Twitter's sign-in ends with a PIN the client reads off the page and brings back here;
    // the network's own page comes back with the relay's state.
    const bool state =
        std::any_of(params.begin(), params.end(), [](const auto& p) { return p.first == "state"; });
    if (network == "twitter" && !state) {
        // OAuth 1.0a comes back with X's request token, for which the adapter kept the state.
        const auto kept = m_adapters(network)->CallbackState(params);
        if (kept) {
            Params withState = params;
            withState.emplace_back("state", *kept);
            return OAuthCallback(request, withState, network);
        }
        return TwitterCallback(request, params);
    }
    if (m_adapters(network)->SignsInOnOwnPages()) {
        return OAuthCallback(request, params, network);
    }
    return Error("unknown address", -1, 404);
}

HttpResponse RelayService::OAuthCallback(const HttpRequest& request, const Params& params,
                                         const std::string& network) {
    const char expired[] = "This sign-in has expired or was used already. Please sign in again.";
    const Required state = Single(params, "state");
    if (!state.value) {
        return Html(MessagePage("Sign-in refused", state.problem), 400);
    }
    int64_t expiresAt = 0;
    const auto nonce =
        CheckFormState(*state.value, OAuthLabel(network), BrowserValue(request, true), expiresAt);
    const int64_t now = m_options.clock();
    // Used once, whatever the outcome: a network's code is good for one exchange too.
    if (!nonce || !m_store.PutPendingUnique("oauth", *nonce, network, now, expiresAt)) {
        return Html(MessagePage("Sign-in refused", expired), 403);
    }
    // OAuth 2.0 sends a code, OAuth 1.0a a verifier.
    const Required code = Single(params, "code");
    const Required verifier = Single(params, "oauth_verifier");
    if (!code.value && !verifier.value) {
        return Html(MessagePage("Sign-in cancelled", "The network did not grant access."), 403);
    }
    std::optional<SignInResult> result;
    try {
        result = m_adapters(network)->FinishSignIn(params, *state.value);
    } catch (const std::runtime_error& e) {
        m_log.Line("sign-in on " + network + " failed: " + e.what());
        return Html(MessagePage("Sign-in failed", e.what()), 502);
    }
    if (!result) {
        return Html(MessagePage("Sign-in refused", "The network refused this sign-in."), 403);
    }
    // Clients finish a Twitter sign-in with a PIN read off the authorization page, whichever
    // way the network signed in: the browser is sent there to be shown it, once.
    if (network == "twitter") {
        const auto pin = NewPin(AuthorizationReply(network, *result));
        if (!pin) {
            return Busy();
        }
        const std::string key = RandomHex(16);
        m_store.PutPending("pin page", key, *pin, now + m_options.pinLifetime);
        return Redirect("/oauth/authorize?pin_page=" + key);
    }
    const std::string landing = RandomHex(16);
    m_store.PutPending("landing", landing, AuthorizationReply(network, *result),
                       now + m_options.landingLifetime);
    return Redirect("/user/login?code=" + landing);
}

} // namespace quillet::relay

/*
 * Carries one client call to a real network. Call turns the client's credentials into a live
 * grant, refuses an account still under a rate-limit hold, runs the function's handler and writes
 * any NetworkRefusal as the error reply. Handlers read through Get, which serves the account's
 * kept answer when the budget has one and otherwise records the fresh body in the Request. They
 * write through Post or PostParts, which drop the account's kept answers. A subclass's Checked
 * maps each upstream answer either to a body or to Revoked or Hold, and both of those always
 * throw, which ends the handler.
 */
#include "relay/networks/RealAdapter.h"

#include "relay/db/StoreError.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <cstdlib>

namespace quillet::relay {

namespace {

// These codes go with refusals the client can act on: try again, sign in again, or wait.
constexpr int kErrorRetry = 1;
constexpr int kErrorExpired = 2;
constexpr int kErrorRateLimit = 3;

} // namespace

// m_budget reads m_config.cacheTtl. This works because members are initialized in declaration
// order and m_config is declared before m_budget; reordering them would read an unconstructed
// config.
RealAdapter::RealAdapter(std::string name, Words words, NetworkConfig config, GrantStore& grants,
                         UpstreamHttp& http, Clock clock)
    : m_name(std::move(name)), m_words(std::move(words)), m_config(std::move(config)),
      m_grants(grants), m_http(http), m_clock(clock), m_budget(m_config.cacheTtl, clock) {}

// The message is built once, when the row is made, and captured by value; the handler only throws
// it and never returns normally.
RealAdapter::Handler RealAdapter::NotCarried(std::string what) const {
    return [text = what + " on " + m_words.title + " is not available through this relay"](
               Request&) { throw NetworkRefusal{text}; };
}

// Rows are appended, so Serve may be called more than once; Call finds a row through FindServed.
void RealAdapter::Serve(std::initializer_list<ServedFunction<Handler>> rows) {
    m_rows.insert(m_rows.end(), rows.begin(), rows.end());
}

// A grant whose expiresAt equals the clock already counts as gone: for example, expiresAt 1000 at
// time 1000 gives nothing.
std::optional<Grant> RealAdapter::CurrentGrant(const Credentials& credentials) {
    auto grant = m_grants.Find(m_name, credentials.accessToken, credentials.accessSecret);
    if (!grant || grant->expiresAt <= m_clock()) {
        return std::nullopt;
    }
    return grant;
}

std::string RealAdapter::Authorization(const Grant& grant) const {
    return "Bearer " + grant.accessToken;
}

void RealAdapter::Authorize(UpstreamRequest& request, const Grant& grant) {
    request.headers.push_back("Authorization: " + Authorization(grant));
}

// Returns false when the lookup throws, when no grant is found, or when the grant is for another
// account. Only a revoked answer ends the stored grant. otherAccount refuses without touching it,
// and an UpstreamError from Verify counts as no word, so an unreachable network does not end the
// grant.
bool RealAdapter::TokenValid(const std::string& accountName, const Credentials& credentials) {
    std::optional<Grant> grant;
    try {
        grant = CurrentGrant(credentials);
    } catch (const NetworkRefusal&) {
        return false;
    }
    if (!grant || grant->accountName != accountName) {
        return false;
    }
    TokenCheck check = TokenCheck::noWord;
    try {
        check = Verify(*grant);
    } catch (const UpstreamError&) {
    }
    if (check == TokenCheck::revoked) {
        m_grants.Expire(m_name, accountName);
    }
    // No word from the network: the relay's own record stands.
    return check == TokenCheck::good || check == TokenCheck::noWord;
}

// Returns false only when admit turns the account away, and then nothing is written. Every other
// outcome, refusals included, writes a reply and returns true.
bool RealAdapter::Call(NetworkFunction function, const Params& params,
                       const Credentials& credentials, ReplyWriter& out, const Admit& admit,
                       const std::string& clientIp) {
    std::optional<Grant> grant;
    try {
        grant = CurrentGrant(credentials);
    } catch (const NetworkRefusal& refusal) {
        WriteRefusal(out, refusal);
        return true;
    }
    if (!grant) {
        out.Error("the " + m_words.title +
                      " authorization has expired or was revoked; sign in again",
                  kErrorExpired);
        return true;
    }
    if (admit && !admit(grant->accountName)) {
        return false;
    }
    Request request{params, std::move(*grant), credentials.accessToken, clientIp, out, {}, {}};
    try {
        // Another relay on the store may have learnt of the hold.
        const int64_t wait =
            std::max(m_budget.BlockedFor(request.Account()), request.grant.heldUntil - m_clock());
        // The later of the two holds wins. For example, a local block ending in 10 s and a stored
        // heldUntil 30 s away give a wait of 30.
        if (wait > 0) {
            throw NetworkRefusal{m_words.rateLimited, kErrorRateLimit, wait};
        }
        const Handler* handler = FindServed(m_rows, function);
        if (!handler) {
            throw NetworkRefusal{"unknown category"};
        }
        (*handler)(request);
        // Answers are kept only once the handler has finished without a refusal, so answers read
        // for a call that then failed are not cached.
        m_budget.Keep(request.Account(), std::move(request.fresh));
        MoveCursorsOnDelivery(request);
    } catch (const NetworkRefusal& refusal) {
        // Refusals from Get, Checked, Revoked, Hold or the handler itself land here; that call's
        // fresh answers and cursors are then dropped.
        WriteRefusal(out, refusal);
    }
    return true;
}

// A kept answer returns before any request is made, so a cache hit never reaches Checked and
// cannot lead to Revoked or Hold.
std::string RealAdapter::Get(Request& request, const std::string& url) {
    const auto kept = m_budget.Cached(request.Account(), url);
    if (kept) {
        return *kept;
    }
    UpstreamRequest upstream;
    upstream.url = url;
    Authorize(upstream, request.grant);
    UpstreamResponse response;
    try {
        response = m_http.Send(upstream);
    } catch (const UpstreamError&) {
        throw NetworkRefusal{m_words.title + " did not answer; try again", kErrorRetry};
    }
    // Checked may throw instead of returning. Only a body it accepts is recorded, keyed by the
    // URL, for Call to hand to the budget.
    std::string body = Checked(request, response);
    request.fresh.emplace_back(url, body);
    return body;
}

std::string RealAdapter::Post(Request& request, const std::string& url, std::string body,
                              std::string contentType) {
    UpstreamRequest upstream;
    upstream.method = "POST";
    upstream.url = url;
    upstream.contentType = std::move(contentType);
    upstream.body = std::move(body);
    return SendWrite(request, std::move(upstream));
}

// Only the PNG and GIF signatures are tested; any other bytes are labelled JPEG.
UpstreamPart RealAdapter::PicturePart(const std::string& name, const std::string& bytes) {
    if (bytes.starts_with("\x89PNG")) {
        return {name, bytes, "picture.png", "image/png"};
    }
    if (bytes.starts_with("GIF8")) {
        return {name, bytes, "picture.gif", "image/gif"};
    }
    return {name, bytes, "picture.jpg", "image/jpeg"};
}

std::string RealAdapter::PostParts(Request& request, const std::string& url,
                                   std::vector<UpstreamPart> parts) {
    UpstreamRequest upstream;
    upstream.method = "POST";
    upstream.url = url;
    // No body to sign: OAuth 1.0a leaves multipart bodies out of the signature.
    upstream.contentType.clear();
    upstream.parts = std::move(parts);
    return SendWrite(request, std::move(upstream));
}

// Writes never go through the cache. The account's kept answers are forgotten only after Checked
// accepts the answer, so a refused write leaves them in place.
std::string RealAdapter::SendWrite(Request& request, UpstreamRequest upstream) {
    Authorize(upstream, request.grant);
    UpstreamResponse response;
    try {
        response = m_http.Send(upstream);
    } catch (const UpstreamError&) {
        throw NetworkRefusal{
            m_words.title + " did not answer; the post may or may not have been made", kErrorRetry};
    }
    std::string answer = Checked(request, response);
    m_budget.Forget(request.Account());
    return answer;
}

// Ends the stored grant and the account's cached answers before throwing, so later calls with
// these credentials find no grant.
void RealAdapter::Revoked(Request& request) {
    m_grants.Expire(m_name, request.Account());
    m_budget.Forget(request.Account());
    throw NetworkRefusal{"the " + m_words.title +
                             " authorization has expired or was revoked; sign in again",
                         kErrorExpired};
}

// The local block is set before the store write, so this relay still holds the account when that
// write throws. For example, a wait of 60 at clock 1000 blocks until 1060, and the refusal carries
// 60.
void RealAdapter::Hold(Request& request, int64_t wait) {
    const int64_t until = m_clock() + wait;
    m_budget.Block(request.Account(), until);
    try {
        m_grants.Hold(m_name, request.Account(), until);
    } catch (const StoreError&) {
        // This relay holds the account back all the same; the others learn of it from the
        // network.
    }
    throw NetworkRefusal{m_words.rateLimited, kErrorRateLimit, wait};
}

// The field is read as whole seconds and anything below 1 becomes 1. "120" gives 120, while "0" or
// text not starting with digits gives 1.
int64_t RealAdapter::RetryAfter(const UpstreamResponse& response, int64_t fallback) {
    const std::string retryAfter = response.Header("retry-after");
    return retryAfter.empty() ? fallback : std::max<int64_t>(1, std::atoll(retryAfter.c_str()));
}

std::string RealAdapter::Cursor(const Request& request, const std::string& kind) {
    return m_grants.Cursor(m_name, request.Account(), kind);
}

// Returns the indices of ids after since, in input order; with an empty since, every index is
// returned. A pending cursor is added only when the newest id found differs from since.
std::vector<size_t> RealAdapter::Unseen(Request& request, const std::string& kind,
                                        const std::string& since,
                                        const std::vector<std::string>& ids) {
    std::vector<size_t> unseen;
    std::string newest = since;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!since.empty() && !IdAfter(ids[i], since)) {
            continue; // delivered before
        }
        if (IdAfter(ids[i], newest)) {
            newest = ids[i];
        }
        unseen.push_back(i);
    }
    if (newest != since) {
        request.cursors.emplace_back(kind, newest);
    }
    return unseen;
}

// The callback captures this and its own copies of the account and the moved cursors, so it
// outlives the Request but needs the adapter to still exist. Each cursor is set only when the
// store has none or the new id comes after it.
void RealAdapter::MoveCursorsOnDelivery(Request& request) {
    if (request.cursors.empty()) {
        return;
    }
    request.out.OnDelivered(
        [this, account = request.Account(), cursors = std::move(request.cursors)] {
            for (const auto& [kind, newest] : cursors) {
                // A poll answered meanwhile may have moved it further: it never moves back.
                const std::string now = m_grants.Cursor(m_name, account, kind);
                if (now.empty() || IdAfter(newest, now)) {
                    m_grants.SetCursor(m_name, account, kind, newest);
                }
            }
        });
}

// The first parameter named code wins.
std::string RealAdapter::AuthorizationCode(const Params& callback) {
    const auto code = std::find_if(callback.begin(), callback.end(),
                                   [](const auto& p) { return p.first == "code"; });
    return code == callback.end() ? std::string() : code->second;
}

// Only a failure to get any answer is turned into a sentence; every status, error statuses
// included, is returned to the caller.
UpstreamResponse RealAdapter::Reach(const UpstreamRequest& request) {
    try {
        return m_http.Send(request);
    } catch (const UpstreamError& e) {
        throw std::runtime_error(m_words.title + " could not be reached (" + e.what() +
                                 "). Please try again.");
    }
}

// Only statuses of 500 and above become the sentence; 4xx answers still return for the caller to
// read.
UpstreamResponse RealAdapter::ReachAvailable(const UpstreamRequest& request) {
    UpstreamResponse response = Reach(request);
    if (response.status >= 500) {
        throw std::runtime_error(m_words.title + " is not available now. Please try again.");
    }
    return response;
}

} // namespace quillet::relay

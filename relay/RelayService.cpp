/*
 * Answers the relay's HTTP requests: Handle and HandleQuick both go through Answer, which parses
 * the query and any url-encoded or multipart body, refuses bad input, serves health and metrics
 * itself, and otherwise runs Tidy and then Route to one endpoint. Endpoints read their fields with
 * Single, consult the store and the network adapters, and reply in XML through ReplyWriter. Smart
 * is the network-function path, with a per-account call budget and optional idempotency keys that
 * ClaimKey takes in the store and KeepAnswer answers or releases. The window counters are shared
 * with other instances through BudgetSync, which the constructor builds after everything it uses.
 * HandleQuick runs on the thread that read the request and returns nothing when the request must
 * go to a worker.
 */
#include "relay/RelayService.h"

#include "relay/PictureUpload.h"
#include "relay/RelayReplies.h"
#include "relay/http/ClientAddress.h"
#include "relay/http/Multipart.h"
#include "relay/store/TokenCipher.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quillet::relay {

namespace {

// Tables keyed by address or account stay below this many keys; later keys share one count.
constexpr size_t kMaxKeys = 100000;

// Only a StoreError can be transient; any other exception counts as not transient, so Answer and
// BudgetSyncFailed log it.
bool IsTransient(const std::exception& e) {
    const auto* store = dynamic_cast<const StoreError*>(&e);
    return store && store->Transient();
}

// Every name and every value must pass IsCleanText; an empty parameter list passes.
bool AllClean(const Params& params) {
    return std::all_of(params.begin(), params.end(),
                       [](const auto& p) { return IsCleanText(p.first) && IsCleanText(p.second); });
}

constexpr size_t kMaxIdempotencyKey = 64;
// 86400 seconds; a claim is stored with expiry now plus this.
constexpr int64_t kIdempotencyLifetime = 24 * 3600;
// A write that took its key this long ago and has not answered is taken as lost with the relay
// that ran it: whether it was posted is unknown, so it is never run again under that key.
constexpr int64_t kIdempotencyStale = 60;
// How long a repeat waits for the first request's reply before asking the client to try again.
constexpr auto kIdempotencyWait = std::chrono::seconds(10);

// Accepts 1 to 64 ASCII letters, digits, '-', '_', '.' or ':'. For example "post-1:a" passes,
// while "post 1" fails on the space and an empty key fails outright.
bool IsIdempotencyKey(std::string_view key) {
    return !key.empty() && key.size() <= kMaxIdempotencyKey &&
           std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == ':';
           });
}

// Thrown out of an adapter's admit step when the key already has its answer; no exception type
// of the adapters' own, so none of them catches it on the way.
struct KeyAnswered {
    // The reply to return unchanged: either the answer already kept under the key, or an error.
    HttpResponse response;
};
constexpr size_t kMaxPictures = 4;

// The parts of a multipart body: "pic" parts into uploads, the others into params under the
// limits a query has. A sentence when the body is refused.
std::optional<std::string> ReadForm(std::string_view body, std::string_view boundary,
                                    const QueryLimits& limits, Params& params, Params& uploads) {
    // A MultipartError's text goes back to Answer, which sends it with status 400.
    auto parsed = ParseMultipart(body, boundary);
    if (const auto* error = std::get_if<MultipartError>(&parsed)) {
        return error->text;
    }
    for (FormPart& part : std::get<std::vector<FormPart>>(parsed)) {
        // "pic" parts skip the query limits and stay out of params, so they are neither counted
        // against maxParams nor logged with the other parameters.
        if (part.name == "pic") {
            uploads.emplace_back(std::move(part.name), std::move(part.data));
            continue;
        }
        // params already holds the query's entries, so the limit covers query and body together:
        // with maxParams 3 and two query parameters, the second non-picture part is refused.
        if (params.size() >= limits.maxParams || part.name.size() > limits.maxName ||
            part.data.size() > limits.maxValue) {
            return "a form part is too long, or there are too many";
        }
        params.emplace_back(std::move(part.name), std::move(part.data));
    }
    return std::nullopt;
}

// The pictures of a status as the adapter gets them: checked, cleaned, in order. An error reply
// when one is refused; nothing is kept of any of them then.
std::optional<HttpResponse> CleanPictures(const Params& uploads, const Params& params,
                                          Params& rest) {
    if (uploads.size() > kMaxPictures) {
        return Error("at most " + std::to_string(kMaxPictures) + " pictures go with a status");
    }
    // Fewer alt texts than pictures are allowed; only a surplus is refused.
    if (CountParam(params, "pic_alt") > uploads.size()) {
        return Error("there are more \"pic_alt\" parts than \"pic\" parts");
    }
    // Pictures are cleaned in upload order, and the first refusal names its picture counted from
    // 1: a bad third upload gives "picture 3 ...".
    for (size_t i = 0; i < uploads.size(); ++i) {
        auto clean = CleanUpload(uploads[i].second);
        if (const auto* problem = std::get_if<std::string>(&clean)) {
            return Error("picture " + std::to_string(i + 1) + " " + *problem);
        }
        // Cleaned bytes are appended to rest under "pic", after the other parameters, in upload
        // order.
        rest.emplace_back("pic", std::move(std::get<CleanPicture>(clean).bytes));
    }
    return std::nullopt;
}

HttpResponse NotAllowed() {
    // The Allow header names the only two methods Answer routes.
    HttpResponse res = Error("method not allowed", -1, 405);
    res.headers.emplace_back("Allow", "GET, POST");
    return res;
}

} // namespace

// Counters are 60- or 3600-second windows. Per-key tables are capped at kMaxKeys, or twice that
// for calls and hourly wrong passwords, and the one-key counters at 1. Password hashing gets one
// thread with the queue size from the options. BudgetSync receives all nine counters; it is
// constructed last because its thread uses them, the store and the metrics.
RelayService::RelayService(Store& store, const TokenCipher& cipher, AdapterLookup adapters,
                           PictureLookup pictures, RequestLog& log, RelayOptions options)
    : m_store(store), m_cipher(cipher), m_adapters(std::move(adapters)),
      m_pictures(std::move(pictures)), m_log(log), m_options(std::move(options)),
      m_calls("calls", 60, kMaxKeys * 2), m_wrongPins("wrong pins", 60, kMaxKeys),
      m_allWrongPins("all wrong pins", 60, 1), m_wrongPinsHour("wrong pins hour", 3600, kMaxKeys),
      m_pastCapPins("past cap pins", 60, 1), m_wrongPasswords("wrong passwords", 60, kMaxKeys),
      m_wrongPasswordsHour("wrong passwords hour", 3600, kMaxKeys * 2),
      m_pastLockPasswords("past lock passwords", 3600, kMaxKeys),
      m_creates("creates", 60, kMaxKeys), m_hashing(1, m_options.hashingQueue),
      m_budgetSync(m_store,
                   {&m_calls, &m_wrongPins, &m_allWrongPins, &m_wrongPinsHour, &m_pastCapPins,
                    &m_wrongPasswords, &m_wrongPasswordsHour, &m_pastLockPasswords, &m_creates},
                   std::chrono::milliseconds(m_options.budgetSyncMs),
                   [this](const std::exception& e) { BudgetSyncFailed(e); }) {}

void RelayService::BudgetSyncFailed(const std::exception& e) {
    // Every failure is counted, but only failures that are not transient are logged, so a busy
    // store adds no log lines.
    m_metrics.StoreError();
    if (!IsTransient(e)) {
        m_log.Line(std::string("budget sync: ") + e.what());
    }
}

HttpResponse RelayService::Handle(const HttpRequest& request) {
    try {
        // With quickOnly false, Answer produces a response on every path, which this dereference
        // relies on.
        return *Answer(request, false);
    } catch (const std::exception&) {
        // Even the log or the metrics failing leaves the client a reply in the dialect it reads.
        return Error("internal error", -1, 500);
    }
}

std::optional<HttpResponse> RelayService::HandleQuick(const HttpRequest& request) {
    try {
        // An empty result is passed through; the caller then gives the request to Handle, which
        // parses it again.
        return Answer(request, true);
    } catch (const std::exception&) {
        return Error("internal error", -1, 500);
    }
}

// A network function its adapter answers at once, and no tidying due, which writes.
bool RelayService::Quick(const HttpRequest& request, const Params& params,
                         const Params& uploads) const {
    // A request is not quick when a tidy is due, meaning 60 seconds have passed since the last
    // one, because Answer would run Tidy and write to the store. Uploads and any path other than
    // /intf/smart are never quick.
    if (request.path != "/intf/smart" || !uploads.empty() ||
        m_options.clock() - m_lastTidy.load() >= 60) {
        return false;
    }
    const std::string* sns = FindParam(params, "sns");
    const std::string* category = FindParam(params, "category");
    const auto function = category ? FindNetworkFunction(*category) : std::nullopt;
    // The adapter is looked up only when both sns and a known category are present.
    const NetworkAdapter* adapter = sns && function ? m_adapters(*sns) : nullptr;
    const std::string* token = FindParam(params, "access_token");
    // A missing token reaches AnswersQuickly as an empty string.
    return adapter && adapter->AnswersQuickly(*function, token ? *token : std::string());
}

std::optional<HttpResponse> RelayService::Answer(const HttpRequest& request, bool quickOnly) {
    // Timing starts before parsing, so the logged duration includes it.
    const auto started = std::chrono::steady_clock::now();
    Params params;
    Params uploads;
    QueryError problem = ParseQuery(request.query, params, m_options.queryLimits);
    // Content types are matched by prefix, so suffixes such as a charset or a boundary still
    // match.
    const bool form = request.contentType.starts_with("application/x-www-form-urlencoded");
    const bool multipart = request.contentType.starts_with("multipart/form-data");
    // Declining before the body is read leaves all the multipart work to the worker.
    if (quickOnly && multipart) {
        return std::nullopt; // an upload: pictures to read and clean, never quick
    }
    std::optional<std::string> formProblem;
    // Body fields are parsed only for POST with a clean query, and they are appended after the
    // query's fields in the same list.
    if (problem == QueryError::none && request.method == "POST" && form) {
        problem = ParseQuery(request.body, params, m_options.queryLimits, true);
    } else if (problem == QueryError::none && request.method == "POST" && multipart) {
        const std::string boundary = FormBoundary(request.contentType);
        // A multipart type with no boundary is refused as a form problem, with status 400.
        formProblem = boundary.empty() ? "the multipart body names no boundary"
                                       : ReadForm(request.body, boundary, m_options.queryLimits,
                                                  params, uploads);
    }
    HttpResponse res;
    // Checks run in a fixed order: form problem, then malformed query, then UTF-8, then any other
    // query error as 414. The UTF-8 check runs only when parsing succeeded, so it never judges a
    // partly filled list.
    if (formProblem) {
        res = Error(*formProblem, -1, 400);
    } else if (problem == QueryError::malformed) {
        res = Error("malformed query", -1, 400);
    } else if (problem == QueryError::none && !AllClean(params)) {
        // Refused here, before any store sees it: a text column refuses such bytes.
        res = Error("the query is not valid UTF-8", -1, 400);
    } else if (problem != QueryError::none) {
        res = Error("query too long", -1, 414);
    } else if (request.method != "GET" && request.method != "POST") {
        res = NotAllowed();
    } else if (quickOnly && request.path == "/healthz") {
        return std::nullopt; // the store may be a server's
    } else if (request.path == "/healthz") {
        res = Health(); // before the tidying, which needs the store this checks
    } else if (request.path == "/metrics") {
        res = MetricsText();
    } else if (quickOnly && !Quick(request, params, uploads)) {
        return std::nullopt;
    } else {
        // Tidy and Route share one handler. Store errors are counted; a transient one asks the
        // client to retry, and anything else is logged and answered with 500.
        try {
            Tidy(m_options.clock());
            res = Route(request, params, uploads);
        } catch (const std::exception& e) {
            if (dynamic_cast<const StoreError*>(&e)) {
                m_metrics.StoreError();
            }
            if (IsTransient(e)) {
                res = Error("the store is busy, try again", 1);
            } else {
                m_log.Line(std::string("error: ") + e.what());
                res = Error("internal error", -1, 500);
            }
        }
    }
    // The duration is in milliseconds as a double; metrics receives seconds. Uploads are never
    // passed to the log.
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    m_log.Request(request.remote, request.method, request.path, params, res.status, took.count());
    m_metrics.Request(request.path, res.status, took.count() / 1000);
    return res;
}

void RelayService::Refused(const HttpRequest& request, unsigned status) {
    // An empty method or path is logged as "-", while metrics receives the path as it is, with
    // zero duration.
    m_log.Request(request.remote, request.method.empty() ? "-" : request.method,
                  request.path.empty() ? "-" : request.path, {}, status, 0);
    m_metrics.Request(request.path, status, 0);
}

void RelayService::Tidy(int64_t now) {
    int64_t last = m_lastTidy.load();
    // The compare-exchange lets only one of several threads that see a tidy due run it. With last
    // at 1000, a time of 1059 returns early; at 1060, one thread swaps in 1060 and tidies.
    // m_lastTidy starts at 0, so the first routed request tidies.
    if (now - last < 60 || !m_lastTidy.compare_exchange_strong(last, now)) {
        return;
    }
    m_store.PurgeExpired(now);
    const int removed = m_store.PurgeUnlinkedUsers(now - m_options.unlinkedUserLifetime);
    if (removed > 0) {
        m_log.Line("removed " + std::to_string(removed) +
                   " relay users that never linked an account");
    }
    // purgeGrants is optional, and its cutoff matches the one for unlinked users.
    const int grants =
        m_options.purgeGrants ? m_options.purgeGrants(now - m_options.unlinkedUserLifetime) : 0;
    if (grants > 0) {
        m_log.Line("removed " + std::to_string(grants) +
                   " network grants of accounts no user links");
    }
}

HttpResponse RelayService::Route(const HttpRequest& request, const Params& params,
                                 const Params& uploads) {
    const std::string& path = request.path;
    if (path == "/intf/smart") {
        return Smart(request, params, uploads);
    }
    if (path.starts_with("/pictures/")) {
        // 10 is the length of "/pictures/"; the remainder, possibly empty, is the picture name.
        return PictureFile(request, std::string_view(path).substr(10));
    }
    if (path == "/user/operate") {
        return UserOperate(request, params);
    }
    if (path == "/user/query") {
        return UserQuery(params);
    }
    if (path == "/account/query") {
        return AccountQuery(params);
    }
    if (path == "/user/modifyaccount") {
        return ModifyAccount(params);
    }
    if (path == "/user/login") {
        return UserLogin(params);
    }
    if (path == "/oauth/authorize") {
        return TwitterAuthorize(request, params);
    }
    // "/intf/NET/oauth" starts a sign-in, "/intf/NET/callback" is where it comes back.
    constexpr std::string_view intf = "/intf/";
    const size_t slash = path.find('/', intf.size());
    // The slash is searched for after "/intf/", and it must lie beyond that prefix, so the network
    // name is not empty: "/intf/NET/oauth" gives network "NET" and step "oauth", while
    // "/intf//oauth" falls through to 404.
    if (path.starts_with(intf) && slash != std::string::npos && slash > intf.size()) {
        const std::string network = path.substr(intf.size(), slash - intf.size());
        const std::string_view step = std::string_view(path).substr(slash + 1);
        // An unknown network, or a step other than oauth or callback, ends in 404.
        if ((step == "oauth" || step == "callback") && m_adapters(network)) {
            return step == "oauth" ? SignInForm(request, params, network)
                                   : SignInCallback(request, params, network);
        }
    }
    return Error("unknown address", -1, 404);
}

HttpResponse RelayService::Health() {
    HttpResponse res;
    res.contentType = "text/plain; charset=utf-8";
    // Only a StoreError becomes 503. Health is called outside Answer's handler, so any other
    // exception reaches Handle's 500.
    try {
        m_store.Ping();
        res.body = "ok\n";
    } catch (const StoreError& e) {
        m_metrics.StoreError();
        m_log.Line(std::string("health check: ") + e.what());
        res.status = 503;
        res.body = "store unavailable\n";
    }
    return res;
}

HttpResponse RelayService::MetricsText() const {
    HttpResponse res;
    res.contentType = "text/plain; version=0.0.4; charset=utf-8";
    // Open connections count as 0 when no counter was given.
    res.body = m_metrics.Text(m_options.openConnections ? m_options.openConnections() : 0,
                              m_budgetSync.Syncs());
    return res;
}

HttpResponse RelayService::UserOperate(const HttpRequest& request, const Params& params) {
    const Required method = Single(params, "method");
    if (!method.value) {
        return Error(method.problem);
    }
    if (*method.value == "create") {
        const int64_t now = m_options.clock();
        // The count Add returns is compared with createsPerMinute, per AddressPrefix of the remote
        // address: with 30, a count of 31 within the minute is refused.
        if (m_creates.Add(AddressPrefix(request.remote), now, m_options.createsPerMinute) >
            m_options.createsPerMinute) {
            return Error("too many new users from this address; try again later", 3);
        }
        ReplyWriter w;
        w.Str("ID", m_store.CreateUser(now));
        return Xml(w.Finish());
    }
    // Both add and delete need ID, account_type and account_name.
    if (*method.value != "add" && *method.value != "delete") {
        return Error("unknown method");
    }
    const Required id = Single(params, "ID");
    const Required type = Single(params, "account_type");
    const Required name = Single(params, "account_name");
    for (const Required* r : {&id, &type, &name}) {
        if (!r->value) {
            return Error(r->problem);
        }
    }
    if (*method.value == "delete") {
        // Deleting needs no token; only the three names must match a stored account.
        if (!m_store.DeleteAccount(*id.value, *type.value, *name.value)) {
            return Error("no such account");
        }
        return Ok();
    }
    const Required token = Single(params, "access_token");
    const Required secret = Single(params, "access_secret", true);
    const Required expire = Single(params, "expire_in");
    for (const Required* r : {&token, &secret, &expire}) {
        if (!r->value && !r->problem.empty()) {
            return Error(r->problem);
        }
    }
    // An unparsed expire_in is refused before the adapter is looked up.
    const auto expireIn = ParseInteger(*expire.value);
    if (!expireIn) {
        return Error("expire_in is not an integer");
    }
    // The account type must name a known adapter, checked before the token is tested against the
    // network.
    NetworkAdapter* adapter = m_adapters(*type.value);
    if (!adapter) {
        return Error("unknown account type");
    }
    if (name.value->empty()) {
        return Error("empty account name");
    }
    AccountRecord account{*type.value, *name.value, *token.value,
                          secret.value ? *secret.value : std::string(), *expireIn};
    // Linking needs proof of the account: otherwise anyone could claim a name and later be
    // shown as its owner.
    if (!adapter->TokenValid(account.accountName, {account.accessToken, account.accessSecret})) {
        return Error("the token is not valid for this account");
    }
    // Adding and updating both answer Ok; a missing user and an account owned by another user are
    // refused.
    switch (m_store.AddAccount(*id.value, account)) {
    case AddResult::unknownUser:
        return Error("unknown user");
    case AddResult::ownedByOther:
        return Error("the account is linked to another user");
    case AddResult::added:
    case AddResult::updated:
        break;
    }
    return Ok();
}

HttpResponse RelayService::UserQuery(const Params& params) {
    const Required type = Single(params, "type", true);
    // type is optional, and only "xml" is accepted.
    if (!type.problem.empty()) {
        return Error(type.problem);
    }
    if (type.value && *type.value != "xml") {
        return Error("unknown reply type");
    }
    const Required id = Single(params, "ID");
    if (!id.value) {
        return Error(id.problem);
    }
    if (!m_store.UserExists(*id.value)) {
        return Error("unknown user");
    }
    ReplyWriter w;
    w.BeginList("accounts");
    // Each account is written with its token; the secret is written only when it is not empty.
    for (const AccountRecord& a : m_store.Accounts(*id.value)) {
        w.BeginDict("account");
        w.Str("account_name", a.accountName);
        w.Str("account_type", a.accountType);
        w.Str("access_token", a.accessToken);
        w.Int("expire_in", a.expireIn);
        if (!a.accessSecret.empty()) {
            w.Str("access_secret", a.accessSecret);
        }
        w.EndDict();
    }
    w.EndList();
    return Xml(w.Finish());
}

HttpResponse RelayService::AccountQuery(const Params& params) {
    const Required name = Single(params, "account_name");
    const Required type = Single(params, "account_type");
    const Required token = Single(params, "access_token", true);
    const Required secret = Single(params, "access_secret", true);
    for (const Required* r : {&name, &type, &token, &secret}) {
        if (!r->value && !r->problem.empty()) {
            return Error(r->problem);
        }
    }
    // The reply is always an ID: "None" unless the account exists under a known adapter and the
    // caller proves it with a non-empty token.
    std::string owner = "None";
    NetworkAdapter* adapter = m_adapters(*type.value);
    const auto found = adapter ? m_store.FindAccount(*type.value, *name.value) : std::nullopt;
    if (found && token.value && !token.value->empty()) {
        // The stored credentials prove it, and so do fresh ones from a new sign-in. The caller
        // brings its own secret: the stored one is never filled in for it.
        const Credentials given{*token.value, secret.value ? *secret.value : std::string()};
        // Both fields must match the stored ones; an empty given secret matches only an empty
        // stored secret.
        const bool stored = SameSecret(given.accessToken, found->account.accessToken) &&
                            SameSecret(given.accessSecret, found->account.accessSecret);
        // adapter is not null here, since found needs an adapter. The network is asked only when
        // the stored credentials differ.
        if (stored || adapter->TokenValid(*name.value, given)) {
            owner = found->userId;
        }
    }
    ReplyWriter w;
    w.Str("ID", owner);
    return Xml(w.Finish());
}

HttpResponse RelayService::ModifyAccount(const Params& params) {
    const Required type = Single(params, "account_type");
    const Required name = Single(params, "account_name");
    const Required token = Single(params, "access_token");
    const Required secret = Single(params, "access_secret", true);
    for (const Required* r : {&type, &name, &token, &secret}) {
        if (!r->value && !r->problem.empty()) {
            return Error(r->problem);
        }
    }
    NetworkAdapter* adapter = m_adapters(*type.value);
    const auto found = adapter ? m_store.FindAccount(*type.value, *name.value) : std::nullopt;
    if (!found) {
        return Error("no such account");
    }
    const Credentials given{*token.value, secret.value ? *secret.value : std::string()};
    // New credentials are stored only after the network accepts them for this account name.
    if (!adapter->TokenValid(*name.value, given)) {
        return Error("the token is not valid for this account");
    }
    // A false result, meaning the account could not be updated, is reported as "no such account".
    if (!m_store.UpdateCredentials(*type.value, *name.value, given.accessToken,
                                   given.accessSecret)) {
        return Error("no such account");
    }
    return Ok();
}

HttpResponse RelayService::Smart(const HttpRequest& request, const Params& params,
                                 const Params& uploads) {
    const Required sns = Single(params, "sns");
    const Required token = Single(params, "access_token");
    const Required secret = Single(params, "access_secret", true);
    const Required category = Single(params, "category");
    for (const Required* r : {&sns, &token, &secret, &category}) {
        if (!r->value && !r->problem.empty()) {
            return Error(r->problem);
        }
    }
    NetworkAdapter* adapter = m_adapters(*sns.value);
    if (!adapter) {
        return Error("unknown network");
    }
    const auto function = FindNetworkFunction(*category.value);
    if (!function) {
        return Error("unknown category");
    }
    // The key is optional and checked for its form on every function, but it is used only for
    // write functions.
    const Required key = Single(params, "idempotency_key", true);
    if (!key.value && !key.problem.empty()) {
        return Error(key.problem);
    }
    if (key.value && !IsIdempotencyKey(*key.value)) {
        return Error("idempotency_key must be 1 to 64 letters, digits, '-', '_', '.' or ':'");
    }
    const bool idempotent = key.value && IsWriteFunction(*function);
    Params rest;
    // rest is what the adapter receives: every parameter except the control fields, with cleaned
    // pictures appended later.
    for (const auto& p : params) {
        if (p.first != "sns" && p.first != "access_token" && p.first != "access_secret" &&
            p.first != "category" && p.first != "idempotency_key") {
            rest.push_back(p);
        }
    }
    // Pictures come only as multipart parts: a "pic" in a query would be text taken for bytes.
    const bool pictures = !uploads.empty() || CountParam(params, "pic_alt") > 0;
    // A "pic" in the query or url-encoded body is refused, even when multipart uploads are also
    // present.
    if (CountParam(params, "pic") > 0) {
        return Error("pictures are sent as \"pic\" parts of a multipart/form-data body");
    }
    // pic_alt alone counts as pictures, so it is refused with any function other than
    // update_status.
    if (pictures && *function != NetworkFunction::updateStatus) {
        return Error("pictures go only with update_status");
    }
    if (pictures && !adapter->TakesPictures()) {
        return Error(adapter->Name() + " takes no pictures with a status");
    }
    if (auto refused = CleanPictures(uploads, params, rest)) {
        return std::move(*refused);
    }
    // Counted per account once the token proved good: made-up tokens never reach the table,
    // and several tokens of one account share its budget.
    const int64_t now = m_options.clock();
    std::string scope; // the account's, once a write took its idempotency key
    // The adapter or Scheduling calls admit with the account once its token is proven. A false
    // result refuses the call. The budget is checked before the key is claimed, so a refused call
    // never takes a key.
    const auto admit = [&](const std::string& account) {
        std::string budgetKey = *sns.value;
        // The NUL separator keeps keys distinct: network "ab" with account "c" differs from
        // network "a" with account "bc".
        budgetKey += '\0';
        budgetKey += account;
        if (m_calls.Add(budgetKey, now, m_options.rateLimitPerMinute) >
            m_options.rateLimitPerMinute) {
            return false;
        }
        if (idempotent) {
            // A non-empty scope marks that a key was taken, and it tells the code below to record
            // the outcome.
            scope = budgetKey;
            ClaimKey(scope, *key.value); // throws KeyAnswered when it has an answer
        }
        return true;
    };
    const Credentials credentials{*token.value, secret.value ? *secret.value : std::string()};
    const bool scheduling = *function == NetworkFunction::updateStatus &&
                            std::any_of(rest.begin(), rest.end(),
                                        [](const auto& p) { return p.first == "scheduled_at"; });
    ReplyWriter w;
    std::optional<HttpResponse> kept; // a reply of the relay's own (scheduled posts)
    try {
        // Relay-served functions and scheduled posts return a whole reply of their own; other
        // functions write into w, and a false result from Call means admit refused.
        if (ServedByRelay(*function) || scheduling) {
            kept = Scheduling(*function, rest, *adapter, credentials, admit);
        } else if (!adapter->Call(*function, rest, credentials, w, admit, request.remote)) {
            return Error("too many requests; try again later", 3);
        }
    } catch (const KeyAnswered& answered) {
        return answered.response;
    } catch (...) {
        // The client is told the write failed, as with a refusal, and may send it again.
        if (!scope.empty()) {
            // The key is released, as for a refusal, and the exception goes on to Answer's
            // handler.
            KeepAnswer(scope, *key.value, {}, true);
        }
        throw;
    }
    if (kept) {
        if (!scope.empty()) {
            // A kept reply containing "<_error " counts as refused and gives its key back.
            KeepAnswer(scope, *key.value, kept->body,
                       kept->body.find("<_error ") != std::string::npos);
        }
        return std::move(*kept);
    }
    std::vector<SharedPart> shared;
    // The recorded reply is the body with its shared parts spliced in; a reply that w marks as
    // refused releases the key instead.
    std::string body = w.Finish(shared);
    if (!scope.empty()) {
        KeepAnswer(scope, *key.value, Spliced(body, shared), w.Refused());
    }
    HttpResponse res = Xml(std::move(body));
    // Shared parts and the delivered record move into the response for the server.
    res.shared = std::move(shared);
    res.delivered = w.TakeDelivered();
    return res;
}

void RelayService::ClaimKey(const std::string& scope, const std::string& key) {
    // The store is polled every 20 ms for up to 10 seconds of steady time, while staleness is
    // judged with the relay clock: a claim made at 1000 is stale at 1060 and is answered with an
    // error, never run again.
    const auto deadline = std::chrono::steady_clock::now() + kIdempotencyWait;
    for (;;) {
        const int64_t now = m_options.clock();
        const IdempotencyClaim claim =
            m_store.ClaimIdempotencyKey(scope, key, now, now + kIdempotencyLifetime);
        // Claimed means this request now holds the key and may run the write.
        if (claim.state == IdempotencyClaim::State::claimed) {
            return;
        }
        if (claim.state == IdempotencyClaim::State::answered) {
            // An answered key replays the first request's stored reply.
            throw KeyAnswered{Xml(claim.reply)};
        }
        if (now - claim.claimedAt >= kIdempotencyStale) {
            throw KeyAnswered{Error("the first request with this idempotency_key never finished, "
                                    "so whether it took effect is unknown; look before sending "
                                    "it again under a new key")};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw KeyAnswered{
                Error("a request with this idempotency_key is still running; try again", 1)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A refusal or a failure is given its key back for a retry. The reply of a write that was done
// is the client's whatever becomes of its record: a record that failed leaves the key taken and
// its repeats told the outcome is unknown, never run again.
void RelayService::KeepAnswer(const std::string& scope, const std::string& key,
                              const std::string& reply, bool refused) {
    // A failure to record is counted and logged, not thrown, so the client still gets its reply.
    try {
        if (refused) {
            m_store.ReleaseIdempotencyKey(scope, key);
        } else {
            m_store.AnswerIdempotencyKey(scope, key, reply);
        }
    } catch (const std::exception& e) {
        m_metrics.StoreError();
        m_log.Line(std::string("idempotency record: ") + e.what());
    }
}

HttpResponse RelayService::PictureFile(const HttpRequest& request, std::string_view name) {
    const auto picture = m_pictures(name);
    // A missing picture gets a plain-text 404, not the XML error dialect.
    if (!picture) {
        HttpResponse res;
        res.status = 404;
        res.contentType = "text/plain; charset=utf-8";
        res.body = "no such picture\n";
        return res;
    }
    // An entity tag is sent quoted, whether or not the picture's own value carries the quotes.
    const std::string etag =
        picture->etag.starts_with('"') ? picture->etag : "\"" + picture->etag + "\"";
    HttpResponse res;
    // Cached for one day, and revalidated with the entity tag.
    res.headers.emplace_back("Cache-Control", "public, max-age=86400");
    res.headers.emplace_back("ETag", etag);
    // Status 304 is sent when If-None-Match is "*" or contains the tag anywhere, which covers a
    // list of tags. It keeps the ETag and Cache-Control headers, and its content type is cleared.
    if (!request.ifNoneMatch.empty() &&
        (request.ifNoneMatch == etag || request.ifNoneMatch.find(etag) != std::string::npos ||
         request.ifNoneMatch == "*")) {
        res.status = 304;
        res.contentType.clear();
        return res;
    }
    res.contentType = picture->contentType;
    res.body = picture->bytes;
    return res;
}

} // namespace quillet::relay

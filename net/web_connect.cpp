#include "net/web_connect.h"

#include "core/Global.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "net/CurlLibrary.h"
#include "platform/Graphic.h"
#include "platform/MessagePump.h"
#include "platform/Text.h"

#include <algorithm>
#include <chrono>

namespace quillet {

namespace {

constexpr int MaxRetries = 3;
constexpr const char* AgentName = "Quillet/0.1";

std::atomic<long> g_connectMs{TRequestTimeouts{}.connectMs};
std::atomic<long> g_stallSeconds{TRequestTimeouts{}.stallSeconds};
std::atomic<void (*)()> g_requestSent{nullptr};
std::atomic<long> g_totalMs{TRequestTimeouts{}.totalMs};

// What a transfer's callbacks share: where the body goes, its cap, the caller's cancel flag and
// when a byte last moved (the stall guard).
struct TSink {
    std::string* Stream;
    size_t Limit;
    const std::atomic<bool>* Cancel = nullptr;
    std::chrono::steady_clock::time_point LastMoved = std::chrono::steady_clock::now();
    curl_off_t Moved = 0;
    bool SentNoted = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TSink*>(userdata);
    const size_t bytes = size * count;
    if (sink->Stream->size() + bytes > sink->Limit)
        return 0; // aborts the transfer
    sink->Stream->append(data, bytes);
    return bytes;
}

// Parameters whose values open a user's accounts: a query string carrying one ends up in
// every proxy's access log, so such a request goes as a form body instead.
bool IsCredentialName(std::string_view name) {
    for (std::string_view secret : {"access_token", "access_secret", "ID", "pincode"})
        if (SameTextAscii(name, secret))
            return true;
    return false;
}

struct TCurlCleanup {
    void operator()(CURL* curl) const { Curl().EasyCleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, TCurlCleanup>;

// Ends a transfer that its caller has given up, or that has moved no byte for the stall time.
// (libcurl's own low-speed check averages over several seconds and counts the bytes sent, so a
// POST answered by silence would hold on long after the stall time.)
int CheckProgress(void* data, curl_off_t, curl_off_t received, curl_off_t toSend, curl_off_t sent) {
    auto* sink = static_cast<TSink*>(data);
    if (sink->Cancel && sink->Cancel->load(std::memory_order_acquire))
        return 1;
    if (toSend > 0 && sent == toSend && !sink->SentNoted) {
        sink->SentNoted = true;
        if (void (*hook)() = g_requestSent.load())
            hook();
    }
    const auto now = std::chrono::steady_clock::now();
    if (received + sent != sink->Moved) {
        sink->Moved = received + sent;
        sink->LastMoved = now;
        return 0;
    }
    return now - sink->LastMoved >= std::chrono::seconds(g_stallSeconds.load()) ? 1 : 0;
}

CurlHandle OpenRequest(const std::string& url, TSink& sink, const std::atomic<bool>* cancel) {
    const TCurlLibrary& lib = Curl();
    if (!lib.Loaded())
        return nullptr; // the request goes unanswered, as one the network lost
    CurlHandle curl(lib.EasyInit());
    if (!curl)
        return curl;
    CURL* h = curl.get();
    // Named as libcurl's own function, so its type-checking macro still checks every value.
    const auto curl_easy_setopt = lib.EasySetopt;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, AgentName);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Picture addresses come from other people's statuses: nothing but the web is fetched,
    // neither asked for nor reached through a redirect (file://, smb://, gopher://, ...).
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, g_connectMs.load());
    // A server trickling a few bytes a second passes the stall guard: the whole request ends.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, g_totalMs.load());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    sink.Cancel = cancel;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return curl;
}

void Perform(CURL* curl, std::string& stream) {
    const size_t before = stream.size();
    if (Curl().EasyPerform(curl) == CURLE_WRITE_ERROR)
        stream.resize(before); // an over-long reply is dropped whole, never half-read
}

// Keeps the installed pump dispatching while the calling thread waits for done.
void WaitPumping(const std::function<bool()>& done) {
    if (TMessagePump* pump = CurrentMessagePump())
        pump->Run(done);
}

void BackOff(int attempt) {
    const auto delay = std::chrono::milliseconds(100 << attempt);
    std::atomic<bool> slept{false};
    // Joined however the wait ends: a handler run during it may throw.
    std::jthread sleeper([&] {
        std::this_thread::sleep_for(delay);
        slept.store(true, std::memory_order_release);
        WakeMessagePump();
    });
    WaitPumping([&] { return slept.load(std::memory_order_acquire); });
}

// The seconds a rate-limit reply says to wait ("_retry_after"); 0 when it says none.
int64_t RetryAfterOf(TNodeDict& dict) {
    TNode* node = dict.GetByKey("_retry_after");
    try {
        return node ? std::max<int64_t>(0, node->AsInteger()) : 0;
    } catch (const EConvertError&) {
        return 0;
    }
}

// The numeric "_error_code" of an error reply, or false when the reply is no error reply
// or its code is not a number.
bool ErrorCodeOf(TNodeDict& dict, int64_t& code) {
    if (!dict.ContainsKey("_error"))
        return false;
    TNode* node = dict.GetByKey("_error_code");
    if (!node)
        return false;
    try {
        code = node->AsInteger();
        return true;
    } catch (const EConvertError&) {
        return false;
    }
}

} // namespace

void SetRequestTimeouts(TRequestTimeouts timeouts) {
    g_connectMs = timeouts.connectMs;
    g_stallSeconds = timeouts.stallSeconds;
    g_totalMs = timeouts.totalMs;
}

void SetRequestSentHook(void (*hook)()) {
    g_requestSent = hook;
}

TRequestTimeouts RequestTimeouts() {
    return {g_connectMs.load(), g_stallSeconds.load(), g_totalMs.load()};
}

TFormRequest SplitCredentials(const std::string& url) {
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return {url, ""};
    const size_t end = std::min(url.find('#', query), url.size());
    for (size_t at = query + 1; at < end;) {
        const size_t next = std::min(url.find('&', at), end);
        const std::string_view pair = std::string_view(url).substr(at, next - at);
        if (IsCredentialName(pair.substr(0, pair.find('='))))
            return {url.substr(0, query), url.substr(query + 1, end - query - 1)};
        at = next + 1;
    }
    return {url, ""};
}

TWebThread::TWebThread(std::string url, std::string body, std::string& stream, size_t maxBytes)
    : Stream(stream), URL(std::move(url)), PostBody(std::move(body)), MaxBytes(maxBytes) {}

TWebThread::~TWebThread() {
    // Reached before the worker has finished only when the wait was left by an exception of
    // a handler run during it: nobody wants the reply any more.
    m_cancel.store(true, std::memory_order_release);
    if (m_thread.joinable())
        m_thread.join();
}

void TWebThread::Start() {
    m_thread = std::thread([this] { Execute(); });
}

void TWebThread::Execute() {
    try {
        if (!Parts.empty())
            HttpPostParts(URL, Parts, Stream, &m_cancel, MaxBytes);
        else if (!PostBody.empty())
            HttpPost(URL, PostBody, Stream, &m_cancel, MaxBytes);
        else
            HttpGet(URL, Stream, &m_cancel, MaxBytes);
    } catch (...) {
        // The stream keeps what arrived before the failure; the wait must end regardless.
    }
    m_finished.store(true, std::memory_order_release);
    // Through the guarded wake: the pump may be uninstalled between a read and its use here.
    WakeMessagePump();
}

void TWebThread::WaitFor() {
    WaitPumping([this] { return Finished(); });
    if (m_thread.joinable())
        m_thread.join();
}

void HttpPost(const std::string& url, const std::string& body, std::string& stream,
              const std::atomic<bool>* cancel, size_t maxBytes) {
    TSink sink{&stream, maxBytes};
    CurlHandle curl = OpenRequest(url, sink, cancel);
    if (!curl)
        return;
    const auto curl_easy_setopt = Curl().EasySetopt;
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    Perform(curl.get(), stream);
}

void HttpPostParts(const std::string& url, const std::vector<TFormPart>& parts, std::string& stream,
                   const std::atomic<bool>* cancel, size_t maxBytes) {
    TSink sink{&stream, maxBytes};
    CurlHandle curl = OpenRequest(url, sink, cancel);
    if (!curl)
        return;
    const TCurlLibrary& lib = Curl();
    const std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(lib.MimeInit(curl.get()),
                                                                lib.MimeFree);
    if (!mime)
        return;
    for (const TFormPart& part : parts) {
        curl_mimepart* p = lib.MimeAddpart(mime.get());
        lib.MimeName(p, part.Name.c_str());
        lib.MimeData(p, part.Data.data(), part.Data.size());
        if (!part.FileName.empty())
            lib.MimeFilename(p, part.FileName.c_str());
        if (!part.ContentType.empty())
            lib.MimeType(p, part.ContentType.c_str());
    }
    const auto curl_easy_setopt = lib.EasySetopt;
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    Perform(curl.get(), stream);
}

void HttpGet(const std::string& url, std::string& stream, const std::atomic<bool>* cancel,
             size_t maxBytes) {
    TSink sink{&stream, maxBytes};
    CurlHandle curl = OpenRequest(url, sink, cancel);
    if (!curl)
        return;
    Perform(curl.get(), stream);
}

void RequestStream(const std::string& url, std::string& stream) {
    const TFormRequest request = SplitCredentials(url);
    TWebThread thread(request.URL, request.Body, stream);
    thread.Start();
    thread.WaitFor();
}

namespace {

std::unique_ptr<TNodeDict> TreeOf(const std::string& text) {
    try {
        return ParseReply(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The relay's error codes mapped (see RequestChecked) over replies fetched by fetch.
template <typename Fetch>
std::unique_ptr<TNodeDict> Checked(const std::string& url, const Fetch& fetch) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<TNodeDict> tree = fetch();
        if (!tree)
            throw EConnectError(url);
        int64_t code = 0;
        if (!ErrorCodeOf(*tree, code))
            return tree;
        if (code == 2)
            throw EAccountExpiredError();
        if (code == 3)
            throw ERateLimitError(RetryAfterOf(*tree));
        if (code != 0 && code != 1)
            return tree;
        if (attempt == MaxRetries)
            throw EConnectError(url);
        BackOff(attempt);
    }
}

} // namespace

std::string RequestText(const std::string& url) {
    std::string text;
    RequestStream(url, text);
    return text;
}

std::unique_ptr<TNodeDict> RequestTree(const std::string& url) {
    // Outside the try: what a handler run during the wait throws (a nested request's
    // EAccountExpiredError, say) belongs to the caller as it is.
    return TreeOf(RequestText(url));
}

std::unique_ptr<TNodeDict> RequestChecked(const std::string& url) {
    return Checked(url, [&] { return RequestTree(url); });
}

std::unique_ptr<TNodeDict> RequestChecked(const std::string& url,
                                          const std::vector<TFormPart>& parts) {
    return Checked(url, [&] {
        std::string text;
        TWebThread thread(url, "", text);
        thread.Parts = parts;
        thread.Start();
        thread.WaitFor();
        return TreeOf(text);
    });
}

std::unique_ptr<TGraphic> DownloadPicture(const std::string& url) {
    const std::string key = CacheFileName(url);
    if (std::unique_ptr<TGraphic> cached = Cache().LoadPicture(key))
        return cached;
    std::string bytes;
    // Picture addresses are other people's: fetched as they are, never as a form.
    TWebThread thread(url, "", bytes, MaxPictureBytes);
    thread.Start();
    thread.WaitFor();
    std::unique_ptr<TGraphic> picture;
    try {
        picture = PictureFromStream(bytes);
    } catch (const Exception&) {
        return LoadPictureFile(std::string(BrokenImageFile)); // corrupt picture data
    }
    // A picture the cache cannot keep shows the fallback, as a corrupt one does.
    if (picture && !Cache().SavePicture(key, *picture))
        return LoadPictureFile(std::string(BrokenImageFile));
    return picture;
}

} // namespace quillet

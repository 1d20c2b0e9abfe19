#include "net/web_connect.h"

#include "core/Global.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "platform/Graphic.h"
#include "platform/MessagePump.h"

#include <chrono>
#include <curl/curl.h>
#include <mutex>

namespace quillet {

namespace {

constexpr int MaxRetries = 3;
constexpr const char* AgentName = "Quillet/0.1";

std::atomic<long> g_connectMs{TRequestTimeouts{}.connectMs};
std::atomic<long> g_stallSeconds{TRequestTimeouts{}.stallSeconds};

void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t count, void* userdata) {
    auto* stream = static_cast<std::string*>(userdata);
    const size_t bytes = size * count;
    if (stream->size() + bytes > MaxReplyBytes)
        return 0; // aborts the transfer
    stream->append(data, bytes);
    return bytes;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Ends a transfer that its caller has given up (the progress callback's non-zero answer).
int StopWhenCancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load(std::memory_order_acquire) ? 1 : 0;
}

CurlHandle OpenRequest(const std::string& url, std::string& stream,
                       const std::atomic<bool>* cancel) {
    EnsureCurlInitialised();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return curl;
    CURL* h = curl.get();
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
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, g_stallSeconds.load());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &stream);
    if (cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StopWhenCancelled);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    return curl;
}

void Perform(CURL* curl, std::string& stream) {
    const size_t before = stream.size();
    if (curl_easy_perform(curl) == CURLE_WRITE_ERROR)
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
}

TRequestTimeouts RequestTimeouts() {
    return {g_connectMs.load(), g_stallSeconds.load()};
}

TWebThread::TWebThread(std::string url, std::string body, std::string& stream)
    : Stream(stream), URL(std::move(url)), PostBody(std::move(body)) {}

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
        if (!PostBody.empty())
            HttpPost(URL, PostBody, Stream, &m_cancel);
        else
            HttpGet(URL, Stream, &m_cancel);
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
              const std::atomic<bool>* cancel) {
    CurlHandle curl = OpenRequest(url, stream, cancel);
    if (!curl)
        return;
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    Perform(curl.get(), stream);
}

void HttpGet(const std::string& url, std::string& stream, const std::atomic<bool>* cancel) {
    CurlHandle curl = OpenRequest(url, stream, cancel);
    if (!curl)
        return;
    Perform(curl.get(), stream);
}

void RequestStream(const std::string& url, std::string& stream) {
    TWebThread thread(url, "", stream);
    thread.Start();
    thread.WaitFor();
}

std::string RequestText(const std::string& url) {
    std::string text;
    RequestStream(url, text);
    return text;
}

std::unique_ptr<TNodeDict> RequestTree(const std::string& url) {
    // Outside the try: what a handler run during the wait throws (a nested request's
    // EAccountExpiredError, say) belongs to the caller as it is.
    const std::string text = RequestText(url);
    try {
        return ParseReply(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::unique_ptr<TNodeDict> RequestChecked(const std::string& url) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<TNodeDict> tree = RequestTree(url);
        if (!tree)
            throw EConnectError(url);
        int64_t code = 0;
        if (!ErrorCodeOf(*tree, code))
            return tree;
        if (code == 2)
            throw EAccountExpiredError();
        if (code == 3)
            throw ERateLimitError();
        if (code != 0 && code != 1)
            return tree;
        if (attempt == MaxRetries)
            throw EConnectError(url);
        BackOff(attempt);
    }
}

std::unique_ptr<TGraphic> DownloadPicture(const std::string& url) {
    const std::string key = CacheFileName(url);
    if (std::unique_ptr<TGraphic> cached = Cache().LoadPicture(key))
        return cached;
    std::string bytes;
    RequestStream(url, bytes);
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

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillet {

class TNodeDict;
class TGraphic;

// A reply larger than this is dropped whole: the request then counts as unanswered.
constexpr size_t MaxReplyBytes = 64u << 20;
// A picture larger than this is dropped whole and shows the fallback picture; the relay takes
// pictures of up to this size with a status.
constexpr size_t MaxPictureBytes = 5u << 20;

// One part of a multipart/form-data body: a plain value, or a file when FileName is set.
struct TFormPart {
    std::string Name;
    std::string Data;
    std::string FileName;
    std::string ContentType;
};

// A relay address split for sending: when its query carries a credential (access_token,
// access_secret, the relay user ID, a PIN) the query becomes a form body posted to the bare
// address, since query strings end up in every proxy's access log; otherwise Body is empty.
struct TFormRequest {
    std::string URL;
    std::string Body;
};
TFormRequest SplitCredentials(const std::string& url);

// One request on its own worker thread. The caller owns Stream and must not touch it until
// the thread has finished; the finished flag is the only value shared meanwhile.
class TWebThread {
public:
    // A non-empty body is sent as a POST form; a reply longer than maxBytes is dropped whole.
    TWebThread(std::string url, std::string body, std::string& stream,
               size_t maxBytes = MaxReplyBytes);
    ~TWebThread(); // joins
    TWebThread(const TWebThread&) = delete;
    TWebThread& operator=(const TWebThread&) = delete;

    void Start();
    bool Finished() const { return m_finished.load(std::memory_order_acquire); }
    // Keeps the installed message pump dispatching until the worker has finished, then joins.
    void WaitFor();

    std::string& Stream;
    const std::string URL;
    const std::string PostBody;
    const size_t MaxBytes;
    // Set before Start: the request is then a multipart POST of these parts (PostBody unused).
    std::vector<TFormPart> Parts;

private:
    void Execute();

    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_cancel{false};
    std::thread m_thread;
};

// Time limits of every request: connecting, a stall with no byte received, and the whole
// request from start to end (a server trickling a byte now and then never stalls). A request
// that hits any ends with what arrived before it (usually nothing).
struct TRequestTimeouts {
    long connectMs = 10000;
    long stallSeconds = 30;
    long totalMs = 60000;
};
void SetRequestTimeouts(TRequestTimeouts timeouts);
TRequestTimeouts RequestTimeouts();
// Called on a request's worker thread once its whole body has been handed to the system, before
// the reply is read (tests stop the process there); null: nothing is called.
void SetRequestSentHook(void (*hook)());

// The byte transfers, run on the calling thread; both append the response body to stream
// whatever the HTTP status. Only http and https are fetched, for the address and every
// redirect; any other scheme appends nothing. A transfer stops early once *cancel is set.
void HttpPost(const std::string& url, const std::string& body, std::string& stream,
              const std::atomic<bool>* cancel = nullptr, size_t maxBytes = MaxReplyBytes);
void HttpGet(const std::string& url, std::string& stream, const std::atomic<bool>* cancel = nullptr,
             size_t maxBytes = MaxReplyBytes);
// A POST of parts as multipart/form-data.
void HttpPostParts(const std::string& url, const std::vector<TFormPart>& parts, std::string& stream,
                   const std::atomic<bool>* cancel = nullptr, size_t maxBytes = MaxReplyBytes);

// A relay request: sent as SplitCredentials says, the reply appended to stream.
void RequestStream(const std::string& url, std::string& stream);
std::string RequestText(const std::string& url);
// The reply read as a tree, or nullptr when nothing readable came back. An exception raised by
// a handler run during the wait (a nested request's) passes unchanged.
std::unique_ptr<TNodeDict> RequestTree(const std::string& url);
// As RequestTree, with the relay's error codes mapped: 0 and 1 are retried (bounded), 2 raises
// EAccountExpiredError, 3 ERateLimitError; no tree at all raises EConnectError with the URL.
std::unique_ptr<TNodeDict> RequestChecked(const std::string& url);
// As RequestChecked, posting parts as multipart/form-data to url (which carries no query): the
// form for a status with pictures, whose bytes no query could carry.
std::unique_ptr<TNodeDict> RequestChecked(const std::string& url,
                                          const std::vector<TFormPart>& parts);
// The picture at url, from the picture cache when there; nullptr when nothing usable arrived.
std::unique_ptr<TGraphic> DownloadPicture(const std::string& url);

} // namespace quillet

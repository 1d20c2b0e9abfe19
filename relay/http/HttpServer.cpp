#include "relay/http/HttpServer.h"

// Boost 1.74's Asio needs <utility> before it under GCC 12 in C++20 mode: HttpServer.h
// brings it in first.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <sys/resource.h>
#include <thread>
#include <utility>

namespace quillet::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Each connection's stream runs on the loop of one I/O thread, named by its exact type: behind
// the default type-erased executor every operation copied the executor onto the heap.
using IoExecutor = asio::io_context::executor_type;
using Strand = asio::strand<IoExecutor>;
using Stream = beast::basic_stream<tcp, IoExecutor>;
using Socket = Stream::socket_type;

namespace {

using Parser = http::request_parser<http::string_body>;

// A fresh parser with the server's limits.
void StartParser(std::optional<Parser>& parser, const HttpLimits& limits) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.maxHeader));
    // The header decides between the two limits (BodyLimitFor); until then the larger holds.
    parser->body_limit(std::max(limits.maxBody, limits.maxUploadBody));
}

bool EqualNoCase(std::string_view a, std::string_view b);

// Once the header is read: a multipart POST may be as long as an upload, anything else as
// long as a form. False when the declared length is over that already.
bool BodyLimitFor(Parser& parser, const HttpLimits& limits) {
    const auto& req = parser.get();
    const auto type = req[http::field::content_type];
    constexpr std::string_view kMultipart = "multipart/form-data";
    const bool upload = req.method() == http::verb::post && type.size() >= kMultipart.size() &&
                        EqualNoCase(std::string_view(type.data(), kMultipart.size()), kMultipart);
    const size_t limit = upload ? limits.maxUploadBody : limits.maxBody;
    parser.body_limit(limit);
    const auto length = parser.content_length();
    return !length || *length <= limit;
}

// What a request the parser refused is answered with.
http::status RefusalFor(beast::error_code ec) {
    if (ec == http::error::header_limit) {
        return http::status::request_header_fields_too_large;
    }
    if (ec == http::error::body_limit) {
        return http::status::payload_too_large;
    }
    return http::status::bad_request;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// What a parsed request must still be refused for, or 0. A transfer coding other than plain
// "chunked" leaves the body's end unknown: reading on would take the body for the next request.
unsigned Unframed(const http::request<http::string_body>& req) {
    const auto te = req.find(http::field::transfer_encoding);
    if (te != req.end() &&
        (req.count(http::field::transfer_encoding) != 1 ||
         !EqualNoCase(std::string_view(te->value().data(), te->value().size()), "chunked"))) {
        return static_cast<unsigned>(http::status::not_implemented);
    }
    if (req.version() >= 11 && req.count(http::field::host) != 1) {
        return static_cast<unsigned>(http::status::bad_request);
    }
    return 0;
}

// Every X-Forwarded-For field, joined as one list.
std::string ForwardedFor(const http::request<http::string_body>& req) {
    std::string list;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
        if (!list.empty()) {
            list += ',';
        }
        list.append(it->value().data(), it->value().size());
    }
    return list;
}

HttpRequest RequestFrom(const http::request<http::string_body>& req, const std::string& peer,
                        const HttpLimits& limits) {
    HttpRequest in;
    in.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    in.path = std::string(target.substr(0, q));
    in.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    in.body = req.body();
    in.contentType = std::string(req[http::field::content_type]);
    in.ifNoneMatch = std::string(req[http::field::if_none_match]);
    in.cookie = std::string(req[http::field::cookie]);
    in.origin = std::string(req[http::field::origin]);
    in.host = std::string(req[http::field::host]);
    in.remote = limits.trustedProxies.Empty()
                    ? peer
                    : limits.trustedProxies.Client(peer, ForwardedFor(req));
    return in;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

// A reply's status line and fields, as Beast's serializer wrote them (the same fields in the
// same order) at a fraction of its cost. Keep-alive is the default from HTTP/1.1 on, and must
// be asked for before; the body is always framed by its length.
void WriteHead(std::string& out, unsigned version, bool keepAlive, const HttpResponse& res) {
    out.clear();
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += std::to_string(res.status);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    AppendField(out, "Server", "quillet-relay");
    if (!res.contentType.empty()) {
        AppendField(out, "Content-Type", res.contentType);
    }
    for (const auto& [name, value] : res.headers) {
        AppendField(out, name, value);
    }
    if (version >= 11 && !keepAlive) {
        AppendField(out, "Connection", "close");
    } else if (version < 11 && keepAlive) {
        AppendField(out, "Connection", "keep-alive");
    }
    AppendField(out, "Content-Length", std::to_string(SplicedSize(res.body, res.shared)));
    out += "\r\n";
}

// The body's pieces in order, the shared parts between the pieces of its own text: written
// with the head in one gathered write, none of them copied.
void AppendBody(std::vector<asio::const_buffer>& out, const HttpResponse& res) {
    size_t done = 0;
    for (const SharedPart& part : res.shared) {
        out.push_back(asio::buffer(res.body.data() + done, part.at - done));
        out.push_back(asio::buffer(*part.text));
        done = part.at;
    }
    out.push_back(asio::buffer(res.body.data() + done, res.body.size() - done));
}

class Session;

// The open connections, oldest first, so that the one idle the longest can be closed when the
// server is full.
class Sessions {
public:
    using Entry = std::list<std::weak_ptr<Session>>::iterator;

    Entry Add(const std::shared_ptr<Session>& s) {
        const std::lock_guard lock(m_mutex);
        return m_list.insert(m_list.end(), s);
    }
    void Remove(Entry e) {
        const std::lock_guard lock(m_mutex);
        m_list.erase(e);
    }
    size_t Count() {
        const std::lock_guard lock(m_mutex);
        return m_list.size();
    }
    // Closes up to n of the oldest connections that wait for a request; false when none did.
    bool CloseOldestIdle(size_t n = 1);
    // From now on each connection closes after its reply.
    void Drain() { m_draining = true; }
    bool Draining() const { return m_draining; }

private:
    std::atomic<bool> m_draining{false};
    std::mutex m_mutex;
    std::list<std::weak_ptr<Session>> m_list;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, const HttpHandler& handler, const QuickHandler& quick,
            const RefusalHandler& refused, const HttpLimits& limits, Sessions& sessions,
            asio::io_context& workers)
        : m_remote(PeerAddress(socket)), m_stream(std::move(socket)), m_handler(handler),
          m_quick(quick), m_refused(refused), m_limits(limits), m_sessions(sessions),
          m_workers(workers) {}

    ~Session() {
        if (m_entry) {
            m_sessions.Remove(*m_entry);
        }
    }

    void Start() {
        m_entry = m_sessions.Add(shared_from_this());
        asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->Read(); });
    }

    // From any thread: ends the connection on its own strand when it waits for a request and
    // was not picked already; whether it was picked now.
    bool EvictIfIdle() {
        if (!m_idle || m_evicted.exchange(true)) {
            return false;
        }
        asio::post(m_stream.get_executor(),
                   [self = shared_from_this()] { self->m_stream.close(); });
        return true;
    }

private:
    void Read() {
        m_idle = true;
        StartParser(m_parser, m_limits);
        m_stream.expires_after(m_limits.idle);
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec) {
        // Still idle while the body comes: a connection trickling one may be evicted as before.
        if (ec) {
            return OnRead(ec);
        }
        if (!BodyLimitFor(*m_parser, m_limits)) {
            m_idle = false;
            if (m_evicted) {
                return;
            }
            return Refuse(http::status::payload_too_large);
        }
        http::async_read(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        m_idle = false;
        if (m_evicted || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::connection_reset || ec == asio::error::eof) {
            return Close();
        }
        if (ec) {
            return Refuse(RefusalFor(ec));
        }
        const auto& req = m_parser->get();
        if (req.target().size() > m_limits.maxTarget) {
            return Refuse(http::status::uri_too_long);
        }
        if (const unsigned status = Unframed(req)) {
            return Refuse(static_cast<http::status>(status));
        }
        HttpRequest in = RequestFrom(req, m_remote, m_limits);
        const unsigned version = req.version();
        const bool keepAlive = req.keep_alive();
        const bool headOnly = req.method() == http::verb::head;
        if (m_quick) {
            if (std::optional<HttpResponse> res = Guarded([&] { return m_quick(in); })) {
                return Write(version, keepAlive, std::move(*res), headOnly);
            }
        }
        // The next request is read only once this reply is written, so pipelined replies keep
        // their order whichever thread answers each.
        asio::post(m_workers, [self = shared_from_this(), in = std::move(in), version, keepAlive,
                               headOnly]() mutable {
            HttpResponse res = self->Guarded([&] { return self->m_handler(in); });
            asio::post(self->m_stream.get_executor(),
                       [self, res = std::move(res), version, keepAlive, headOnly]() mutable {
                           self->Write(version, keepAlive, std::move(res), headOnly);
                       });
        });
    }

    // The peer stays the same for the connection's life: asked once, not on every request.
    static std::string PeerAddress(const Socket& socket) {
        beast::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        return ec ? std::string() : CanonicalAddress(peer.address().to_string());
    }

    // The handler's answer, or a plain server error when it throws.
    template <typename F>
    static auto Guarded(F&& handle) -> decltype(handle()) {
        try {
            return handle();
        } catch (const std::exception&) {
            // The handler answers its own failures in its own dialect; this is the last resort.
            HttpResponse err;
            err.status = 500;
            err.contentType = "text/plain; charset=utf-8";
            err.body = "internal error\n";
            return err;
        }
    }

    // A reply to HEAD has the fields the reply to GET would have, and no body.
    void Write(unsigned version, bool keepAlive, HttpResponse res, bool headOnly = false) {
        // Both stay in the session until the write completes; the head's buffer is reused.
        m_reply = std::move(res);
        keepAlive = keepAlive && !m_sessions.Draining();
        WriteHead(m_head, version, keepAlive, m_reply);
        m_bytes.clear();
        m_bytes.push_back(asio::buffer(m_head));
        if (!headOnly) {
            AppendBody(m_bytes, m_reply);
        }
        m_stream.expires_after(m_limits.idle);
        // A view of the list, not a copy: the write's state stays off the heap.
        asio::async_write(
            m_stream, std::span<const asio::const_buffer>(m_bytes),
            [self = shared_from_this(), keepAlive, headOnly](beast::error_code ec, std::size_t) {
                // A cached page the cache has let go is not held on to by an idle connection.
                self->m_reply.shared.clear();
                std::function<void()> delivered = std::move(self->m_reply.delivered);
                self->m_reply.delivered = nullptr;
                if (!ec && !headOnly && delivered) {
                    // At once, on this thread: a poll on another connection must not be given
                    // again what this reply gave, and the next request here must see it. It is
                    // a short store write at most.
                    try {
                        delivered();
                    } catch (const std::exception&) {
                        // The client has its reply; what was to follow it is done again next
                        // time.
                    }
                }
                self->Next(ec, keepAlive);
            });
    }

    // After a reply: the next request, or the end of the connection.
    void Next(beast::error_code ec, bool keepAlive) {
        if (ec || !keepAlive || m_sessions.Draining()) {
            return Close();
        }
        Read();
    }

    // The rest of an over-long request is never read: answer and close.
    void Refuse(http::status status) {
        if (m_refused) {
            HttpRequest in;
            if (m_parser && m_parser->is_header_done()) {
                in = RequestFrom(m_parser->get(), m_remote, m_limits);
            } else {
                in.remote = m_remote;
            }
            m_refused(in, static_cast<unsigned>(status));
        }
        HttpResponse res;
        res.status = static_cast<unsigned>(status);
        res.contentType = "text/plain; charset=utf-8";
        res.body = std::string(http::obsolete_reason(status)) + "\n";
        Write(11, false, std::move(res));
    }

    void Close() {
        beast::error_code ec;
        m_stream.socket().shutdown(Socket::shutdown_send, ec);
    }

    const std::string m_remote;
    Stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    HttpResponse m_reply;
    std::string m_head;
    std::vector<asio::const_buffer> m_bytes; // what the write in flight sends
    const HttpHandler& m_handler;
    const QuickHandler& m_quick;
    const RefusalHandler& m_refused;
    const HttpLimits& m_limits;
    Sessions& m_sessions;
    asio::io_context& m_workers;
    std::optional<Sessions::Entry> m_entry;
    // Idle from the start: a connection waits for its loop's thread to begin reading, and at the
    // cap it must be one that can make room meanwhile.
    std::atomic<bool> m_idle{true};
    std::atomic<bool> m_evicted{false};
};

bool Sessions::CloseOldestIdle(size_t n) {
    // Sessions are let go only after the lock: the last reference ends a session, whose
    // destructor takes the lock itself.
    std::vector<std::shared_ptr<Session>> seen;
    size_t closed = 0;
    const std::lock_guard lock(m_mutex);
    for (auto it = m_list.begin(); it != m_list.end() && closed < n; ++it) {
        seen.push_back(it->lock());
        if (seen.back() && seen.back()->EvictIfIdle()) {
            ++closed;
        }
    }
    return closed > 0;
}

// Room for connections under the descriptor limit, keeping some for the store and the log.
size_t DefaultMaxConnections() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1000;
    }
    constexpr rlim_t reserve = 64;
    return limit.rlim_cur > reserve + 16 ? static_cast<size_t>(limit.rlim_cur - reserve) : 16;
}

// Idle connections closed each time accepting fails for want of descriptors.
constexpr size_t kRoomWhenOutOfDescriptors = 16;

bool OutOfDescriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

// One loop per I/O thread, each run by that thread alone: a connection's reads, quick answers
// and writes never wake another thread, and its loop takes no lock held by the others.
std::vector<std::unique_ptr<asio::io_context>> IoLoops(int threads) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < std::clamp(cores, 1, threads); ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
    }
    return loops;
}

} // namespace

struct HttpServer::Impl {
    Impl(int threads, HttpHandler h, HttpLimits l)
        : workerCount(threads < 1 ? 1 : threads), handler(std::move(h)), limits(l),
          io(IoLoops(workerCount)), workers(workerCount),
          control(asio::make_strand(io.front()->get_executor())), acceptor(control),
          signals(control, SIGINT, SIGTERM), hangup(control, SIGHUP), retry(control),
          drain(control) {
        if (limits.maxConnections == 0) {
            limits.maxConnections = DefaultMaxConnections();
        }
    }

    // Connections are dealt to the I/O threads in turn.
    asio::io_context& NextLoop() { return *io[nextLoop++ % io.size()]; }

    void StopLoops() {
        for (auto& loop : io) {
            loop->stop();
        }
        workers.stop();
    }

    void Accept() {
        acceptor.async_accept(NextLoop().get_executor(), [this](beast::error_code ec, Socket s) {
            if (!acceptor.is_open()) {
                return;
            }
            if (OutOfDescriptors(ec)) {
                // Trying again at once would spin: make room for the clients queued behind the
                // idle ones, and wait a moment.
                sessions.CloseOldestIdle(kRoomWhenOutOfDescriptors);
                retry.expires_after(std::chrono::milliseconds(20));
                retry.async_wait([this](beast::error_code) { Accept(); });
                return;
            }
            if (!ec) {
                Admit(std::move(s));
            }
            Accept();
        });
    }

    void Admit(Socket s) {
        if (sessions.Draining() ||
            (sessions.Count() >= limits.maxConnections && !sessions.CloseOldestIdle())) {
            beast::error_code ignored;
            s.close(ignored);
            return;
        }
        std::make_shared<Session>(std::move(s), handler, quick, refused, limits, sessions, workers)
            ->Start();
    }

    // Stops the loop once every connection is gone or the deadline has passed; idle connections
    // are closed again each time, in case one finished its request meanwhile.
    void StopWhenDrained(std::chrono::steady_clock::time_point deadline) {
        sessions.CloseOldestIdle(std::numeric_limits<size_t>::max());
        if (sessions.Count() == 0 || std::chrono::steady_clock::now() >= deadline) {
            StopLoops();
            return;
        }
        drain.expires_after(std::chrono::milliseconds(20));
        drain.async_wait([this, deadline](beast::error_code) { StopWhenDrained(deadline); });
    }

    void WaitForHangup() {
        hangup.async_wait([this](beast::error_code ec, int) {
            if (ec) {
                return;
            }
            if (onHangup) {
                onHangup();
            }
            WaitForHangup();
        });
    }

    int workerCount;
    // What sessions refer to comes before the loops: a stopped loop still holds handlers with
    // sessions in them (one admitted as the loop stopped), and ends them when it is destroyed.
    HttpHandler handler;
    QuickHandler quick;
    RefusalHandler refused;
    HttpLimits limits;
    Sessions sessions;
    std::function<void()> onHangup;
    std::vector<std::unique_ptr<asio::io_context>> io;
    // After the I/O loops: a handler the workers still hold ends a session whose socket is on
    // one of them.
    asio::io_context workers;
    size_t nextLoop = 0; // used on the control strand only
    // The acceptor, the signals and the timers are used on this strand only: accepting again
    // on one thread while Stop closes the acceptor on another tore its descriptor away.
    Strand control;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::signal_set hangup;
    asio::steady_timer retry;
    asio::steady_timer drain; // its own timer: accepting may still be waiting on retry
};

HttpServer::HttpServer(const std::string& host, uint16_t port, HttpHandler handler,
                       HttpLimits limits, int threads)
    : m_impl(std::make_unique<Impl>(threads, std::move(handler), limits)) {
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    auto& acceptor = m_impl->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::Port() const {
    return m_impl->acceptor.local_endpoint().port();
}

std::string HttpServer::Host() const {
    return m_impl->acceptor.local_endpoint().address().to_string();
}

size_t HttpServer::MaxConnections() const {
    return m_impl->limits.maxConnections;
}

size_t HttpServer::OpenConnections() const {
    return m_impl->sessions.Count();
}

void HttpServer::OnHangup(std::function<void()> handler) {
    m_impl->onHangup = std::move(handler);
}

void HttpServer::OnRefusal(RefusalHandler handler) {
    m_impl->refused = std::move(handler);
}

void HttpServer::AnswerQuickly(QuickHandler handler) {
    m_impl->quick = std::move(handler);
}

bool HttpServer::Run() {
    m_impl->signals.async_wait([this](beast::error_code, int) { Stop(); });
    m_impl->WaitForHangup();
    m_impl->Accept();
    // Every other thread serves; this one only waits, so that no handler can keep it past the
    // drain time. Shared: a thread left behind still counts itself out after Run() returned.
    struct Running {
        std::mutex mutex;
        std::condition_variable changed;
        int threads;
    };
    std::vector<asio::io_context*> loops;
    for (auto& loop : m_impl->io) {
        loops.push_back(loop.get());
    }
    loops.insert(loops.end(), m_impl->workerCount, &m_impl->workers);
    const int total = static_cast<int>(loops.size());
    const auto running = std::make_shared<Running>();
    running->threads = total;
    std::vector<std::thread> pool;
    for (asio::io_context* loop : loops) {
        pool.emplace_back([loop, running] {
            // Idle loops wait for work until the server stops them.
            const auto work = asio::make_work_guard(*loop);
            loop->run();
            const std::lock_guard lock(running->mutex);
            --running->threads;
            running->changed.notify_all();
        });
    }
    std::unique_lock lock(running->mutex);
    running->changed.wait(lock, [&] { return running->threads < total; });
    // The loop has stopped: threads that are not inside a handler return at once.
    const bool finished = running->changed.wait_for(lock, std::chrono::milliseconds(200),
                                                    [&] { return running->threads == 0; });
    lock.unlock();
    for (auto& t : pool) {
        finished ? t.join() : t.detach();
    }
    return finished;
}

void HttpServer::Stop() {
    asio::post(m_impl->control, [this] {
        beast::error_code ec;
        m_impl->acceptor.close(ec);
        m_impl->hangup.cancel(ec);
        m_impl->sessions.Drain();
        m_impl->StopWhenDrained(std::chrono::steady_clock::now() + m_impl->limits.drain);
    });
}

unsigned ParseRequest(std::string_view bytes, const HttpLimits& limits, HttpRequest& out) {
    std::optional<Parser> parser;
    StartParser(parser, limits);
    beast::error_code ec;
    bool limited = false;
    while (!bytes.empty() && !parser->is_done()) {
        if (parser->is_header_done() && !limited) {
            if (!BodyLimitFor(*parser, limits)) {
                return static_cast<unsigned>(http::status::payload_too_large);
            }
            parser->eager(true);
            limited = true;
        }
        const size_t used = parser->put(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == http::error::need_more || (!ec && used == 0)) {
            return 0;
        }
        if (ec) {
            return static_cast<unsigned>(RefusalFor(ec));
        }
        bytes.remove_prefix(used);
    }
    if (!parser->is_done()) {
        return 0;
    }
    const auto& req = parser->get();
    if (req.target().size() > limits.maxTarget) {
        return static_cast<unsigned>(http::status::uri_too_long);
    }
    if (const unsigned status = Unframed(req)) {
        return status;
    }
    out = RequestFrom(req, {}, limits);
    return 200;
}

} // namespace quillet::relay

#include "FakeNetwork.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <sstream>
#include <utility>

namespace quillet::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string Decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::multimap<std::string, std::string> DecodePairs(std::string_view text) {
    std::multimap<std::string, std::string> out;
    while (!text.empty()) {
        const size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        const size_t eq = pair.find('=');
        out.emplace(Decode(pair.substr(0, eq)),
                    eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1)));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

} // namespace

struct FakeNetwork::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

std::string FakeRequest::Param(const std::string& name) const {
    const auto q = query.find(name);
    if (q != query.end()) {
        return q->second;
    }
    const auto f = form.find(name);
    return f == form.end() ? std::string() : f->second;
}

FakeNetwork::FakeNetwork(Handler handler)
    : m_handler(std::move(handler)), m_impl(std::make_unique<Impl>()) {
    m_thread = std::thread([this] { Serve(); });
}

FakeNetwork::~FakeNetwork() {
    m_stopping = true;
    // Wakes the accept with a connection of our own.
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(m_impl->acceptor.local_endpoint());
    } catch (const std::exception&) {
    }
    m_thread.join();
}

std::string FakeNetwork::Url() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->acceptor.local_endpoint().port());
}

std::vector<FakeRequest> FakeNetwork::Requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

int FakeNetwork::Count(const std::string& path) const {
    const std::lock_guard lock(m_mutex);
    int n = 0;
    for (const FakeRequest& r : m_requests) {
        n += r.path == path;
    }
    return n;
}

void FakeNetwork::Serve() {
    while (!m_stopping) {
        tcp::socket socket(m_impl->io);
        boost::system::error_code ec;
        m_impl->acceptor.accept(socket, ec);
        if (ec || m_stopping) {
            continue;
        }
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) {
            continue;
        }
        FakeRequest r;
        r.method = std::string(req.method_string());
        const std::string target(req.target());
        const size_t q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) {
            r.query = DecodePairs(std::string_view(target).substr(q + 1));
        }
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            r.headers[name] = std::string(field.value());
        }
        r.body = req.body();
        if (r.headers["content-type"].starts_with("application/x-www-form-urlencoded")) {
            r.form = DecodePairs(r.body);
        }
        {
            const std::lock_guard lock(m_mutex);
            m_requests.push_back(r);
        }
        const FakeReply reply = m_handler(r);
        if (reply.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.set(http::field::content_type, "application/json;charset=UTF-8");
        for (const auto& [name, value] : reply.headers) {
            res.set(name, value);
        }
        res.keep_alive(false);
        res.body() = reply.body;
        res.prepare_payload();
        http::write(socket, res, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

std::string ReadFixture(const std::string& relativePath) {
    std::ifstream in(std::string(QUILLET_FIXTURES) + "/" + relativePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace quillet::test

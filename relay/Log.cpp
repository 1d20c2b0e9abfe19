#include "relay/Log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace quillet::relay {

namespace {

bool IsPublicParam(std::string_view name) {
    static constexpr std::array<std::string_view, 6> names = {"method", "type",     "account_type",
                                                              "sns",    "category", "limit"};
    for (auto n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

// Names and public values are written with control characters and spaces replaced, so a
// request cannot forge extra log lines.
void AppendClean(std::string& out, std::string_view text, size_t max = 64) {
    const size_t n = std::min(text.size(), max);
    const size_t at = out.size();
    out.resize(at + n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out[at + i] = (c <= 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
    }
}

// Free text (an error's message) with control characters and backslashes written as escapes:
// whatever a message quotes, it stays on one line that no reader can take for two.
void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

// A JSON string of text cut to max bytes. Bytes beyond ASCII become '?': the path is still
// percent-encoded, so only a malformed request has them, and the line stays valid UTF-8.
void AppendJson(std::string& out, std::string_view text, size_t max = 256) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text.substr(0, max)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += c < 0x80 ? ch : '?';
        }
    }
    out += '"';
}

// The stamp changes once a second; formatting it for every line cost about as much as the
// rest of the line.
std::string_view Stamp() {
    thread_local std::time_t last = -1;
    thread_local char text[32];
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        last = now;
    }
    return text;
}

void AppendNumber(std::string& out, auto value, auto... format) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, format...).ptr;
    out.append(text, end);
}

} // namespace

namespace {

std::FILE* OpenAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        ::close(fd);
    }
    return f;
}

} // namespace

RequestLog::~RequestLog() {
    if (!m_path.empty()) {
        std::fclose(m_out);
    }
}

void RequestLog::OpenFile(const std::string& path) {
    std::FILE* f = OpenAppend(path);
    if (!f) {
        throw std::runtime_error("cannot open the log file " + path);
    }
    const std::lock_guard lock(m_mutex);
    if (!m_path.empty()) {
        std::fclose(m_out);
    }
    m_out = f;
    m_path = path;
}

void RequestLog::Reopen() {
    const std::lock_guard lock(m_mutex);
    if (m_path.empty()) {
        return;
    }
    std::FILE* f = OpenAppend(m_path);
    if (!f) {
        return;
    }
    std::fclose(m_out);
    m_out = f;
}

namespace {

void AppendRedacted(std::string& out, const Params& params) {
    bool first = true;
    for (const auto& [name, value] : params) {
        if (!first) {
            out += '&';
        }
        first = false;
        AppendClean(out, name);
        out += '=';
        if (IsPublicParam(name)) {
            AppendClean(out, value);
        } else {
            out += '*';
        }
    }
}

} // namespace

std::string RequestLog::Redacted(const Params& params) {
    std::string out;
    AppendRedacted(out, params);
    return out;
}

void RequestLog::Request(std::string_view remote, std::string_view method, std::string_view path,
                         const Params& params, unsigned status, double milliseconds) {
    if (m_format == LogFormat::json) {
        std::string line = "{\"time\":\"";
        line += Stamp();
        line += "\",\"remote\":";
        AppendJson(line, remote);
        line += ",\"method\":";
        AppendJson(line, method, 64);
        line += ",\"path\":";
        AppendJson(line, path);
        line += ",\"query\":";
        AppendJson(line, Redacted(params), std::string::npos);
        line += ",\"status\":";
        AppendNumber(line, status);
        line += ",\"ms\":";
        AppendNumber(line, milliseconds, std::chars_format::fixed, 1);
        line += "}\n";
        return Write(line);
    }
    // Written straight into one line with room for a usual request: no piece of it is a string
    // of its own.
    std::string line;
    line.reserve(192);
    line += Stamp();
    line += ' ';
    AppendClean(line, remote);
    line += ' ';
    AppendClean(line, method);
    line += ' ';
    AppendClean(line, path, 256);
    if (!params.empty()) {
        line += '?';
        AppendRedacted(line, params);
    }
    line += ' ';
    AppendNumber(line, status);
    line += ' ';
    AppendNumber(line, milliseconds, std::chars_format::fixed, 1);
    line += "ms\n";
    Write(line);
}

void RequestLog::Line(std::string_view text) {
    if (m_format == LogFormat::json) {
        std::string line = "{\"time\":\"";
        line += Stamp();
        line += "\",\"message\":";
        AppendJson(line, text, std::string::npos);
        line += "}\n";
        return Write(line);
    }
    std::string line(Stamp());
    line += ' ';
    AppendEscaped(line, text);
    line += '\n';
    Write(line);
}

// One call per whole line under the lock, which keeps lines from different threads apart and the
// stream from being replaced mid-line; the line is out before the request is answered.
void RequestLog::Write(std::string_view line) {
    const std::lock_guard lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), m_out);
    std::fflush(m_out);
}

} // namespace quillet::relay

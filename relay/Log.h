#pragma once

#include "relay/networks/NetworkAdapter.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace quillet::relay {

enum class LogFormat { text, json };

// One line per request, on stderr (for a service manager) or appended to a file. Query values
// are shown only for parameters that never carry a secret; every other value is replaced by "*".
class RequestLog {
public:
    explicit RequestLog(std::FILE* out = stderr) : m_out(out) {}
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Writes to the file from now on (created 0600 when missing); throws when it cannot be
    // opened.
    void OpenFile(const std::string& path);
    // Opens the file again by its name, after log rotation moved the old one away; keeps the
    // old one when the name cannot be opened. Does nothing when writing to a stream.
    void Reopen();
    // json: each line one object, for log collectors; the same values are masked.
    void SetFormat(LogFormat format) { m_format = format; }

    void Request(std::string_view remote, std::string_view method, std::string_view path,
                 const Params& params, unsigned status, double milliseconds);
    void Line(std::string_view text);

    static std::string Redacted(const Params& params);

private:
    void Write(std::string_view line);

    std::mutex m_mutex; // one line at a time, and the stream's replacement
    std::FILE* m_out;
    std::string m_path; // the file written to, when it is one
    LogFormat m_format = LogFormat::text;
};

} // namespace quillet::relay

#include "relay/Log.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace quillet::relay;

namespace {

// What the log wrote to a temporary file.
class LogCapture {
public:
    LogCapture() : m_file(std::tmpfile()), m_log(m_file) {}
    ~LogCapture() { std::fclose(m_file); }
    RequestLog& Log() { return m_log; }
    std::string Text() {
        std::string out(static_cast<size_t>(std::ftell(m_file)), '\0');
        std::rewind(m_file);
        out.resize(std::fread(out.data(), 1, out.size(), m_file));
        return out;
    }

private:
    std::FILE* m_file;
    RequestLog m_log;
};

} // namespace

// A message quoting what a client or a server sent (a store's error with its newlines) stays
// one line, in either format; nothing in it can pass for a line of its own.
TEST(RequestLog, ControlCharactersNeverBreakALine) {
    const std::string message = "error: bad\nDETAIL: \"x\r\n2026-01-01T00:00:00Z forged\x1b[31m\\";
    for (const LogFormat format : {LogFormat::text, LogFormat::json}) {
        LogCapture capture;
        capture.Log().SetFormat(format);
        capture.Log().Line(message);
        capture.Log().Request("127.0.0.1\n", "GET\r", "/a\nb", {{"type", "x\ny"}}, 200, 1);
        const std::string text = capture.Text();
        int lines = 0;
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            lines += c == '\n';
            EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7F) << int(u) << " in " << text;
        }
        EXPECT_EQ(lines, 2) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.find("forged"), std::string::npos) << "the message is kept, escaped";
    }
}

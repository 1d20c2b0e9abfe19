#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillet::test {

// One raw TCP connection to a port on 127.0.0.1, for tests that speak to the relay byte by byte
// or hold connections open.
class LoopbackConnection {
public:
    explicit LoopbackConnection(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LoopbackConnection() { ::close(m_fd); }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd; }

protected:
    int m_fd;

private:
    bool m_connected = false;
};

} // namespace quillet::test

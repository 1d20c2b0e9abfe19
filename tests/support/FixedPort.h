#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quillet::test {

// A free port on 127.0.0.1 below the kernel's ephemeral range, for a relay that must come back
// on the same port after being killed. A port the kernel handed out (--listen :0) lies inside
// that range, so while the relay is down any outgoing connection of another process can take
// it as its local port, and the restart then fails to bind.
inline uint16_t FreePortOutsideEphemeralRange() {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int low = 10000;
    const int high = ephemeralLow - 1;
    if (high <= low)
        throw std::runtime_error("no ports below the ephemeral range");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

} // namespace quillet::test

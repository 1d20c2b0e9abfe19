#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::relay {

// The load balancers in front of the relay: for a connection from one of them, the client is
// named by the X-Forwarded-For field; anyone else's field is ignored, since a client can send one
// of its own.
class TrustedProxies {
public:
    // Adds "ADDRESS" or "ADDRESS/BITS" (IPv4 or IPv6); throws std::invalid_argument.
    void Add(std::string_view network);
    bool Empty() const { return m_networks.empty(); }
    bool Contains(std::string_view address) const;
    // The client behind peer: the peer itself unless it is trusted, else the nearest address of
    // forwardedFor ("client, proxy1, proxy2") that is not trusted. An entry that is no address
    // ends the walk at the last trusted one.
    std::string Client(const std::string& peer, std::string_view forwardedFor) const;

private:
    struct Network {
        std::array<uint8_t, 16> bytes{}; // IPv4 as an IPv4-mapped IPv6 address
        unsigned bits = 0;
    };
    std::vector<Network> m_networks;
};

// An address as one text for each: IPv6 in its short lower-case form, an IPv4-mapped one as
// the IPv4 address (a dual-stack socket's peers), anything else as it is.
std::string CanonicalAddress(std::string_view address);

// The network a client address is counted under: its /24 for IPv4, its /64 for IPv6, as one
// household or one host usually holds; the text itself when it is no address.
std::string AddressPrefix(std::string_view address);

} // namespace quillet::relay

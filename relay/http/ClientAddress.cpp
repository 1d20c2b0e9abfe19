/*
 * Turns client and proxy addresses into one 16-byte IPv6 form, so that IPv4 and IPv6 networks
 * compare alike. It checks a peer against the configured proxy networks and walks X-Forwarded-For
 * from its right end while each hop is trusted. It also gives each address one canonical text and
 * the /24 or /64 prefix clients are grouped under.
 */
#include "relay/http/ClientAddress.h"

// Boost 1.74's Asio needs <utility> before it under GCC 12 in C++20 mode.
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillet::relay {

namespace {

namespace ip = boost::asio::ip;

std::optional<std::array<uint8_t, 16>> Bytes(std::string_view text) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    const ip::address_v6 v6 = a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
    const auto b = v6.to_bytes();
    std::array<uint8_t, 16> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

bool SameNetwork(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                 unsigned bits) {
    // Whole bytes are compared while 8 or more bits remain, then one partial mask. For bits 100:
    // twelve full bytes, then mask 0xF0 on byte 12, then the loop stops. With bits 0 every address
    // matches.
    for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

void TrustedProxies::Add(std::string_view network) {
    const size_t slash = network.find('/');
    const auto bytes = Bytes(network.substr(0, slash));
    if (!bytes) {
        throw std::invalid_argument("--trusted-proxy wants ADDRESS or ADDRESS/BITS");
    }
    const bool v4 = network.substr(0, slash).find(':') == std::string_view::npos;
    unsigned bits = 128;
    if (slash != std::string_view::npos) {
        const std::string_view text = network.substr(slash + 1);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
            bits > (v4 ? 32u : 128u)) {
            throw std::invalid_argument("--trusted-proxy wants ADDRESS or ADDRESS/BITS");
        }
        // The IPv4 prefix is moved past the 96 bits of the mapping: /24 becomes 120. Without a
        // slash the 128 bits match one host only.
        bits += v4 ? 96 : 0;
    }
    m_networks.push_back({*bytes, bits});
}

bool TrustedProxies::Contains(std::string_view address) const {
    const auto bytes = Bytes(address);
    if (!bytes) {
        return false;
    }
    for (const Network& n : m_networks) {
        if (SameNetwork(*bytes, n.bytes, n.bits)) {
            return true;
        }
    }
    return false;
}

std::string TrustedProxies::Client(const std::string& peer, std::string_view forwardedFor) const {
    if (m_networks.empty() || !Contains(peer)) {
        return peer;
    }
    std::string client = peer;
    while (!forwardedFor.empty() && Contains(client)) {
        const size_t comma = forwardedFor.rfind(',');
        const std::string_view entry =
            Trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor =
            comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        if (!Bytes(entry)) {
            break;
        }
        client = CanonicalAddress(entry);
    }
    return client;
}

std::string CanonicalAddress(std::string_view address) {
    boost::system::error_code ec;
    ip::address a = ip::make_address(std::string(address), ec);
    if (ec) {
        return std::string(address);
    }
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a.to_string();
}

std::string AddressPrefix(std::string_view address) {
    boost::system::error_code ec;
    ip::address a = ip::make_address(std::string(address), ec);
    if (ec) {
        return std::string(address);
    }
    // Mapped addresses are unmapped first, so a dual-stack peer is counted under its IPv4 /24.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        b[3] = 0;
        return ip::address_v4(b).to_string() + "/24";
    }
    auto b = a.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return ip::address_v6(b).to_string() + "/64";
}

} // namespace quillet::relay

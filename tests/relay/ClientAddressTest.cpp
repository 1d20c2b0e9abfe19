#include "relay/http/ClientAddress.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace quillet::relay;

// Budgets and the hashing queue count a household or a host as one: its /24 or its /64.
TEST(ClientAddress, PrefixesGroupAHostsAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.7", "203.0.113.0/24"},
        {"203.0.113.250", "203.0.113.0/24"},
        {"::ffff:203.0.113.9", "203.0.113.0/24"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, prefix] : cases) {
        EXPECT_EQ(AddressPrefix(address), prefix) << address;
    }
}

// Only a trusted proxy's X-Forwarded-For is believed, and only back to the first address that
// is not a trusted proxy itself: a client cannot name itself someone else.
TEST(ClientAddress, ForwardedForIsBelievedFromTrustedProxiesOnly) {
    TrustedProxies proxies;
    proxies.Add("10.0.0.0/8");
    proxies.Add("2001:db8:ffff::1");
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"10.1.2.3", "198.51.100.7", "198.51.100.7"},
        {"10.1.2.3", "6.6.6.6, 198.51.100.7", "198.51.100.7"},  // the client's own claim
        {"10.1.2.3", "198.51.100.7, 10.9.9.9", "198.51.100.7"}, // two proxies
        {"10.1.2.3", "", "10.1.2.3"},
        {"10.1.2.3", "junk, 10.9.9.9", "10.9.9.9"},
        {"2001:db8:ffff::1", "2001:db8:1::5", "2001:db8:1::5"},
        {"198.51.100.7", "10.0.0.1", "198.51.100.7"}, // not a proxy: ignored
        {"11.0.0.1", "1.2.3.4", "11.0.0.1"},
        // One text per address, whatever form the proxy wrote it in.
        {"10.1.2.3", "::FFFF:198.51.100.7", "198.51.100.7"},
        {"10.1.2.3", "2001:DB8:0:0::5", "2001:db8::5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxies.Client(c.peer, c.forwardedFor), c.client)
            << c.peer << " / " << c.forwardedFor;
    }
    for (const char* bad : {"", "10.0.0.0/33", "host.example", "::1/129", "10.0.0.0/x"}) {
        EXPECT_THROW(TrustedProxies().Add(bad), std::invalid_argument) << bad;
    }
}

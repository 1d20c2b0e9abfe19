#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quillet::relay {

// One network's section of the networks file.
struct NetworkConfig {
    bool real = false; // "adapter = real"; the sandbox otherwise
    std::string clientId;
    std::string clientSecret;
    std::string callback;     // as registered: <public-url>/intf/NET/callback; twitter's
                              // OAuth 1.0a also "oob" (X shows a PIN instead)
    std::string apiBase;      // ends with '/'
    std::string authBase;     // no trailing '/'
    int64_t cacheTtl = 0;     // seconds an answer is reused for the same account
    std::string shareUrl;     // sina: the link on the app's safe domain every post carries
    std::string remindBase;   // sina: the unread-count host
    std::string scopes;       // twitter (spaces), facebook (commas): what the sign-in asks for
    bool oauth1 = false;      // twitter: "auth = oauth1", OAuth 1.0a instead of OAuth 2.0
    std::string graphVersion; // facebook: the Graph API version every address names
    std::string service;      // bluesky: the server accounts sign in to, no trailing '/'
};

// "[sina]", "[twitter]", "[facebook]", "[bluesky]" sections of "name = value" lines; blank lines
// and lines starting with '#' are skipped. The file holds app secrets, so it must be private to its
// owner.
struct NetworksConfig {
    std::map<std::string, NetworkConfig> networks;

    // Throws std::invalid_argument naming the file and line of the first problem; never quotes a
    // value (it may be a secret).
    static NetworksConfig Load(const std::string& path);
    static NetworksConfig Parse(const std::string& text, const std::string& where);
};

} // namespace quillet::relay

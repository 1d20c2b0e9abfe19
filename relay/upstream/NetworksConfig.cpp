/*
 * Reads the private networks file into one NetworkConfig per section. Load checks the file's
 * permission bits and reads it whole. Parse then walks it line by line: a "[network]" header
 * starts a section filled with that network's defaults, and each "name = value" line after it goes
 * through Set, which checks and normalizes that one key. After the last line, Parse derives the
 * values that depend on several keys and runs Check on each section, so a section's keys may come
 * in any order. Every problem is an std::invalid_argument that carries the file name and, when it
 * concerns a single line, that line's number.
 */
#include "relay/upstream/NetworksConfig.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace quillet::relay {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF line endings and indented lines
// read the same: "  a = b\r" yields "a = b", and an all-blank line yields an empty view.
std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The documented bases, which a test replaces with a fake on 127.0.0.1.
NetworkConfig Defaults(const std::string& network) {
    // Fields that a network's branch leaves alone stay empty or zero, and any key given later in
    // the section overwrites these values.
    NetworkConfig c;
    if (network == "sina") {
        c.apiBase = "https://api.weibo.com/2/";
        c.authBase = "https://api.weibo.com";
        c.remindBase = "https://rm.api.weibo.com/2/";
        c.cacheTtl = 180; // Weibo asks for a poll every 3 to 5 minutes
    } else if (network == "twitter") {
        c.apiBase = "https://api.x.com/2/";
        c.authBase = "https://x.com";
        c.scopes = "tweet.read tweet.write users.read follows.read media.write offline.access";
        c.cacheTtl = 60; // mentions: 180 calls per 15 minutes and user, reads are paid
    } else if (network == "facebook") {
        // Pinned: each version lives about two years after the next one comes out.
        c.graphVersion = "v26.0";
        c.authBase = "https://www.facebook.com";
        c.scopes = "public_profile,user_posts,user_friends";
        c.cacheTtl = 300;
    } else if (network == "bluesky") {
        // The entryway of the network's own hosting: it answers for every account it hosts.
        c.service = "https://bsky.social";
        // A relay address shares 3,000 requests per 5 minutes among all its accounts.
        c.cacheTtl = 10;
    }
    return c;
}

std::string WithSlash(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out.back() != '/') {
        out += '/';
    }
    return out;
}

std::string WithoutSlash(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Only the scheme prefix is checked, case-sensitively; nothing after it is looked at.
bool HttpUrl(std::string_view text) {
    return text.starts_with("https://") || text.starts_with("http://");
}

// Applies one key to a section and throws on an unknown key or a malformed value. Each message
// names the key but never the value, since the value may be a secret.
void Set(NetworkConfig& c, std::string_view name, std::string_view value) {
    // Shared by the URL keys: it rejects a value that is not http(s), then stores it with a
    // trailing slash (slash true, for the bases) or with trailing slashes stripped.
    const auto url = [&](std::string& field, bool slash) {
        if (!HttpUrl(value)) {
            throw std::invalid_argument(std::string(name) + " wants an http(s) URL");
        }
        field = slash ? WithSlash(value) : WithoutSlash(value);
    };
    if (name == "adapter") {
        if (value != "sandbox" && value != "real") {
            throw std::invalid_argument("adapter wants sandbox or real");
        }
        c.real = value == "real";
    } else if (name == "client_id") {
        c.clientId = std::string(value);
    } else if (name == "client_secret") {
        c.clientSecret = std::string(value);
    } else if (name == "callback") {
        // "oob" is accepted here for any network, before the URL check would reject it; Check
        // later refuses it for everything except twitter with oauth1.
        if (value == "oob") {
            c.callback = "oob";
            return;
        }
        url(c.callback, false);
    } else if (name == "api_base") {
        url(c.apiBase, true);
    } else if (name == "auth_base") {
        url(c.authBase, false);
    } else if (name == "remind_base") {
        url(c.remindBase, true);
    } else if (name == "service") {
        url(c.service, false);
    } else if (name == "share_url") {
        url(c.shareUrl, false);
    } else if (name == "graph_version") {
        // Accepts 'v' followed by at least three digits or dots, such as "v26.0"; "v26" is too
        // short, and "26.0" lacks the 'v'.
        if (value.size() < 4 || value.front() != 'v' ||
            value.find_first_not_of("0123456789.", 1) != std::string_view::npos) {
            throw std::invalid_argument("graph_version wants a version such as v26.0");
        }
        c.graphVersion = std::string(value);
    } else if (name == "scopes") {
        c.scopes = std::string(value);
    } else if (name == "auth") {
        if (value != "oauth2" && value != "oauth1") {
            throw std::invalid_argument("auth wants oauth2 or oauth1");
        }
        c.oauth1 = value == "oauth1";
    } else if (name == "cache_ttl") {
        int64_t ttl = 0;
        // from_chars takes an optional minus but no plus sign or spaces, and it must consume the
        // whole value: "120" gives 120, "120s" fails the end check, "-5" fails the range check,
        // and "+5" fails on the error code.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ttl);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ttl < 0 ||
            ttl > 86400) {
            throw std::invalid_argument("cache_ttl wants seconds from 0 to 86400");
        }
        c.cacheTtl = ttl;
    } else {
        throw std::invalid_argument("unknown key: " + std::string(name));
    }
}

// Runs after the whole file has been read, so it sees each section's final values; a sandbox
// section, or bluesky, needs nothing.
void Check(const std::string& network, const NetworkConfig& c) {
    // Bluesky signs in with an app password on the relay's own page: no app to register.
    if (!c.real || network == "bluesky") {
        return;
    }
    // X's public clients sign in with PKCE alone; the others want the secret, Weibo a share link.
    std::vector<std::pair<const std::string*, const char*>> needed = {{&c.clientId, "client_id"},
                                                                      {&c.callback, "callback"}};
    if (network != "twitter" || c.oauth1) {
        needed.emplace_back(&c.clientSecret, "client_secret");
    }
    // Runs before the missing-key loop, so an "oob" callback on the wrong network gets its own
    // message instead of passing as a non-empty callback.
    if (c.callback == "oob" && !(network == "twitter" && c.oauth1)) {
        throw std::invalid_argument("[" + network +
                                    "]: callback = oob is for twitter's oauth1 only");
    }
    if (network == "sina") {
        needed.emplace_back(&c.shareUrl, "share_url");
    }
    // Reports only the first missing key, in the order client_id, callback, client_secret,
    // share_url.
    for (const auto& [value, name] : needed) {
        if (value->empty()) {
            throw std::invalid_argument("[" + network + "]: adapter = real needs " + name);
        }
    }
}

} // namespace

NetworksConfig NetworksConfig::Parse(const std::string& text, const std::string& where) {
    NetworksConfig config;
    std::istringstream in(text);
    NetworkConfig* section = nullptr;
    std::string name;
    // Counts every line read, blank and '#' lines included, so reported positions match the file's
    // own line numbers.
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string at = where + ":" + std::to_string(number) + ": ";
        // A header must both start with '[' and end with ']'; the name between them is trimmed, so
        // "[ sina ]" names sina.
        if (line.front() == '[') {
            if (line.back() != ']') {
                throw std::invalid_argument(at + "wants [network]");
            }
            name = std::string(Trim(line.substr(1, line.size() - 2)));
            if (name != "sina" && name != "twitter" && name != "facebook" && name != "bluesky") {
                throw std::invalid_argument(at + "unknown network: " + name);
            }
            if (config.networks.contains(name)) {
                throw std::invalid_argument(at + "[" + name + "] given twice");
            }
            // The pointer stays valid while later sections are added, because std::map never moves
            // its elements on insertion. Each section starts from Defaults, so only the keys
            // actually given override those values.
            section = &config.networks.emplace(name, Defaults(name)).first->second;
            continue;
        }
        // Splits at the first '=', so a value may itself contain '='. A line with no '=' is
        // reported before the section check, even when no header has come yet.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            throw std::invalid_argument(at + "wants name = value");
        }
        if (!section) {
            throw std::invalid_argument(at + "a [network] section must come first");
        }
        try {
            Set(*section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
        } catch (const std::invalid_argument& e) {
            // Set's message gets the "file:line: " prefix; the value stays out of it.
            throw std::invalid_argument(at + e.what());
        }
    }
    // Derived values are settled here rather than in Set, so they see the final keys whatever
    // order the lines came in.
    for (auto& [network, c] : config.networks) {
        // OAuth 1.0a's pages are on the API's host, not on x.com.
        if (network == "twitter" && c.oauth1 && c.authBase == "https://x.com") {
            c.authBase = "https://api.x.com";
        }
        if (network == "facebook" && c.apiBase.empty()) {
            c.apiBase = "https://graph.facebook.com/" + c.graphVersion + "/";
        }
        try {
            Check(network, c);
        } catch (const std::invalid_argument& e) {
            // Check's errors get the file name but no line number, since they concern a whole
            // section.
            throw std::invalid_argument(where + ": " + e.what());
        }
    }
    return config;
}

NetworksConfig NetworksConfig::Load(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::invalid_argument("cannot read the networks file " + path);
    }
    // Any group or other permission bit rejects the file before it is opened: mode 0640 fails,
    // while 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        throw std::invalid_argument("the networks file " + path +
                                    " holds app secrets: make it private (chmod 600)");
    }
    std::ifstream in(path);
    // stat succeeding does not mean this process can read the file, so a failed open gets the same
    // message as a failed stat.
    if (!in) {
        throw std::invalid_argument("cannot read the networks file " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path);
}

} // namespace quillet::relay

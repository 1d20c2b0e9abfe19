#pragma once

#include "relay/store/Sqlite.h"
#include "relay/store/TokenCipher.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillet::relay {

// What a network granted for one account. The tokens are in clear here, in memory only.
struct Grant {
    std::string network;
    std::string accountName;
    std::string accessToken;
    std::string refreshToken;
    int64_t expiresAt = 0; // the network token's expiry; 0 once the network refused it
};

// The networks' tokens behind the tokens the relay issues to clients. A client only ever holds
// the relay's random token; the network's token and refresh token are sealed in the relay's
// SQLite file, bound to their row, and the relay's token is kept as a keyed hash only.
class GrantStore {
public:
    GrantStore(const std::string& path, const TokenCipher& cipher, int busyTimeoutMs);

    struct Issued {
        std::string token;
        std::string secret; // empty unless asked for
    };
    // Keeps the grant under a fresh relay token (and secret, for networks whose clients send
    // one), which it returns.
    Issued Issue(const Grant& grant, int64_t now, bool withSecret = false);
    // The grant behind a relay token (and its secret) of that network; nothing when unknown.
    std::optional<Grant> Find(const std::string& network, const std::string& relayToken,
                              const std::string& relaySecret = {});
    // Replaces the network's tokens behind a relay token (after a refresh).
    void Renew(const std::string& relayToken, const Grant& grant);
    // Marks every grant of the account as refused by the network (expired or revoked).
    void Expire(const std::string& network, const std::string& accountName);

    // A per-account position ("since_id" of a kind of notification), empty when none yet.
    std::string Cursor(const std::string& network, const std::string& accountName,
                       const std::string& kind);
    void SetCursor(const std::string& network, const std::string& accountName,
                   const std::string& kind, const std::string& value);

private:
    std::string Hash(const std::string& network, const std::string& relayToken) const;

    const TokenCipher& m_cipher;
    std::mutex m_mutex;
    Database m_db;
};

} // namespace quillet::relay

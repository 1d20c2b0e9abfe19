#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::relay {

using OAuthParams = std::vector<std::pair<std::string, std::string>>;

// RFC 3986 percent-encoding: everything but the unreserved characters, hex in upper case, as
// both OAuth 1.0a signatures and form bodies want it.
std::string PercentEncode(std::string_view text);
// "a=1&b=2" with names and values percent-encoded, in the order given.
std::string FormEncode(const OAuthParams& params);

std::string Base64(std::string_view bytes);
// Base64 with the URL alphabet and no padding (RFC 4648 section 5).
std::string Base64Url(std::string_view bytes);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string Sha256(std::string_view data);

// The signature base string of RFC 5849 section 3.4.1: method, base URL (scheme and host in
// lower case, default port dropped, no query) and every parameter, encoded and sorted.
std::string OAuth1BaseString(std::string_view method, std::string_view url,
                             const OAuthParams& params);
// HMAC-SHA1 of the base string with the consumer and token secrets, base64 encoded.
std::string OAuth1Signature(std::string_view baseString, std::string_view consumerSecret,
                            std::string_view tokenSecret);

// What signs an OAuth 1.0a request: the app's key and secret, and the token with its secret
// (both empty while asking for a request token).
struct OAuth1Keys {
    std::string consumerKey;
    std::string consumerSecret;
    std::string token;
    std::string tokenSecret;
};
// The "OAuth ..." Authorization field of a request (RFC 5849 section 3.5.1), HMAC-SHA1 over the
// URL's query, the form body's parameters (formBody: only for an
// application/x-www-form-urlencoded body) and the oauth_ parameters, extra ones
// (oauth_callback, oauth_verifier) included.
std::string OAuth1Authorization(std::string_view method, std::string_view url,
                                std::string_view formBody, const OAuth1Keys& keys,
                                const OAuthParams& extra, std::string_view nonce,
                                int64_t timestamp);
// The parameters of "a=1&b=2" decoded (query strings, form bodies, token answers).
OAuthParams DecodeForm(std::string_view text);

// RFC 7636: the S256 challenge of a verifier, and a fresh verifier (43 characters).
std::string PkceChallenge(std::string_view verifier);
std::string NewPkceVerifier();

} // namespace quillet::relay

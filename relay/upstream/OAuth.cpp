/*
 * Builds the pieces that the networks' sign-in protocols need on top of OpenSSL: percent and
 * base64 encodings, the digests, OAuth 1.0a request signing and PKCE values. OAuth1Authorization
 * ties the signing together. It collects the oauth_ parameters together with those of the URL's
 * query and the form body, passes them to OAuth1BaseString, signs the result with OAuth1Signature,
 * and writes the header from the oauth_ parameters alone. PkceChallenge and NewPkceVerifier reuse
 * Sha256 and Base64Url.
 */
#include "relay/upstream/OAuth.h"

#include "relay/Random.h"
#include "relay/http/Query.h"

#include <algorithm>
#include <cctype>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdexcept>

namespace quillet::relay {

namespace {

bool Unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string ToLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Scheme and authority in lower case, the default port dropped, query and fragment cut off.
std::string BaseUrl(std::string_view url) {
    url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        throw std::invalid_argument("not an absolute URL");
    }
    const size_t pathAt = std::min(url.find('/', scheme + 3), url.size());
    const std::string schemeText = ToLower(url.substr(0, scheme));
    std::string host = ToLower(url.substr(scheme + 3, pathAt - scheme - 3));
    // Any scheme other than https is treated as having 80 for its default port.
    const std::string defaultPort = schemeText == "https" ? ":443" : ":80";
    if (host.ends_with(defaultPort)) {
        host.resize(host.size() - defaultPort.size());
    }
    const std::string_view path = pathAt < url.size() ? url.substr(pathAt) : "/";
    return schemeText + "://" + host + std::string(path);
}

} // namespace

// Each reserved byte becomes '%' and two upper-case hex digits: '/' (0x2F) gives kHex[2] and
// kHex[15], so "%2F". A space gives "%20", and each byte of a multibyte character is encoded on
// its own.
std::string PercentEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte covers the worst case, where every byte is encoded.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Pairs keep their given order, duplicates included; an empty list gives "".
std::string FormEncode(const OAuthParams& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) {
            out += '&';
        }
        out += PercentEncode(name) + '=' + PercentEncode(value);
    }
    return out;
}

std::string Base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters for each started 3-byte group, then a terminating NUL,
    // hence the +1. The count it returns leaves out the NUL, so the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// 32 bytes encode to 44 characters ending in one '='; stripping it leaves 43, which is both the
// length of NewPkceVerifier's result and the length of a SHA-256 challenge.
std::string Base64Url(std::string_view bytes) {
    std::string out = Base64(bytes);
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size)) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    // The raw 20-byte SHA-1 MAC, not hex; OAuth1Signature base64-encodes it.
    return std::string(reinterpret_cast<const char*>(mac), size);
}

std::string Sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // The raw 32-byte digest, which PkceChallenge base64url-encodes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string OAuth1BaseString(std::string_view method, std::string_view url,
                             const OAuthParams& params) {
    // Names and values are encoded before sorting, so entries are ordered by encoded name. Pairs
    // with the same name fall back to their encoded value, which is how the pair comparison orders
    // them.
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    for (const auto& [name, value] : params) {
        encoded.emplace_back(PercentEncode(name), PercentEncode(value));
    }
    std::sort(encoded.begin(), encoded.end());
    std::string normalized;
    for (const auto& [name, value] : encoded) {
        if (!normalized.empty()) {
            normalized += '&';
        }
        normalized += name + '=' + value;
    }
    std::string upper(method);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The base URL and the joined parameters are encoded once more here, so a '%' from the first
    // pass appears as "%25" in the base string.
    return upper + '&' + PercentEncode(BaseUrl(url)) + '&' + PercentEncode(normalized);
}

std::string OAuth1Signature(std::string_view baseString, std::string_view consumerSecret,
                            std::string_view tokenSecret) {
    // The '&' stays even when the token secret is empty, as while asking for a request token: the
    // key is then the encoded consumer secret followed by "&".
    const std::string key = PercentEncode(consumerSecret) + '&' + PercentEncode(tokenSecret);
    return Base64(HmacSha1(key, baseString));
}

OAuthParams DecodeForm(std::string_view text) {
    Params decoded;
    QueryLimits limits;
    // Caps a decoded form at 256 parameters.
    limits.maxParams = 256;
    ParseQuery(text, decoded, limits, true);
    return decoded;
}

std::string OAuth1Authorization(std::string_view method, std::string_view url,
                                std::string_view formBody, const OAuth1Keys& keys,
                                const OAuthParams& extra, std::string_view nonce,
                                int64_t timestamp) {
    OAuthParams oauth = {{"oauth_consumer_key", keys.consumerKey},
                         {"oauth_nonce", std::string(nonce)},
                         {"oauth_signature_method", "HMAC-SHA1"},
                         {"oauth_timestamp", std::to_string(timestamp)},
                         {"oauth_version", "1.0"}};
    // oauth_token is left out entirely when no token is held.
    if (!keys.token.empty()) {
        oauth.emplace_back("oauth_token", keys.token);
    }
    oauth.insert(oauth.end(), extra.begin(), extra.end());
    // The header carries only the oauth_ parameters, but the signature also covers the query and
    // form parameters, so a copy is widened for signing.
    OAuthParams signed_ = oauth;
    const size_t query = url.find('?');
    if (query != std::string_view::npos) {
        // With no '#', find returns npos, so the length wraps to a huge value, which substr clamps
        // to the end of the URL.
        const OAuthParams q = DecodeForm(url.substr(query + 1, url.find('#') - query - 1));
        signed_.insert(signed_.end(), q.begin(), q.end());
    }
    // An empty formBody adds no parameters.
    const OAuthParams form = DecodeForm(formBody);
    signed_.insert(signed_.end(), form.begin(), form.end());
    oauth.emplace_back("oauth_signature", OAuth1Signature(OAuth1BaseString(method, url, signed_),
                                                          keys.consumerSecret, keys.tokenSecret));
    std::string header = "OAuth ";
    for (const auto& [name, value] : oauth) {
        // "OAuth " is six characters long, so ", " goes before every entry except the first.
        header += (header.size() > 6 ? ", " : "") + PercentEncode(name) + "=\"" +
                  PercentEncode(value) + '"';
    }
    return header;
}

std::string PkceChallenge(std::string_view verifier) {
    return Base64Url(Sha256(verifier));
}

std::string NewPkceVerifier() {
    return Base64Url(RandomBytes(32));
}

} // namespace quillet::relay

/*
 * Hashes passwords with PBKDF2-HMAC-SHA256 under a random salt into the stored form
 * "pbkdf2-sha256$iterations$salt$hash", and checks a password against that form. Tokens are hashed
 * with plain SHA-256 as hex. Sha256Hex reuses one digest lookup for the whole process and one
 * digest context per thread. VerifyPassword rebuilds the hash from the iteration count and salt it
 * reads out of the stored string.
 */
#include "relay/networks/SandboxCrypto.h"

#include "relay/Random.h"

#include <charconv>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace quillet::relay {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// The highest iteration count VerifyPassword accepts from a stored string, so a damaged record
// cannot make one check run without bound.
constexpr int kMaxIterations = 10000000;

std::string Hex(const unsigned char* data, size_t size) {
    return HexEncode(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::vector<unsigned char> Pbkdf2(std::string_view password, std::string_view salt,
                                  int iterations) {
    std::vector<unsigned char> out(kHashBytes);
    const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                     static_cast<int>(out.size()), out.data());
    if (ok != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return out;
}

// Fetched once: EVP_sha256() makes every hash look its implementation up again, which cost
// more than hashing a token.
const EVP_MD* Sha256() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// One context per thread, set up once: making and freeing one for every token cost more than
// hashing it.
EVP_MD_CTX* Sha256Context() {
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    // thread_local gives each thread its own context, freed when the thread ends;
    // EVP_DigestInit_ex resets it on every call, so nothing carries over from one token to the
    // next.
    thread_local const Context context;
    return context.ctx;
}

} // namespace

std::string RandomToken() {
    return RandomHex(32);
}

std::string Sha256Hex(std::string_view text) {
    EVP_MD_CTX* ctx = Sha256Context();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx, Sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &size) != 1) {
        throw std::runtime_error("hashing failed");
    }
    return Hex(digest, size);
}

std::string HashPassword(std::string_view password, int iterations) {
    // The salt is the hex text itself, not the bytes it encodes. VerifyPassword passes the stored
    // text back unchanged, so both sides feed PBKDF2 the same bytes.
    const std::string salt = RandomHex(kSaltBytes);
    const auto hash = Pbkdf2(password, salt, iterations);
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + salt + "$" +
           Hex(hash.data(), hash.size());
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
    constexpr std::string_view prefix = "pbkdf2-sha256$";
    if (stored.substr(0, prefix.size()) != prefix) {
        return false;
    }
    stored.remove_prefix(prefix.size());
    const size_t a = stored.find('$');
    // a ends the iteration field and b ends the salt: for "100$abc$def", a is 3 and b is 7, giving
    // salt "abc" and expected hash "def". A string with no second '$' is rejected.
    const size_t b = a == std::string_view::npos ? a : stored.find('$', a + 1);
    if (b == std::string_view::npos) {
        return false;
    }
    int iterations = 0;
    // The whole field must be digits forming a count from 1 to kMaxIterations: "12x" stops early
    // and "" yields an error, so both are rejected.
    const auto [end, ec] = std::from_chars(stored.data(), stored.data() + a, iterations);
    if (ec != std::errc() || end != stored.data() + a || iterations < 1 ||
        iterations > kMaxIterations) {
        return false;
    }
    const std::string_view salt = stored.substr(a + 1, b - a - 1);
    const std::string_view expected = stored.substr(b + 1);
    const auto hash = Pbkdf2(password, salt, iterations);
    const std::string actual = Hex(hash.data(), hash.size());
    // Lengths are compared first because CRYPTO_memcmp reads actual.size() bytes from both sides.
    return actual.size() == expected.size() &&
           CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

} // namespace quillet::relay

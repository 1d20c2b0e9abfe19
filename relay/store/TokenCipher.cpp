/*
 * Seals and hashes values with one 32-byte key kept in a file. FromKeyFile first tries to create
 * the key file and then reads whatever key sits at the path, so relays starting together all end
 * up with the one key that was linked there first. The constructor derives a second key from the
 * main one and keys one shared HMAC context with it for lookup hashes. Encrypt and Decrypt use the
 * main key directly with AES-256-GCM, a fresh random nonce per value, and a caller-given context
 * authenticated as associated data.
 */
#include "relay/store/TokenCipher.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet::relay {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// One-shot HMAC-SHA-256, used here only to derive the lookup-hash key, so its 32-byte result
// becomes the key of m_mac.
std::string Hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string ReadKey(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot read key file " + path + ": " + std::strerror(errno));
    }
    // One byte more than a key is requested, so a file longer than 32 bytes reads 33 and is
    // refused just like a short one.
    std::string key(kKeySize + 1, '\0');
    const ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(kKeySize)) {
        throw std::runtime_error("key file " + path + " does not hold a 32-byte key");
    }
    key.resize(kKeySize);
    return key;
}

// Written whole under a name of its own, then linked into place. link() fails when the name
// exists, so of relays starting together on one key file one key wins, and none of them reads a
// key half written.
bool CreateKey(const std::string& path) {
    if (::access(path.c_str(), F_OK) == 0) {
        return false; // nothing is written beside a key that exists (it may be read-only there)
    }
    // The random suffix and O_EXCL keep relays starting at the same moment from writing into the
    // same temporary file.
    const std::string temp = path + ".new-" + RandomHex(8);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create key file " + temp + ": " + std::strerror(errno));
    }
    const std::string key = RandomBytes(kKeySize);
    // The key is flushed to disk before it is linked, so the final name never points at bytes that
    // were not yet written out.
    const bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
    // errno is saved first because unlink may overwrite it. The temporary name is removed on every
    // path; after a successful link the key stays reachable under path.
    const int error = errno;
    ::unlink(temp.c_str());
    if (!written) {
        throw std::runtime_error("cannot write key file " + temp);
    }
    // EEXIST means another relay linked its key first, which is not an error; this call then
    // returns false and the caller reads that key.
    if (linked != 0 && error != EEXIST) {
        throw std::runtime_error("cannot create key file " + path + ": " + std::strerror(error));
    }
    return linked == 0;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// An HMAC-SHA-256 context ready to hash under key.
std::shared_ptr<EVP_MAC_CTX> KeyedHmac(std::string_view key) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                             key.size(), params) != 1) {
        throw std::runtime_error("cannot set up the lookup hash");
    }
    // A shared_ptr with the same deleter lets copies of TokenCipher share one keyed context, which
    // LookupHash only duplicates and never changes.
    return std::shared_ptr<EVP_MAC_CTX>(ctx.release(), EVP_MAC_CTX_free);
}

} // namespace

TokenCipher TokenCipher::FromKeyFile(const std::string& path) {
    CreateKey(path);
    return TokenCipher(ReadKey(path));
}

TokenCipher::TokenCipher(std::string key) : m_key(std::move(key)) {
    if (m_key.size() != kKeySize) {
        throw std::invalid_argument("the token key must be 32 bytes");
    }
    // The lookup key is derived from the token key under a fixed label, so hashing and encryption
    // never use the same key.
    m_mac = KeyedHmac(Hmac(m_key, "quillet lookup hash"));
}

std::string TokenCipher::Encrypt(std::string_view plain, std::string_view context) const {
    // Each call draws a new nonce, so sealing the same value twice gives different outputs.
    const std::string nonce = RandomBytes(kNonceSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out = nonce;
    // The result is sized up front as nonce, ciphertext, then tag: a 5-byte value gives 12 + 5 +
    // 16 = 33 bytes.
    out.resize(kNonceSize + plain.size() + kTagSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
    int len = 0;
    int total = 0;
    // With a null output buffer, the first update feeds the context as associated data, which is
    // authenticated but not stored, so Decrypt needs the same context. GCM writes no bytes at
    // final, which is why the tag lands at dst + plain.size().
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(m_key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), dst, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        (total = len, EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) == 1;
    if (!ok) {
        throw std::runtime_error("encryption failed");
    }
    return out;
}

std::string TokenCipher::Decrypt(std::string_view sealed, std::string_view context) const {
    // Anything shorter than nonce plus tag (28 bytes) cannot be a sealed value; exactly 28 bytes
    // opens to an empty string.
    if (sealed.size() < kNonceSize + kTagSize) {
        throw std::runtime_error("sealed value too short");
    }
    // For example, 33 sealed bytes give n = 33 - 12 - 16 = 5 plaintext bytes.
    const size_t n = sealed.size() - kNonceSize - kTagSize;
    const auto* src = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string plain(n, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(plain.data());
    // The tag is copied out because the set-tag control takes a non-const pointer.
    std::string tag(sealed.substr(kNonceSize + n));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The tag is set before final, and final checks it: one changed byte or a different context
    // makes final fail, and the partly written plaintext is dropped with the exception.
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(m_key.data()), src) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), dst, &len, src + kNonceSize, static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) == 1;
    if (!ok) {
        throw std::runtime_error("sealed value does not decrypt");
    }
    return plain;
}

std::string TokenCipher::LookupHash(std::string_view value) const {
    // The shared context is only read by the copy, so threads may hash at the same time.
    MacCtx ctx(EVP_MAC_CTX_dup(m_mac.get()), EVP_MAC_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!ctx ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()),
                       value.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) {
        throw std::runtime_error("lookup hash failed");
    }
    // SHA-256 gives 32 bytes, so the result is 64 hex characters.
    return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

} // namespace quillet::relay

#include "relay/Random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace quillet::relay {

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no random bytes available");
    }
    return out;
}

std::string HexEncode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[c >> 4];
        out[2 * i + 1] = digits[c & 15];
    }
    return out;
}

std::string RandomHex(size_t bytes) {
    return HexEncode(RandomBytes(bytes));
}

std::string RandomDigits(size_t digits) {
    std::string out;
    while (out.size() < digits) {
        // Bytes of 250 and above are dropped, so every digit is equally likely.
        for (unsigned char c : RandomBytes(digits)) {
            if (c < 250 && out.size() < digits) {
                out += static_cast<char>('0' + c % 10);
            }
        }
    }
    return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace quillet::relay

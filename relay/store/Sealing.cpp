/*
 * Seals and opens stored values with the TokenCipher, using the field name, the account type and
 * the account name as the cipher's context; OpenField needs the same three values that SealField
 * was given.
 */
#include "relay/store/Sealing.h"

namespace quillet::relay {

namespace {

// The NUL separators keep the boundaries fixed: type "ab" with name "c" gives a different context
// from type "a" with name "bc".
std::string Context(std::string_view field, std::string_view type, std::string_view name) {
    std::string context(field);
    context += '\0';
    context += type;
    context += '\0';
    context += name;
    return context;
}

} // namespace

std::string SealField(const TokenCipher& cipher, std::string_view plain, std::string_view field,
                      std::string_view type, std::string_view name) {
    return cipher.Encrypt(plain, Context(field, type, name));
}

std::string OpenField(const TokenCipher& cipher, std::string_view sealed, std::string_view field,
                      std::string_view type, std::string_view name) {
    return cipher.Decrypt(sealed, Context(field, type, name));
}

} // namespace quillet::relay

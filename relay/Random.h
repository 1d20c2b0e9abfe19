#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet::relay {

// Random bytes from the system's generator (tokens, IDs, nonces, keys); throws when there are
// none.
std::string RandomBytes(size_t bytes);
// Lower-case hex text, 2 characters per byte.
std::string HexEncode(std::string_view bytes);
// Random bytes, hex encoded (2 characters per byte).
std::string RandomHex(size_t bytes);
// A random decimal number of exactly that many digits (leading zeros allowed).
std::string RandomDigits(size_t digits);
// Comparison whose time does not depend on where the texts differ.
bool SameSecret(std::string_view a, std::string_view b);

} // namespace quillet::relay

#pragma once

#include "relay/store/TokenCipher.h"

#include <string>
#include <string_view>

namespace quillet::relay {

// How every store seals what it must read back. Each value is bound to its field and to the
// account it belongs to (or to its sign-in flow), so a sealed value copied into another row, or
// from one store into another, does not open.
std::string SealField(const TokenCipher& cipher, std::string_view plain, std::string_view field,
                      std::string_view type, std::string_view name);
// Throws std::runtime_error when the value was altered or belongs elsewhere.
std::string OpenField(const TokenCipher& cipher, std::string_view sealed, std::string_view field,
                      std::string_view type, std::string_view name);

// The context of a sealed relay user ID.
inline constexpr std::string_view kUserIdContext = "relay user id";

} // namespace quillet::relay

#pragma once

#include <string>
#include <string_view>

namespace quillet {

// Names on disk derived from the relay user ID or an account (cache folders, drafts) must not
// give either away: each is a hash of the value keyed by a secret of this installation, kept
// in a file readable by its user only.

// The secret's file: beside the configuration file unless a test points elsewhere.
inline constexpr std::string_view DefaultInstallKeyFile = "./Install.key";
void SetInstallKeyFile(std::string path);
const std::string& InstallKeyFile();

// 32 lowercase hex digits: HMAC-SHA256 of the value under the install key, for one purpose
// ("user", "account", ...) so equal values of different kinds get different names. The key is
// made (0600) on first use; when it cannot be written, a key for this process alone serves.
std::string OpaqueName(std::string_view purpose, std::string_view value);

} // namespace quillet

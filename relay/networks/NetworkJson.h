#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quillet::relay {

using Json = nlohmann::json;

// Reading the real networks' JSON answers. Unreadable is the network's own sentence for an
// answer the relay cannot read, refused with "_error_code" 1 so the client asks again.

// The object an answer holds.
Json ParseAnswer(const std::string& unreadable, const std::string& body);
// A string member; empty when absent or not a string.
std::string JsonText(const Json& j, const char* key);
// The object's "id", which must be a string: ids above 2^53 do not survive a double.
std::string JsonStringId(const std::string& unreadable, const Json& j);

} // namespace quillet::relay

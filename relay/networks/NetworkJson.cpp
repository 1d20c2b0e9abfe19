/*
 * Reads a network's JSON answer into an object and takes string members from it. An answer that
 * does not parse or is not an object, or an object without a string "id", becomes a NetworkRefusal
 * with the caller's unreadable sentence and code 1.
 */
#include "relay/networks/NetworkJson.h"

#include "relay/networks/NetworkReplies.h"

namespace quillet::relay {

namespace {

constexpr int kErrorRetry = 1;

} // namespace

Json ParseAnswer(const std::string& unreadable, const std::string& body) {
    // With exceptions off, malformed text comes back as a discarded value instead of throwing, so
    // it reaches the same refusal as a non-object answer.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        throw NetworkRefusal{unreadable, kErrorRetry};
    }
    return j;
}

std::string JsonText(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::string JsonStringId(const std::string& unreadable, const Json& j) {
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) {
        throw NetworkRefusal{unreadable, kErrorRetry};
    }
    return j["id"].get<std::string>();
}

} // namespace quillet::relay

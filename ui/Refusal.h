#pragma once

#include <QString>
#include <string>

namespace quillet {

// The window's own words for a refusal the relay gave as "_error" (English, from the network):
// the Chinese text for each refusal the client knows, the relay's text beneath as a detail.
QString RefusalMessage(const std::string& relayText);

} // namespace quillet

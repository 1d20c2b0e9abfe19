#pragma once

#include "service/RelayApi.h"

#include <QString>
#include <string>

namespace quillet {

// The window's own words for a refusal the relay gave as "_error" (English, from the network):
// the Chinese text for each refusal the client knows, the relay's text beneath as a detail.
QString RefusalMessage(const std::string& relayText);
// Says in a warning why a post or repost was not taken; true when it was posted.
bool PostTaken(const TPostOutcome& outcome);

} // namespace quillet

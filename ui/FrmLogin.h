#pragma once

#include "core/Global.h"

#include <functional>
#include <string>

namespace quillet {

// Opens the authorization dialog for one network; 1 when it ended with a reply (ReplyText set),
// 2 when the user closed it.
int OpenAuthorization(TAccount_Type type, std::string& replyText);

// Replaces what OpenAuthorization does (tests of the sign-in page answer without a browser); an
// empty function restores the dialog. Returns the previous service.
using TAuthorizationService = std::function<int(TAccount_Type type, std::string& replyText)>;
TAuthorizationService SetAuthorizationService(TAuthorizationService service);

} // namespace quillet

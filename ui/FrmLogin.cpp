#include "ui/FrmLogin.h"

#include <stdexcept>
#include <utility>

namespace quillet {

namespace {

TAuthorizationService& AuthorizationService() {
    static TAuthorizationService service;
    return service;
}

} // namespace

TAuthorizationService SetAuthorizationService(TAuthorizationService service) {
    return std::exchange(AuthorizationService(), std::move(service));
}

// The browser dialog is not part of this build: only an installed service can answer.
int OpenAuthorization(TAccount_Type type, std::string& replyText) {
    const TAuthorizationService& service = AuthorizationService();
    if (!service)
        throw std::logic_error("no authorization service is installed");
    return service(type, replyText);
}

} // namespace quillet

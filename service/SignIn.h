#pragma once

#include "service/User_Intf.h"

#include <memory>
#include <string>
#include <string_view>

namespace quillet {

inline constexpr std::string_view SignInSuccessText = QT_TRANSLATE_NOOP("quillet", "登录成功！");
inline constexpr std::string_view AccountAddedText = QT_TRANSLATE_NOOP("quillet", "账户添加成功！");
inline constexpr std::string_view AccountOwnedText =
    QT_TRANSLATE_NOOP("quillet", "此账号已被其他用户关联，请 切换用户 或者 重新登录账号！");

// What an authorization reply led to.
enum class TSignInOutcome {
    soNewUser,      // nobody owned the account and nobody was signed in: a new relay user
    soAccountAdded, // nobody owned the account: added to the signed-in user
    soExistingUser, // its owner was signed in, with the account's new token
    soOwned,        // somebody owns it while a user is signed in: nothing changes
    soRefused,      // the authorization failed or the relay refused the account
};

struct TSignInResult {
    TSignInOutcome Outcome = TSignInOutcome::soRefused;
    std::unique_ptr<TUser> User; // the user to sign in, for soNewUser and soExistingUser
};

// The decision the sign-in page makes on the text of an authorization reply. signedIn is the
// user signed in now, or nullptr. Transport failures pass as exceptions, among them a failed
// owner lookup: then no relay user is created.
TSignInResult HandleAuthorizationReply(const std::string& reply, TUser* signedIn);

// What signing one account in again led to.
enum class TReauthorization {
    raRenewed,      // the account of the user took its new credentials
    raOtherAccount, // the reply is for another account (another name or network)
    raNotOwned,     // the relay does not name this user the account's owner
    raRefused,      // the authorization failed
};

// Hands the new credentials of an authorization reply to the relay and to User's account
// Type/Name, when the reply is for that account and the relay names User its owner. The account
// stays the same object, in its place in the lists. Transport failures pass as exceptions.
TReauthorization RenewAccount(const std::string& reply, TUser& user, TAccount_Type type,
                              const std::string& name);

} // namespace quillet

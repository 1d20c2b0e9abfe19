/*
 * Turns the text of an authorization reply into a sign-in decision, or into new credentials for an
 * account a user already holds. Both functions first refuse a reply that contains "_error" or that
 * ParseReply cannot read. They then ask the relay who owns the named account through
 * LookupAccountOwner, whose exceptions pass to the caller. HandleAuthorizationReply chooses its
 * outcome by whether an owner exists and whether a user is signed in. RenewAccount renews only
 * when the reply names the same account and the owner is the given user.
 */
#include "service/SignIn.h"

#include "data/XMLObj.h"

namespace quillet {

TSignInResult HandleAuthorizationReply(const std::string& reply, TUser* signedIn) {
    TSignInResult result;
    // "_error" anywhere in the raw text refuses the reply without parsing; the result keeps its
    // default soRefused and no user.
    if (reply.find("_error") != std::string::npos)
        return result;
    std::unique_ptr<TNodeDict> dict;
    try {
        dict = ParseReply(reply);
    } catch (const std::exception&) {
        return result;
    }
    // A network this client does not know is refused before anything is asked or created.
    if (!AccountTypeOf(TextAt(dict.get(), "account_type")))
        return result;
    // An empty owner means the relay answered "None". If the lookup throws, nothing has been
    // created or sent yet.
    const std::string owner =
        LookupAccountOwner(TextAt(dict.get(), "account_type"), TextAt(dict.get(), "account_name"),
                           TextAt(dict.get(), "access_token"), TextAt(dict.get(), "access_secret"));
    if (!owner.empty()) {
        // With a user signed in, an owned account ends here, whether or not its owner is the
        // signed-in user.
        if (signedIn) {
            result.Outcome = TSignInOutcome::soOwned;
            return result;
        }
        // The relay gets the new token before the owner's TUser is built, and that constructor
        // then loads the accounts.
        UpdateAccountToken(*dict);
        result.User = std::make_unique<TUser>(owner);
        result.Outcome = TSignInOutcome::soExistingUser;
        return result;
    }
    if (signedIn) {
        if (signedIn->AddAccountFromReply(reply))
            result.Outcome = TSignInOutcome::soAccountAdded;
        return result;
    }
    // CreateNewUser throws EConnectError when the relay gives no ID, so a null user never reaches
    // the next line.
    std::unique_ptr<TUser> user = CreateNewUser();
    if (!user->AddAccountFromReply(reply))
        return result; // a relay user without an account would be of no use
    result.User = std::move(user);
    result.Outcome = TSignInOutcome::soNewUser;
    return result;
}

TReauthorization RenewAccount(const std::string& reply, TUser& user, TAccount_Type type,
                              const std::string& name) {
    if (reply.find("_error") != std::string::npos)
        return TReauthorization::raRefused;
    std::unique_ptr<TNodeDict> dict;
    try {
        dict = ParseReply(reply);
    } catch (const std::exception&) {
        return TReauthorization::raRefused;
    }
    // Both the network and the name must match. The name uses exact comparison, while GetAccount
    // matches names without regard to case.
    if (AccountTypeOf(TextAt(dict.get(), "account_type")) != type ||
        TextAt(dict.get(), "account_name") != name)
        return TReauthorization::raOtherAccount;
    const std::string owner =
        LookupAccountOwner(TextAt(dict.get(), "account_type"), name,
                           TextAt(dict.get(), "access_token"), TextAt(dict.get(), "access_secret"));
    if (owner != user.ID)
        return TReauthorization::raNotOwned;
    // The relay takes the token before the local account is looked up, so it is already updated
    // even when the account is gone below.
    UpdateAccountToken(*dict);
    // The account may have been let go while the relay was asked.
    TAccount* account = user.GetAccount(type, name);
    if (!account)
        return TReauthorization::raNotOwned;
    // Rebuilds the call object, so later relay calls through this account send the new token.
    account->TakeCredentials(*dict);
    return TReauthorization::raRenewed;
}

} // namespace quillet

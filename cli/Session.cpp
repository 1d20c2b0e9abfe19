/*
 * Keeps the command-line client's current user and account: the user id through SaveUser and
 * LoadUser, the account as "TYPE:NAME" in the [CLI] section of the ini file. Open rebuilds the
 * session from both, throws ECliError when either is missing, and points the cache and the shared
 * client session at the chosen account; Use switches the account and writes it back.
 */
#include "cli/Session.h"

#include "net/Cache_.h"
#include "platform/IniFile.h"
#include "service/ClientSession.h"

namespace quillet {

namespace {

constexpr std::string_view CliSection = "CLI";
constexpr std::string_view AccountKeyName = "Account";

// Splits "TYPE:NAME" at the first colon; no colon, an unknown type or no such account gives null.
TAccount* FindAccount(const TUser& user, const std::string& key) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos)
        return nullptr;
    const std::optional<TAccount_Type> type = AccountTypeOf(key.substr(0, colon));
    return type ? user.GetAccount(*type, key.substr(colon + 1)) : nullptr;
}

} // namespace

std::string AccountKey(const TAccount& account) {
    return std::string(AccountTypeNames[account.AccountType]) + ":" + account.AccountName;
}

void RememberSession(const std::string& userID, const std::string& accountKey) {
    SaveUser(userID);
    IniFile->WriteString(CliSection, AccountKeyName, accountKey);
}

TCliSession TCliSession::Open() {
    const std::string id = LoadUser();
    if (id.empty())
        throw ECliError("not signed in: run 'quillet-cli signin NET' first");
    TCliSession session;
    session.m_user = std::make_unique<TUser>(id);
    // A remembered key that no longer matches any account falls back to the user's first account.
    TAccount* account =
        FindAccount(*session.m_user, IniFile->ReadString(CliSection, AccountKeyName, ""));
    if (!account)
        account = session.m_user->FirstAccount();
    if (!account)
        throw ECliError("the signed-in user has no linked account: run 'quillet-cli signin NET'");
    // The cache and the shared session are both set to this account here, and Use below sets them
    // again when switching.
    Cache().SetUserID(id);
    session.m_account = account;
    Cache().SetAccountType(account->AccountType);
    Cache().SetAccountName(account->AccountName);
    Session().Use(session.m_user.get(), account);
    return session;
}

void TCliSession::Use(TAccount& account) {
    m_account = &account;
    Session().SelectAccount(&account);
    Cache().SetAccountType(account.AccountType);
    Cache().SetAccountName(account.AccountName);
    IniFile->WriteString(CliSection, AccountKeyName, AccountKey(account));
}

} // namespace quillet

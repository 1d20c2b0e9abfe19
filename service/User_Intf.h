#pragma once

#include "core/Global.h"
#include "platform/Uri.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

class TAPICall;
class TNodeDict;
class TUser;

// The profile of a linked account, as the "user" function answers it.
struct TAccountInfo {
    std::string Id;
    std::string ScreenName;
    std::string UserName;
    std::string Description;
    std::string Website;
    TImageURLs ProfileImage;
    int32_t FollowCount = 0;
    int32_t FollowerCount = 0;
};

// One network account the relay holds for a relay user, with its own call object.
class TAccount {
public:
    // From values: no request is sent; the profile stays empty.
    TAccount(TUser* owner, std::string accessToken, std::string accessSecret,
             std::string accountName, TAccount_Type accountType, int32_t expireIn);
    // From an accounts entry; fetches the profile. EConvertError for an unknown network.
    TAccount(TUser* owner, const TNodeDict& entry);
    ~TAccount();

    void UpdateFromNode(const TNodeDict& entry);
    // The same account signed in again: its new credentials, and a call object that sends them.
    void TakeCredentials(const TNodeDict& entry);
    void FetchProfile();

    TUser* OwnerUser;
    std::string AccessToken;
    std::string AccountName;
    TAccount_Type AccountType = atSina;
    int32_t ExpireIn = 0;
    std::string AccessSecret;
    // The account's call object; only service/ uses it (service/RelayApi is the way in).
    std::unique_ptr<TAPICall> APICall;
    TAccountInfo AccountInfo;
    // Made from what the cache keeps, without credentials: every relay call through it fails
    // as one the network lost, sending nothing.
    bool Kept = false;

private:
    void ReadCredentials(const TNodeDict& entry);
    void CreateAPICall();
};

// The relay user: its ID and its accounts in three per-network lists.
class TUser {
public:
    // Loads the accounts at once; EConnectError when the relay gives no readable reply.
    explicit TUser(std::string id);
    // A user whose accounts are added one by one with AdoptAccount, the relay not asked.
    struct TNoRelay {};
    TUser(std::string id, TNoRelay);
    void AdoptAccount(std::unique_ptr<TAccount> account);

    void LoadAccounts();
    bool AddAccount(const std::string& accessToken, const std::string& accessSecret,
                    const std::string& accountName, TAccount_Type accountType, int32_t expireIn);
    bool AddAccountFromReply(const std::string& replyText);
    // Takes the account out of its list; the user keeps it alive until the user is destroyed,
    // so a window still pointing at it stays valid.
    bool DeleteAccount(TAccount_Type accountType, const std::string& accountName);
    bool DeleteAccount(const TAccount& account);
    TAccount* GetAccount(TAccount_Type accountType, const std::string& name) const;
    TAccount* GetAccount(TAccount_Type accountType, int index) const;
    int AccountCount(TAccount_Type accountType) const;
    int TotalAccountCount() const;
    TAccount* FirstAccount() const;

    const std::string ID;

private:
    int IndexOf(TAccount_Type accountType, const std::string& name) const;

    std::array<std::vector<std::unique_ptr<TAccount>>, AccountTypes.size()> m_accountLists;
    std::vector<std::unique_ptr<TAccount>> m_removed;
};

// The relay's user-operation requests, built from User_Operate_URL by BuildUserURLs.
extern std::string CreateUserURL;
extern TURLTemplate DeleteAccountFormat;
extern TURLTemplate AddAccountFormat;
extern TURLTemplate AddAccountSecretFormat;
void BuildUserURLs();

// A new relay user; EConnectError when the relay gives no ID.
std::unique_ptr<TUser> CreateNewUser();
// The network of a name ("sina", "twitter", "facebook", exactly); none for any other name.
std::optional<TAccount_Type> AccountTypeOf(std::string_view name);
// The relay user owning an account, "" when the relay answers "None". The relay answers only
// to the holder of the account's current token (and secret, on networks that have one).
// EConnectError when no readable reply comes back (after the retries), or the relay refuses
// or names nobody; EAccountExpiredError and ERateLimitError as for every checked request.
std::string LookupAccountOwner(const std::string& networkName, const std::string& accountName,
                               const std::string& accessToken,
                               const std::string& accessSecret = "");
// Hands the relay an account's new credentials; the reply is not examined.
bool UpdateAccountToken(const TNodeDict& entry);

} // namespace quillet

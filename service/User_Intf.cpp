/*
 * Keeps the relay user and its network accounts in step with the relay. TUser holds one account
 * list per network, indexed by TAccount_Type; LoadAccounts fills them from the relay's account
 * query, and AddAccount grows them once the relay accepts an add request. Deleting moves an
 * account into m_removed rather than destroying it. Each TAccount holds credentials and a TAPICall
 * built from them, so credentials are read before CreateAPICall, and the call object exists before
 * FetchProfile asks for the profile through UserProfile. List changes go to KeepAccountList.
 * BuildUserURLs must run before the create, add and delete requests.
 */
#include "service/User_Intf.h"

#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "net/web_connect.h"
#include "service/Data_Intf.h"
#include "service/OfflineStore.h"
#include "service/RelayApi.h"

#include <QString>

namespace quillet {

// Empty until BuildUserURLs runs; CreateNewUser requests it as it stands.
std::string CreateUserURL;
TURLTemplate DeleteAccountFormat;
TURLTemplate AddAccountFormat;
TURLTemplate AddAccountSecretFormat;

namespace {

// Both sides are decoded from UTF-8 and compared case-insensitively by Qt, so "Alice" and "alice"
// name the same account.
bool SameText(std::string_view a, std::string_view b) {
    return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
               .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())),
                        Qt::CaseInsensitive) == 0;
}

std::string NetworkName(TAccount_Type type) {
    // AccountTypeNames is indexed by the enum value; AccountTypeOf does the reverse lookup.
    return std::string(AccountTypeNames[type]);
}

// A user operation succeeded when the relay answered and did not refuse.
bool Accepted(const std::string& url) {
    std::unique_ptr<TNodeDict> reply = RequestTree(url);
    // A missing reply and an "_error" reply both give false.
    return reply && !reply->ContainsKey("_error");
}

} // namespace

void BuildUserURLs() {
    CreateUserURL = UserOperateURL + "?method=create";
    // FormatQuery fills the placeholders in order: user ID, network name, account name.
    DeleteAccountFormat = {UserOperateURL, "?method=delete&ID=%s&account_type=%s&account_name=%s"};
    const std::string add = "?method=add&ID=%s&account_type=%s&account_name=%s";
    // The add templates share the first three placeholders, followed by the token, then the secret
    // (second template only), then the expiry.
    AddAccountFormat = {UserOperateURL, add + "&access_token=%s&expire_in=%d"};
    AddAccountSecretFormat = {UserOperateURL,
                              add + "&access_token=%s&access_secret=%s&expire_in=%d"};
}

std::optional<TAccount_Type> AccountTypeOf(std::string_view name) {
    // A name's position in AccountTypeNames is its enum value. The comparison is exact, unlike
    // SameText, so a name differing only in case gives none.
    for (size_t i = 0; i < AccountTypeNames.size(); ++i)
        if (AccountTypeNames[i] == name)
            return static_cast<TAccount_Type>(i);
    return std::nullopt;
}

// ---- TAccount ----

TAccount::TAccount(TUser* owner, std::string accessToken, std::string accessSecret,
                   std::string accountName, TAccount_Type accountType, int32_t expireIn)
    : OwnerUser(owner), AccessToken(std::move(accessToken)), AccountName(std::move(accountName)),
      AccountType(accountType), ExpireIn(expireIn), AccessSecret(std::move(accessSecret)) {
    // No request is sent; the profile stays empty.
    CreateAPICall();
}

TAccount::TAccount(TUser* owner, const TNodeDict& entry) : OwnerUser(owner) {
    // Order matters: CreateAPICall reads the token, secret and type, and FetchProfile needs the
    // call object.
    ReadCredentials(entry);
    CreateAPICall();
    FetchProfile();
}

void TAccount::ReadCredentials(const TNodeDict& entry) {
    const std::optional<TAccount_Type> type = AccountTypeOf(TextAt(&entry, "account_type"));
    // Throws before any field changes, so UpdateFromNode with an unknown network leaves the
    // account as it was.
    if (!type)
        throw EConvertError("unknown account type '" + TextAt(&entry, "account_type") + "'");
    AccessToken = TextAt(&entry, "access_token");
    AccountName = TextAt(&entry, "account_name");
    AccountType = *type;
    // The secret is replaced only when the entry carries one; otherwise the previous secret stays.
    if (entry.ContainsKey("access_secret"))
        AccessSecret = TextAt(&entry, "access_secret");
    // expire_in is narrowed to 32 bits.
    ExpireIn = static_cast<int32_t>(IntegerAt(&entry, "expire_in"));
}

TAccount::~TAccount() = default;

void TAccount::CreateAPICall() {
    // Replaces any previous call object.
    APICall = std::make_unique<TAPICall>(AccessToken, AccessSecret);
    APICall->SetSNS(NetworkName(AccountType));
}

// Unlike TakeCredentials, this keeps the existing call object.
void TAccount::UpdateFromNode(const TNodeDict& entry) {
    ReadCredentials(entry);
    FetchProfile();
}

void TAccount::TakeCredentials(const TNodeDict& entry) {
    ReadCredentials(entry);
    CreateAPICall();
}

void TAccount::FetchProfile() {
    if (!APICall)
        return;
    // The profile is asked for by ID, with the account name as the value, through this account's
    // own call object.
    const std::unique_ptr<TNodeDict> reply = UserProfile(*this, "ID", AccountName).Reply;
    AccountInfo.Id = TextAt(reply.get(), "id");
    AccountInfo.ScreenName = TextAt(reply.get(), "screen_name");
    AccountInfo.UserName = TextAt(reply.get(), "user_name");
    // Without a "profile_image" dictionary, the previous image URLs stay.
    if (const TNodeDict* image = DictAt(reply.get(), "profile_image")) {
        AccountInfo.ProfileImage.LargeURL = TextAt(image, "large_url");
        AccountInfo.ProfileImage.SmallURL = TextAt(image, "small_url");
    }
    AccountInfo.Description = TextAt(reply.get(), "description");
    AccountInfo.Website = TextAt(reply.get(), "website");
    AccountInfo.FollowCount = static_cast<int32_t>(IntegerAt(reply.get(), "follow_count"));
    AccountInfo.FollowerCount = static_cast<int32_t>(IntegerAt(reply.get(), "follower_count"));
    // An account of the user's lists (not one being made) keeps its new profile for offline.
    if (OwnerUser && OwnerUser->GetAccount(AccountType, AccountName) == this)
        KeepAccountList(*OwnerUser);
}

// ---- TUser ----

TUser::TUser(std::string id) : ID(std::move(id)) {
    // Sends the account query at once; EConnectError reaches the caller of the constructor.
    LoadAccounts();
}

TUser::TUser(std::string id, TNoRelay) : ID(std::move(id)) {}

void TUser::AdoptAccount(std::unique_ptr<TAccount> account) {
    // Pointing the account at this user lets a later FetchProfile find it in the lists and keep
    // it.
    account->OwnerUser = this;
    m_accountLists[account->AccountType].push_back(std::move(account));
}

void TUser::LoadAccounts() {
    const std::string url = FormatQuery({UserQueryURL, "?type=xml&ID=%s"}, {ID});
    const std::unique_ptr<TNodeDict> reply = RequestTree(url);
    if (!reply)
        throw EConnectError(url);
    // A reply without an "accounts" list leaves the lists unchanged and skips KeepAccountList.
    const auto* accounts = ListAt(reply.get(), "accounts");
    if (!accounts)
        return;
    // Indices run from 1 to Count inclusive. Entries that are not dictionaries, or that name an
    // unknown network, are skipped.
    for (int i = 1; i <= accounts->Count(); ++i) {
        const auto* entry = dynamic_cast<const TNodeDict*>(accounts->GetByIndex(i));
        if (!entry)
            continue;
        const std::optional<TAccount_Type> type = AccountTypeOf(TextAt(entry, "account_type"));
        if (!type)
            continue; // a network this client does not know
        // Looked up by its text even when the relay types the name as a number.
        if (TAccount* existing = GetAccount(*type, TextAt(entry, "account_name"))) {
            // Updated in place, so pointers held elsewhere stay valid and a second LoadAccounts
            // adds no duplicates.
            existing->UpdateFromNode(*entry);
            continue;
        }
        // The constructor fetches the profile before push_back. GetAccount does not yet return it,
        // so it is not kept singly; the call after the loop keeps all new accounts at once.
        m_accountLists[*type].push_back(std::make_unique<TAccount>(this, *entry));
    }
    KeepAccountList(*this);
}

bool TUser::AddAccount(const std::string& accessToken, const std::string& accessSecret,
                       const std::string& accountName, TAccount_Type accountType,
                       int32_t expireIn) {
    const std::string net = NetworkName(accountType);
    // The expiry goes as decimal text; for example, 3600 becomes "3600".
    const std::string expiry = std::to_string(expireIn);
    const std::string url =
        accessToken.empty()
            ? FormatQuery(AddAccountFormat, {ID, net, accountName, accessToken, expiry})
            : FormatQuery(AddAccountSecretFormat,
                          {ID, net, accountName, accessToken, accessSecret, expiry});
    // A refusal or a missing reply leaves the lists untouched.
    if (!Accepted(url))
        return false;
    // Built from values, so no profile request is sent and the profile stays empty.
    m_accountLists[accountType].push_back(std::make_unique<TAccount>(
        this, accessToken, accessSecret, accountName, accountType, expireIn));
    KeepAccountList(*this);
    return true;
}

bool TUser::AddAccountFromReply(const std::string& replyText) {
    // Parse failures are not caught here; they pass to the caller.
    const std::unique_ptr<TNodeDict> dict = ParseReply(replyText);
    const std::optional<TAccount_Type> type = AccountTypeOf(TextAt(dict.get(), "account_type"));
    // An unknown network returns false before any request is sent.
    if (!type)
        return false;
    return AddAccount(TextAt(dict.get(), "access_token"), TextAt(dict.get(), "access_secret"),
                      TextAt(dict.get(), "account_name"), *type,
                      static_cast<int32_t>(IntegerAt(dict.get(), "expire_in")));
}

bool TUser::DeleteAccount(TAccount_Type accountType, const std::string& accountName) {
    const std::string url =
        FormatQuery(DeleteAccountFormat, {ID, NetworkName(accountType), accountName});
    // The local lists change only after the relay accepts the deletion.
    if (!Accepted(url))
        return false;
    const int index = IndexOf(accountType, accountName);
    // If the account is already absent locally, an accepted deletion still counts as done.
    if (index < 0)
        return true;
    auto& list = m_accountLists[accountType];
    // m_removed keeps the object alive, so pointers to it stay valid until the user is destroyed.
    m_removed.push_back(std::move(list[index]));
    list.erase(list.begin() + index);
    KeepAccountList(*this);
    // What was kept of it (pictures, timelines) goes with it.
    Cache().ForgetAccount(ID, accountType, accountName);
    return true;
}

bool TUser::DeleteAccount(const TAccount& account) {
    // Copies: the account's own fields must not change under the call.
    return DeleteAccount(account.AccountType, std::string(account.AccountName));
}

int TUser::IndexOf(TAccount_Type accountType, const std::string& name) const {
    const auto& list = m_accountLists[accountType];
    // The first case-insensitive match wins; -1 when there is none.
    for (size_t i = 0; i < list.size(); ++i)
        if (SameText(list[i]->AccountName, name))
            return static_cast<int>(i);
    return -1;
}

TAccount* TUser::GetAccount(TAccount_Type accountType, const std::string& name) const {
    // An unknown name gives -1, which the index overload turns into nullptr.
    return GetAccount(accountType, IndexOf(accountType, name));
}

TAccount* TUser::GetAccount(TAccount_Type accountType, int index) const {
    const auto& list = m_accountLists[accountType];
    // Out-of-range indices, including -1, give nullptr rather than throwing.
    if (index < 0 || index >= static_cast<int>(list.size()))
        return nullptr;
    return list[index].get();
}

int TUser::AccountCount(TAccount_Type accountType) const {
    return static_cast<int>(m_accountLists[accountType].size());
}

int TUser::TotalAccountCount() const {
    int total = 0;
    // The order of AccountTypes decides which account FirstAccount returns: index 0 of the first
    // non-empty list.
    for (TAccount_Type type : AccountTypes)
        total += AccountCount(type);
    return total;
}

TAccount* TUser::FirstAccount() const {
    for (TAccount_Type type : AccountTypes)
        if (TAccount* account = GetAccount(type, 0))
            return account;
    return nullptr;
}

// ---- Unit functions ----

std::unique_ptr<TUser> CreateNewUser() {
    // A null reply and an empty ID both throw. Only then is the user built, which loads its
    // accounts.
    const std::unique_ptr<TNodeDict> reply = RequestTree(CreateUserURL);
    const std::string id = reply ? TextAt(reply.get(), "ID") : std::string();
    if (id.empty())
        throw EConnectError(CreateUserURL);
    return std::make_unique<TUser>(id);
}

std::string LookupAccountOwner(const std::string& networkName, const std::string& accountName,
                               const std::string& accessToken, const std::string& accessSecret) {
    std::string url =
        FormatQuery({AccountQueryURL, "?account_name=%s&account_type=%s&access_token=%s"},
                    {accountName, networkName, accessToken});
    // The secret is added only when present, and percent-encoded separately.
    if (!accessSecret.empty())
        url += "&access_secret=" + PercentEncode(accessSecret);
    // Retried and mapped like every checked request: nothing readable raises EConnectError.
    const std::unique_ptr<TNodeDict> reply = RequestChecked(url);
    const std::string id = TextAt(reply.get(), "ID");
    // Only "None" says that nobody owns the account. A refusal, or a reply without an ID, says
    // nothing about the owner: read as "nobody", it would make the account a second owner.
    if (reply->ContainsKey("_error") || id.empty())
        throw EConnectError(url);
    // "None" maps to ""; any other ID is returned as the owner.
    return id == "None" ? std::string() : id;
}

bool UpdateAccountToken(const TNodeDict& entry) {
    std::string url =
        FormatQuery({AccountModifyURL, "?account_type=%s&account_name=%s&access_token=%s"},
                    {TextAt(&entry, "account_type"), TextAt(&entry, "account_name"),
                     TextAt(&entry, "access_token")});
    // The secret is sent only when the entry has one.
    if (entry.ContainsKey("access_secret"))
        url += "&access_secret=" + PercentEncode(TextAt(&entry, "access_secret"));
    // The reply text is discarded; the function returns true whenever RequestText returns.
    RequestText(url);
    return true;
}

} // namespace quillet

/*
 * Copies a user's linked accounts into the cache and back, and reads the last kept home timeline
 * for an account. KeepAccountList walks each account of each type in AccountTypes order. It stores
 * only identity fields and picture addresses. KeptUser rebuilds a user with no relay whose
 * accounts have empty credentials and are marked Kept.
 */
#include "service/OfflineStore.h"

#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "service/User_Intf.h"

#include <vector>

namespace quillet {

bool KeepAccountList(const TUser& user) {
    std::vector<TKeptAccount> accounts;
    for (TAccount_Type type : AccountTypes) {
        for (int i = 0; i < user.AccountCount(type); ++i) {
            const TAccount& account = *user.GetAccount(type, i);
            const TAccountInfo& info = account.AccountInfo;
            accounts.push_back({type, account.AccountName, info.Id, info.ScreenName, info.UserName,
                                info.ProfileImage.SmallURL, info.ProfileImage.LargeURL});
        }
    }
    return Cache().KeepAccounts(user.ID, accounts);
}

std::unique_ptr<TUser> KeptUser(const std::string& id) {
    const std::optional<std::vector<TKeptAccount>> kept = Cache().KeptAccounts(id);
    // An empty list counts as nothing kept, so the caller never gets a user with no accounts.
    if (!kept || kept->empty())
        return nullptr;
    auto user = std::make_unique<TUser>(id, TUser::TNoRelay{});
    for (const TKeptAccount& entry : *kept) {
        auto account = std::make_unique<TAccount>(user.get(), "", "", entry.Name, entry.Type, 0);
        account->Kept = true;
        account->AccountInfo.Id = entry.Id;
        account->AccountInfo.ScreenName = entry.ScreenName;
        account->AccountInfo.UserName = entry.UserName;
        account->AccountInfo.ProfileImage.SmallURL = entry.SmallPicture;
        account->AccountInfo.ProfileImage.LargeURL = entry.LargePicture;
        user->AdoptAccount(std::move(account));
    }
    return user;
}

std::optional<TKeptHome> KeptHomeTimeline(const TAccount& account) {
    // An account with no owner has no user ID to look its timeline up by.
    if (!account.OwnerUser)
        return std::nullopt;
    std::optional<TKeptTimeline> kept =
        Cache().KeptHomeTimeline(account.OwnerUser->ID, account.AccountType, account.AccountName);
    if (!kept)
        return std::nullopt;
    return TKeptHome{std::move(kept->Reply), kept->Fetched};
}

} // namespace quillet

#include "service/RelayApi.h"

#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "platform/Errors.h"
#include "service/Data_Intf.h"
#include "service/User_Intf.h"

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace quillet {

namespace {

// The relay's code for a status it already has from this account.
constexpr std::int64_t RepeatedStatusCode = 4;

using TParams = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<TNodeDict> Call(TAccount& account, const std::string& function,
                                const TParams& params, std::vector<TFormPart> files = {}) {
    if (account.Kept)
        throw EConnectError(function);
    TAPICall& call = *account.APICall;
    call.SetCategory(function);
    for (const auto& [name, value] : params)
        call.AddParam(name, value);
    call.Files = std::move(files);
    return call.Execute();
}

TRelayAnswer Answer(std::unique_ptr<TNodeDict> reply) {
    TRelayAnswer answer;
    answer.Refused = reply->ContainsKey("_error");
    if (answer.Refused)
        answer.Refusal = TextAt(reply.get(), "_error");
    answer.Reply = std::move(reply);
    return answer;
}

TRelayAnswer Read(TAccount& account, const std::string& function, const TParams& params) {
    return Answer(Call(account, function, params));
}

std::string PictureBytes(const TPostPicture& picture) {
    if (!picture.Bytes.empty())
        return picture.Bytes;
    std::ifstream file(picture.FilePath, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        throw EFileError("cannot read " + picture.FilePath);
    return bytes;
}

// The pictures as the relay takes them: a "pic" part each and its "pic_alt" in the same order.
std::vector<TFormPart> PictureParts(const std::vector<TPostPicture>& pictures) {
    std::vector<TFormPart> parts;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const TPostPicture& picture = pictures[i];
        const std::string extension = picture.MimeType == "image/png"   ? ".png"
                                      : picture.MimeType == "image/gif" ? ".gif"
                                                                        : ".jpg";
        parts.push_back({"pic", PictureBytes(picture),
                         "picture" + std::to_string(i + 1) + extension, picture.MimeType});
        parts.push_back({"pic_alt", picture.Description, {}, {}});
    }
    return parts;
}

TPostOutcome SendStatus(TAccount& account, const TParams& params,
                        const std::vector<TPostPicture>& pictures = {}) {
    TPostOutcome outcome;
    // Read before the call starts: a file that is gone fails the post with nothing sent.
    std::vector<TFormPart> files = PictureParts(pictures);
    outcome.Reply = Call(account, "update_status", params, std::move(files));
    const TNodeDict& reply = *outcome.Reply;
    if (IntegerAt(&reply, "_error_code") == RepeatedStatusCode) {
        outcome.Result = TPostResult::Repeated;
        outcome.Refusal = TextAt(&reply, "_error");
        return outcome;
    }
    if (reply.ContainsKey("_error")) {
        outcome.Refusal = TextAt(&reply, "_error");
        return outcome;
    }
    outcome.Result = TPostResult::Posted;
    // The stored home timeline lacks the new status: the next refresh asks the relay.
    Cache().DropPublicTimeline(account.AccountType, account.AccountName);
    return outcome;
}

// Whose home timeline a reply is, copied before the request: the account may be released
// while it waits.
struct THomeOwner {
    std::string User;
    TAccount_Type Type;
    std::string Name;
};

THomeOwner HomeOwner(const TAccount& account) {
    return {account.OwnerUser ? account.OwnerUser->ID : std::string(), account.AccountType,
            account.AccountName};
}

// A home timeline the relay gave is also kept for a start without the relay; a refusal is not.
TRelayAnswer KeptForOffline(const THomeOwner& owner, TRelayAnswer answer) {
    if (!answer.Refused)
        Cache().KeepHomeTimeline(owner.User, owner.Type, owner.Name, *answer.Reply);
    return answer;
}

} // namespace

TRelayAnswer HomeTimeline(TAccount& account) {
    if (std::unique_ptr<TNodeDict> cached = Cache().LoadPublicTimeline())
        return Answer(std::move(cached));
    // The relay's name for the home timeline (the account's statuses and those of whom it
    // follows), though it sounds like everybody's.
    const THomeOwner owner = HomeOwner(account);
    std::unique_ptr<TNodeDict> tree = Call(account, "public_timeline", {{"limit", "64"}});
    Cache().SavePublicTimeline(tree.get());
    return KeptForOffline(owner, Answer(std::move(tree)));
}

TRelayAnswer FreshHomeTimeline(TAccount& account) {
    const THomeOwner owner = HomeOwner(account);
    return KeptForOffline(owner, Read(account, "public_timeline", {{"limit", "64"}}));
}

TRelayAnswer UserTimeline(TAccount& account, const std::string& userID) {
    if (std::unique_ptr<TNodeDict> cached = Cache().LoadTimeline(userID))
        return Answer(std::move(cached));
    std::unique_ptr<TNodeDict> tree = Call(account, "timeline", {{"limit", "10"}, {"ID", userID}});
    Cache().SaveTimeline(userID, tree.get());
    return Answer(std::move(tree));
}

TPostOutcome PostStatus(TAccount& account, const TPostRequest& post) {
    TParams params = {{"status", post.Text}};
    if (!post.IdempotencyKey.empty())
        params.emplace_back("idempotency_key", post.IdempotencyKey);
    if (!post.ScheduledAt.empty())
        params.emplace_back("scheduled_at", post.ScheduledAt);
    return SendStatus(account, params, post.Pictures);
}

TPostOutcome Repost(TAccount& account, const std::string& text) {
    // The relay has no function of its own for a repost: it is a status quoting the original.
    return SendStatus(account, {{"status", text}});
}

TRelayAnswer Comments(TAccount& account, const std::string& statusID) {
    return Read(account, "comment", {{"ID", statusID}});
}

TRelayAnswer UserProfile(TAccount& account, const std::string& key, const std::string& value) {
    return Read(account, "user", {{key, value}});
}

TRelayAnswer Friends(TAccount& account, const std::string& userID) {
    return Read(account, "friends", {{"ID", userID}});
}

TRelayAnswer Followers(TAccount& account, const std::string& userID) {
    return Read(account, "followers", {{"ID", userID}});
}

TRelayAnswer Notifications(TAccount& account) {
    return Read(account, "notify", {});
}

namespace {

// A change to a status: the stored home timeline shows it as it was, so it goes.
TRelayAnswer Change(TAccount& account, const std::string& function, const TParams& params) {
    TRelayAnswer answer = Read(account, function, params);
    if (!answer.Refused)
        Cache().DropPublicTimeline(account.AccountType, account.AccountName);
    return answer;
}

TParams MarkParams(const std::string& statusID, bool undo) {
    TParams params{{"ID", statusID}};
    if (undo)
        params.emplace_back("undo", "1");
    return params;
}

} // namespace

TRelayAnswer PostComment(TAccount& account, const std::string& statusID, const std::string& replyTo,
                         const std::string& text) {
    TParams params{{"ID", statusID}};
    if (!replyTo.empty())
        params.emplace_back("reply_to", replyTo);
    params.emplace_back("comment", text);
    return Change(account, "commenting", params);
}

TRelayAnswer Like(TAccount& account, const std::string& statusID, bool undo) {
    return Change(account, "like", MarkParams(statusID, undo));
}

TRelayAnswer Favourite(TAccount& account, const std::string& statusID, bool undo) {
    return Change(account, "favourite", MarkParams(statusID, undo));
}

TRelayAnswer ScheduledPosts(TAccount& account) {
    return Read(account, "scheduled", {});
}

TRelayAnswer CancelScheduled(TAccount& account, const std::string& id) {
    return Read(account, "cancel_scheduled", {{"ID", id}});
}

TRelayAnswer EditScheduled(TAccount& account, const std::string& id, const std::string& text,
                           const std::string& scheduledAt) {
    return Read(account, "edit_scheduled",
                {{"ID", id}, {"status", text}, {"scheduled_at", scheduledAt}});
}

} // namespace quillet

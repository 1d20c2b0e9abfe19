#include "views/TimelineFill.h"

#include "data/XMLObj.h"
#include "platform/MessagePump.h"
#include "service/ClientSession.h"
#include "service/OfflineStore.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "views/SNSView.h"

#include <chrono>

namespace quillet {

namespace {

// Rows are drawn in slices of about this long; between slices the window dispatches input,
// timers and painting, so a long fill never freezes it.
constexpr auto FillSliceTime = std::chrono::milliseconds(2);

// Adds the statuses of a timeline reply's "result" list to Viewer, in order, for the watched
// account. Items that are no status (no "id") are left out. Each row may wait for pictures, and
// the fill yields to the event loop between slices: both are waits, after which the fill stops
// when the viewer was destroyed or emptied or the account changed meanwhile.
void AddTimeline(TSNSViewer& viewer, const TNodeDict& reply, const TSessionGuard& account) {
    // An error reply has no "result": it fills nothing.
    const TNodeList* result = ListAt(&reply, "result");
    if (!result)
        return;
    const TAccount_Type type = account.Account()->AccountType;
    auto sliceStart = std::chrono::steady_clock::now();
    for (int i = 1; i <= result->Count(); ++i) {
        const TNode* item = result->GetItem(i);
        if (!IsStatusNode(*item))
            continue;
        std::unique_ptr<TSNSContext> context = MakeStatusContext(*item);
        context->AccountType = type;
        if (!viewer.AddContext(std::move(context)) || !account.Same())
            return;
        if (std::chrono::steady_clock::now() - sliceStart < FillSliceTime)
            continue;
        const TViewerGuard guard(viewer);
        PumpPendingEvents();
        if (!guard.Alive() || !account.Same())
            return;
        sliceStart = std::chrono::steady_clock::now();
    }
}

// Fills Viewer, already emptied, from the reply Request gets for the watched account, unless
// the viewer or the account went away during the request. False for an error reply.
template <class Request>
bool FillTimeline(TSNSViewer& viewer, const TSessionGuard& account, Request request) {
    const TViewerGuard guard(viewer);
    const TRelayAnswer answer = request(*account.Account());
    if (!guard.Alive() || !account.Same())
        return true;
    if (answer.Refused)
        return false;
    AddTimeline(viewer, *answer.Reply, account);
    return true;
}

} // namespace

std::unique_ptr<TSNSContext> MakeStatusContext(const TNode& node) {
    auto context = std::make_unique<TSNSContext>();
    context->Node->Assign(node);
    context->Parse();
    // Without a current account (signed out) a status shows no buttons.
    const TreButtonType buttons =
        CurrentAccount ? ButtonSet(CurrentAccount->AccountType) : TreButtonType();
    context->Buttons = buttons;
    if (context->HasRetweet)
        context->Retweet->Buttons = buttons;
    return context;
}

bool FillHomeTimeline(TSNSViewer& viewer) {
    viewer.ClearContexts();
    const TSessionGuard account;
    if (!account.Account())
        return true;
    return FillTimeline(viewer, account, HomeTimeline);
}

std::optional<std::chrono::system_clock::time_point> FillKeptHomeTimeline(TSNSViewer& viewer) {
    viewer.ClearContexts();
    const TSessionGuard account;
    if (!account.Account())
        return std::nullopt;
    std::optional<TKeptHome> kept = KeptHomeTimeline(*account.Account());
    if (!kept)
        return std::nullopt;
    AddTimeline(viewer, *kept->Reply, account);
    return kept->Fetched;
}

bool FillUserTimeline(TSNSViewer& viewer, const std::string& userID) {
    const TSessionGuard account;
    if (!account.Account())
        return false;
    if (account.Account()->AccountType == atSina && userID != account.Account()->AccountName)
        return false;
    viewer.ClearContexts();
    // The id is copied: the caller's text may be released during the request.
    FillTimeline(viewer, account, [id = userID](TAccount& a) { return UserTimeline(a, id); });
    return true;
}

} // namespace quillet

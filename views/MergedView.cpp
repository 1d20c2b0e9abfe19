/*
 * Fills the merged home timeline. FillMergedTimeline resets the viewer and then, account by
 * account, gets a home timeline, either fresh from the relay or kept in the cache, turns failures
 * into an outcome, and places each status through TMergedViewer::Place. Place asks m_order where
 * the status goes: either a new row inserted at that index with the account's badge, or one more
 * badge appended to the row that already shows it. Pending events are pumped between slices of
 * rows, and the fetch itself may wait. A TViewerGuard and a CurrentUser comparison stop the fill
 * when the viewer was emptied or destroyed, or the user changed, during any wait.
 */
#include "views/MergedView.h"

#include "data/XMLObj.h"
#include "platform/MessagePump.h"
#include "service/ClientSession.h"
#include "service/OfflineStore.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "views/NodeRead.h"
#include "views/TimelineFill.h"
#include "widgets/Translation.h"

#include <chrono>

namespace quillet {

namespace {

// Rows are placed in slices of about this long, the window dispatching between them.
constexpr auto FillSliceTime = std::chrono::milliseconds(2);

// The node is deep-copied into the context's own Node before Parse reads it. The buttons are
// copied to the retweet only when both HasRetweet is set and Retweet exists.
std::unique_ptr<TMergedContext> MergedContext(const TNode& node, TAccount_Type network) {
    auto context = std::make_unique<TMergedContext>();
    context->Node->Assign(node);
    context->Parse();
    // The buttons are those of the network the row came from, whatever account is current.
    context->AccountType = network;
    context->Buttons = ButtonSet(network);
    if (context->HasRetweet && context->Retweet)
        context->Retweet->Buttons = context->Buttons;
    return context;
}

// Places the statuses of one reply; false when the viewer or the user went away meanwhile.
bool PlaceReply(TMergedViewer& viewer, const TNodeDict& reply, const TAccountBadge& account,
                const TUser& user) {
    const TNodeList* result = ListAt(&reply, "result");
    // A reply without a "result" list places nothing and is not a failure.
    if (!result)
        return true;
    auto sliceStart = std::chrono::steady_clock::now();
    // Items are read 1-based, from 1 to Count.
    for (int i = 1; i <= result->Count(); ++i) {
        const TNode* item = result->GetItem(i);
        if (!IsStatusNode(*item))
            continue;
        if (!viewer.Place(account, MergedContext(*item, account.Network)))
            return false;
        // For example, at about 0.6 ms per row the fourth row brings the slice to 2.4 ms, which is
        // not under 2 ms, so events are pumped once and the clock restarts.
        if (std::chrono::steady_clock::now() - sliceStart < FillSliceTime)
            continue;
        // The guard is taken just before the pump, so an emptying or destruction during the pump
        // is seen. CurrentUser is compared by address.
        const TViewerGuard guard(viewer);
        PumpPendingEvents();
        if (!guard.Alive() || CurrentUser != &user)
            return false;
        sliceStart = std::chrono::steady_clock::now();
    }
    return true;
}

// The account's kept home timeline as an answer; none (NotKept) when nothing readable is kept.
TRelayAnswer KeptAnswer(const TAccount& account, TMergedAccountResult& outcome) {
    std::optional<TKeptHome> kept = KeptHomeTimeline(account);
    // With a NotKept result the fill skips placement, since it places only Filled outcomes, and
    // still reports the account to Done.
    if (!kept) {
        outcome.Result = TMergedFetch::NotKept;
        return {};
    }
    outcome.Fetched = kept->Fetched;
    TRelayAnswer answer;
    answer.Reply = std::move(kept->Reply);
    return answer;
}

} // namespace

void TMergedContext::Assign(const TCustomContext& source) {
    TSNSContext::Assign(source);
    const auto* merged = dynamic_cast<const TMergedContext*>(&source);
    // A plain source clears the badges, so an Assign never leaves this row's old badges behind.
    Badges = merged ? merged->Badges : std::vector<TAccountBadge>();
}

TMergedViewer::TMergedViewer(QWidget* owner) : TSNSViewer(owner) {
    // With TMergedContext as the kept class, Place's contexts are kept as they are rather than
    // copied.
    ContextClass = NewContext<TMergedContext>;
    reText->SetKeepTopInPlace(true);
}

void TMergedViewer::Reset() {
    // Place uses the order's index for both Contexts and the table, so the order must be emptied
    // together with the rows.
    m_order.Clear();
    ClearContexts();
    // The table is made now: made by the first row, it would count as an emptying, and the
    // fill's guard taken after this would stop it.
    ResetDocument();
}

bool TMergedViewer::Place(const TAccountBadge& account, std::unique_ptr<TMergedContext> context) {
    // A missing "time" entry reaches ServiceTimeSeconds as an empty string.
    const TMergedTimeline::TPlacement at = m_order.Add(
        account, context->ID, ServiceTimeSeconds(EntryText(context->Node.get(), "time")));
    if (at.NewRow) {
        context->Badges = {account};
        return InsertContext(at.Index, std::move(context));
    }
    // The same account brought the same row again: nothing changes.
    if (!at.NewBadge)
        return true;
    // at() throws out_of_range for an index the rows do not have.
    auto& shown = static_cast<TMergedContext&>(*Contexts.at(std::size_t(at.Index)));
    shown.Badges.push_back(account);
    // Drawn the way RenderContext draws every badge after the first: two spaces and no new
    // paragraph.
    RowCell(at.Index).AddText(QStringLiteral("  ") + BadgeText(account), tsTimeAndApp, -1);
    reText->Reformat();
    return true;
}

bool TMergedViewer::PlaceStatus(const TAccountBadge& account, const TNode& status) {
    return Place(account, MergedContext(status, account.Network));
}

// Matches by pointer identity against each row's own Node, so only pointers into this viewer's
// copies are found; the search is linear.
const TMergedContext* TMergedViewer::ContextOfNode(const TNode* node) const {
    for (const auto& context : Contexts) {
        const auto& merged = static_cast<const TMergedContext&>(*context);
        if (merged.Node.get() == node)
            return &merged;
    }
    return nullptr;
}

void TMergedViewer::RenderContext(int index, TCustomContext& context) {
    TSNSViewer::RenderContext(index, context);
    const auto& merged = static_cast<const TMergedContext&>(context);
    TRVDocument& cell = RowCell(index);
    // For example, badges A and B give "A…" opening a psMain paragraph, then "  B…" following it.
    for (std::size_t i = 0; i < merged.Badges.size(); ++i)
        cell.AddText((i == 0 ? QString() : QStringLiteral("  ")) + BadgeText(merged.Badges[i]),
                     tsTimeAndApp, i == 0 ? psMain : -1);
}

// The translated network caption, "·", then the screen name, or Name when the screen name is
// empty.
QString BadgeText(const TAccountBadge& badge) {
    return Translated(AccountTypeCaptions[badge.Network]) + QStringLiteral("·") +
           QString::fromStdString(badge.ScreenName.empty() ? badge.Name : badge.ScreenName);
}

bool FillMergedTimeline(TMergedViewer& viewer, TUser& user, const TMergedAccountDone& done,
                        TMergedSource source) {
    viewer.Reset();
    // All accounts are collected before the first wait: by network type, then by index within each
    // type.
    std::vector<TAccount*> accounts;
    for (int type = 0; type < AccountTypeCount; ++type) {
        for (int i = 0; i < user.AccountCount(TAccount_Type(type)); ++i)
            accounts.push_back(user.GetAccount(TAccount_Type(type), i));
    }
    // Taken after Reset, whose own raise of the generation must not count as an emptying.
    const TViewerGuard guard(viewer);
    for (TAccount* account : accounts) {
        TMergedAccountResult outcome;
        outcome.Account = {account->AccountType, account->AccountName,
                           account->AccountInfo.ScreenName};
        TRelayAnswer answer;
        // When an exception is caught, the answer stays empty and the Result is not Filled, so
        // nothing is placed. Other exceptions leave the fill.
        try {
            if (source == TMergedSource::Kept)
                answer = KeptAnswer(*account, outcome);
            else
                answer = FreshHomeTimeline(*account);
        } catch (const EAccountExpiredError&) {
            outcome.Result = TMergedFetch::Expired;
        } catch (const ERateLimitError& limit) {
            outcome.Result = TMergedFetch::RateLimited;
            outcome.RetryAfter = limit.RetryAfter;
        } catch (const EConnectError&) {
            outcome.Result = TMergedFetch::Unreachable;
        }
        // Accounts the user let go meanwhile stay alive with the user; the user is checked.
        if (!guard.Alive() || CurrentUser != &user)
            return false;
        // A refusal counts only when the fetch did not already fail.
        if (outcome.Result == TMergedFetch::Filled && answer.Refused) {
            outcome.Result = TMergedFetch::Refused;
            outcome.Refusal = answer.Refusal;
        }
        if (outcome.Result == TMergedFetch::Filled && answer.Reply &&
            !PlaceReply(viewer, *answer.Reply, outcome.Account, user))
            return false;
        // Done hears every account that gets this far, whether it failed or was filled.
        if (done)
            done(outcome);
        // Checked again because Done may itself wait or empty the viewer.
        if (!guard.Alive() || CurrentUser != &user)
            return false;
    }
    return true;
}

} // namespace quillet

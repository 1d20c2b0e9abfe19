#pragma once

#include "service/MergedTimeline.h"
#include "views/SNSView.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

class TUser;

// A status row of the merged timeline: the status and the accounts that brought it.
class TMergedContext : public TSNSContext {
public:
    // Copies another merged context, or a plain status context with no badges.
    void Assign(const TCustomContext& source) override;

    std::vector<TAccountBadge> Badges;
};

// The merged home timeline of every account: rows go where the merged order puts them as they
// arrive, each with the badges of the accounts that brought it; rows drawn above the top of the
// view leave what is read there in place.
class TMergedViewer : public TSNSViewer {
    Q_OBJECT
public:
    explicit TMergedViewer(QWidget* owner = nullptr);

    // Empties the rows and the order.
    void Reset();
    // A status an account brought: a new row where the order puts it, or that account's badge
    // on the row already showing it. False when the viewer was emptied or destroyed meanwhile.
    bool Place(const TAccountBadge& account, std::unique_ptr<TMergedContext> context);
    // A status node an account brought (a timeline's item, or the relay's reply to a post).
    bool PlaceStatus(const TAccountBadge& account, const TNode& status);
    const TMergedTimeline& Order() const { return m_order; }
    // The row whose status node Node is (what a button click hands over); null for none.
    const TMergedContext* ContextOfNode(const TNode* node) const;

protected:
    void RenderContext(int index, TCustomContext& context) override;

private:
    TMergedTimeline m_order;
};

// A badge as shown: the network's caption and the account's name.
QString BadgeText(const TAccountBadge& badge);

// What became of one account in a merged refresh.
// NotKept: read from the cache, the account has no readable home timeline kept.
enum class TMergedFetch { Filled, Expired, RateLimited, Unreachable, Refused, NotKept };
struct TMergedAccountResult {
    TAccountBadge Account;
    TMergedFetch Result = TMergedFetch::Filled;
    // For a timeline read from the cache: when the relay gave it.
    std::optional<std::chrono::system_clock::time_point> Fetched;
    std::int64_t RetryAfter = 0; // seconds, for a rate limit that named its reset
    std::string Refusal;         // the relay's text, for a refusal
};
using TMergedAccountDone = std::function<void(const TMergedAccountResult&)>;

// Fills Viewer with the home timelines of every account of User, asked one after another: each
// reply's rows are placed as it arrives, the window dispatching between slices of rows and
// while each request waits. One account failing (expired, rate-limited, relay unreachable,
// refused) goes to Done and the others go on; so does each account filled. False when the fill
// stopped because the viewer was emptied or destroyed, or User was no longer signed in, during
// a wait. From Kept, each account's home timeline is the one the cache keeps, the relay not asked.
enum class TMergedSource { Relay, Kept };
bool FillMergedTimeline(TMergedViewer& viewer, TUser& user, const TMergedAccountDone& done,
                        TMergedSource source = TMergedSource::Relay);

} // namespace quillet

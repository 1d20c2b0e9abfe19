/*
 * Keeps the merged stream's rows sorted by Above. A status that a second account of the same
 * network brings is folded into its existing row as an extra badge. Add finds an existing row by a
 * linear scan on network and id. Otherwise it inserts the row by binary search, which relies on
 * the rows already being in Above order. ServiceTimeSeconds turns relay timestamps into the
 * optional times that this ordering compares.
 */
#include "service/MergedTimeline.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace quillet {

namespace {

// Whether row A is shown above row B.
bool Above(const TMergedRow& a, const TMergedRow& b) {
    if (a.Time != b.Time)
        return a.Time > b.Time; // none is less than any time: unreadable times go last
    if (a.Network != b.Network)
        return a.Network < b.Network;
    // Comparing length first orders numeric ids as numbers: "1000" against "999" gives 4 > 3, so
    // "1000" goes above.
    return std::make_tuple(a.StatusID.size(), std::string_view(a.StatusID)) >
           std::make_tuple(b.StatusID.size(), std::string_view(b.StatusID));
}

// Reads count decimal digits starting at at and fails at the first non-digit. The caller has
// already checked the length, so every index stays in range.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

TMergedTimeline::TPlacement TMergedTimeline::Add(const TAccountBadge& account,
                                                 const std::string& statusID,
                                                 std::optional<std::int64_t> time) {
    const int known = IndexOf(account.Network, statusID);
    if (known >= 0) {
        std::vector<TAccountBadge>& badges = m_rows[std::size_t(known)].Badges;
        // Badges compare by network and name only, so an account whose screen name changed does
        // not get a second badge.
        const bool newBadge = std::find(badges.begin(), badges.end(), account) == badges.end();
        if (newBadge)
            badges.push_back(account);
        return {known, false, newBadge};
    }
    TMergedRow row{account.Network, statusID, time, {account}};
    // After every row that goes above it, so rows of one reply keep their order.
    const auto at =
        std::upper_bound(m_rows.begin(), m_rows.end(), row,
                         [](const TMergedRow& a, const TMergedRow& b) { return Above(a, b); });
    const int index = static_cast<int>(at - m_rows.begin());
    m_rows.insert(at, std::move(row));
    return {index, true, true};
}

int TMergedTimeline::IndexOf(TAccount_Type network, std::string_view statusID) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].Network == network && m_rows[i].StatusID == statusID)
            return static_cast<int>(i);
    }
    return -1;
}

std::optional<std::int64_t> ServiceTimeSeconds(std::string_view s) {
    using namespace std::chrono;
    // Only the exact 24-character form with a signed numeric offset is accepted; any other length
    // or separator is unreadable.
    if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
        (s[19] != '+' && s[19] != '-'))
        return std::nullopt;
    int y, mo, d, h, mi, se, zh, zm;
    if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) ||
        !Digits(s, 11, 2, h) || !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, se) ||
        !Digits(s, 20, 2, zh) || !Digits(s, 22, 2, zm))
        return std::nullopt;
    const year_month_day date{year(y), month(unsigned(mo)), day(unsigned(d))};
    if (!date.ok() || h > 23 || mi > 59 || se > 59 || zm > 59)
        return std::nullopt;
    // An offset of +0800 gives a zone of 480 minutes. Subtracting it turns 10:00 local time into
    // 02:00 UTC.
    const int zone = (s[19] == '-' ? -1 : 1) * (zh * 60 + zm);
    const sys_seconds at = sys_days(date) + hours(h) + minutes(mi) + seconds(se) - minutes(zone);
    return at.time_since_epoch().count();
}

std::string StatusKey(TAccount_Type network, std::string_view statusID) {
    // The result is the network's name from AccountTypeNames, a slash, then the id unchanged.
    return std::string(AccountTypeNames[network]) + "/" + std::string(statusID);
}

} // namespace quillet

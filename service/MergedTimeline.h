#pragma once

#include "core/Global.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// An account a status came through: its network and name (who it is), and the screen name
// its badge shows.
struct TAccountBadge {
    TAccount_Type Network = atSina;
    std::string Name;
    std::string ScreenName;
    bool operator==(const TAccountBadge& other) const {
        return Network == other.Network && Name == other.Name;
    }
};

// One status of the merged stream: which status it is (network and id), when it was posted
// (seconds since the epoch, none when unreadable) and the accounts that brought it, in the
// order they did.
struct TMergedRow {
    TAccount_Type Network = atSina;
    std::string StatusID;
    std::optional<std::int64_t> Time;
    std::vector<TAccountBadge> Badges;
};

// The order of the home timelines of several accounts merged into one stream: newest first; a
// status two accounts of one network both see (the same network and id) is one row with both
// badges. Ids are the networks' own: statuses of two networks never merge. Equal times go by
// network, then the longer (later) id first; a status whose time cannot be read goes last.
class TMergedTimeline {
public:
    // Where Add put a status: a new row at Index, or one badge more on the row at Index
    // (NewBadge false when that account had brought it already).
    struct TPlacement {
        int Index = -1;
        bool NewRow = false;
        bool NewBadge = false;
    };
    TPlacement Add(const TAccountBadge& account, const std::string& statusID,
                   std::optional<std::int64_t> time);
    // The row of a status; -1 when it is not in the stream.
    int IndexOf(TAccount_Type network, std::string_view statusID) const;
    const std::vector<TMergedRow>& Rows() const { return m_rows; }
    void Clear() { m_rows.clear(); }

private:
    std::vector<TMergedRow> m_rows;
};

// Seconds since the epoch of a relay time ("YYYY-MM-DD HH:MM:SS+HHMM"); none when unreadable.
std::optional<std::int64_t> ServiceTimeSeconds(std::string_view text);
// How a reading position names a status: "network/id".
std::string StatusKey(TAccount_Type network, std::string_view statusID);

} // namespace quillet

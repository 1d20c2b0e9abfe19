#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillet {

class TAccount;
class TNodeDict;
class TUser;

// What the client keeps so that it can start and be read without the relay: the linked
// accounts of a relay user (no credentials) and each account's last home timeline.

// Writes User's accounts as the cache keeps them; false when they could not be written.
bool KeepAccountList(const TUser& user);
// The relay user ID as kept, with its accounts marked Kept; null when nothing readable is kept
// or no account is in it.
std::unique_ptr<TUser> KeptUser(const std::string& id);

// The last home timeline the relay gave Account, and when; none when nothing readable is kept.
struct TKeptHome {
    std::unique_ptr<TNodeDict> Reply;
    std::chrono::system_clock::time_point Fetched;
};
std::optional<TKeptHome> KeptHomeTimeline(const TAccount& account);

} // namespace quillet

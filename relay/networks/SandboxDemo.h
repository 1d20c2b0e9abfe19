#pragma once

#include "relay/networks/SandboxStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillet::relay {

// A PNG picture ready for the store, with its entity tag.
StoredPicture PngPicture(std::string bytes);

// Draws the two avatar sizes of a user, names them after the network and the user's id and
// sets the user's avatar names.
std::vector<NamedPicture> MakeAvatars(const std::string& network, SandboxUser& user);

// The demo of one network: eight users ("demo" among them), follows both ways, a hundred
// statuses with every kind of block, pictures, comments and a few undelivered notifications
// for "demo". Every user's password hash is passwordHash; times end shortly before now.
DemoNetwork BuildDemoNetwork(const std::string& network, int64_t now,
                             const std::string& passwordHash);

// How a store writes each kind of row of a demo network with its own engine.
struct DemoRowWriters {
    std::function<void(const NamedPicture&)> picture;
    std::function<void(const NewSandboxUser&)> user;
    std::function<void(const std::string& followerId, const std::string& followedId)> follow;
    // The new status's id; repostOf is the id of the status it reposts, or 0.
    std::function<int64_t(const NewStatus&, int64_t repostOf)> status;
    std::function<void(int64_t statusId, const NewComment&)> comment;
};

// Writes the demo in the order its rows refer to each other: pictures and users before the
// follows and statuses that name them, a repost after the status it reposts, comments after
// their statuses.
void WriteDemoRows(const DemoNetwork& demo, const DemoRowWriters& write);

} // namespace quillet::relay

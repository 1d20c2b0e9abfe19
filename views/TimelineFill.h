#pragma once

#include "core/Global.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillet {

class TAccount;
class TNode;
class TSNSContext;
class TSNSViewer;
class TUser;

// A status context from one status node, parsed, with the buttons of the current account.
std::unique_ptr<TSNSContext> MakeStatusContext(const TNode& node);
// Fills Viewer with the current account's home timeline. The fills wait for the request (the
// pictures come later, in the background) and yield to the event loop between slices of rows, so
// other handlers run meanwhile; they stop quietly when, during one of those waits, the viewer is
// destroyed or emptied (a second fill empties it too) or the current account changes. False when
// the relay answered with an error reply (nothing to show), true otherwise.
bool FillHomeTimeline(TSNSViewer& viewer);
// Fills Viewer with the current account's kept home timeline, whatever its age, without the
// relay; the time the relay gave it, or none when nothing readable is kept (Viewer left empty).
std::optional<std::chrono::system_clock::time_point> FillKeptHomeTimeline(TSNSViewer& viewer);
// Fills Viewer with one user's timeline; false (viewer untouched) when a Sina account asks for
// another user's timeline, or when no account is current.
bool FillUserTimeline(TSNSViewer& viewer, const std::string& userID);

} // namespace quillet

#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quillet::relay {

// The functions a client calls on "/intf/smart" through its "category" parameter. The relay
// checks the name against this table once; every adapter serves functions, never names.
enum class NetworkFunction {
    user,
    homeTimeline,
    userTimeline,
    updateStatus,
    comment,
    friends,
    followers,
    notify,
    commenting,
    like,
    favourite,
    // The relay's own: the account's posts kept to be sent later (RelaySchedule.cpp).
    scheduled,
    cancelScheduled,
    editScheduled,
};

struct NetworkFunctionRow {
    NetworkFunction function;
    std::string_view name; // as the client sends it
    // A write takes an "idempotency_key": a repeat of the key is answered with the first reply.
    bool write = false;
};

// A new function is a row here, then a row in each adapter that serves it.
inline constexpr auto kNetworkFunctions = std::to_array<NetworkFunctionRow>({
    {NetworkFunction::user, "user"},
    // The wire name is historical: this is the signed-in user's home timeline (the people it
    // follows), never a public one.
    {NetworkFunction::homeTimeline, "public_timeline"},
    {NetworkFunction::userTimeline, "timeline"},
    {NetworkFunction::updateStatus, "update_status", true},
    {NetworkFunction::comment, "comment"},
    {NetworkFunction::friends, "friends"},
    {NetworkFunction::followers, "followers"},
    {NetworkFunction::notify, "notify"},
    {NetworkFunction::commenting, "commenting"},
    {NetworkFunction::like, "like"},
    {NetworkFunction::favourite, "favourite"},
    {NetworkFunction::scheduled, "scheduled"},
    {NetworkFunction::cancelScheduled, "cancel_scheduled"},
    {NetworkFunction::editScheduled, "edit_scheduled"},
});

// Functions the relay serves itself from its store, for any network, rather than an adapter.
constexpr bool ServedByRelay(NetworkFunction function) {
    return function == NetworkFunction::scheduled || function == NetworkFunction::cancelScheduled ||
           function == NetworkFunction::editScheduled;
}

constexpr std::optional<NetworkFunction> FindNetworkFunction(std::string_view name) {
    for (const NetworkFunctionRow& row : kNetworkFunctions) {
        if (row.name == name) {
            return row.function;
        }
    }
    return std::nullopt;
}

constexpr bool IsWriteFunction(NetworkFunction function) {
    for (const NetworkFunctionRow& row : kNetworkFunctions) {
        if (row.function == function) {
            return row.write;
        }
    }
    return false;
}

constexpr std::string_view NetworkFunctionName(NetworkFunction function) {
    for (const NetworkFunctionRow& row : kNetworkFunctions) {
        if (row.function == function) {
            return row.name;
        }
    }
    return {};
}

// An adapter's own table: the handler of each function it serves, in rows.
template <class Handler>
struct ServedFunction {
    NetworkFunction function;
    Handler handler;
};

// The handler of a function in an adapter's rows; nullptr when the adapter does not serve it.
template <class Rows>
auto FindServed(const Rows& rows, NetworkFunction function) -> decltype(&rows.begin()->handler) {
    for (const auto& row : rows) {
        if (row.function == function) {
            return &row.handler;
        }
    }
    return nullptr;
}

} // namespace quillet::relay

// Writes a sandbox store grown by many statuses, for the timeline benchmark: the sina demo and,
// in the same transaction, COUNT more statuses after it. They copy the demo's statuses (texts,
// pictures, reposts, comments) with newer times, so a page of them weighs what a demo page
// weighs; every fourth is by one of a hundred extra users whom demo does not follow.
//   bench_seed_sandbox DATABASE COUNT
// DATABASE is a SQLite file or a postgresql:// URL. A relay started on it with --demo seeds the
// other networks and serves this one.

#include "relay/networks/PgSandboxStore.h"
#include "relay/networks/SandboxCrypto.h"
#include "relay/networks/SandboxDemo.h"
#include "relay/networks/SqliteSandboxStore.h"
#include "relay/db/Postgres.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <string>

using namespace quillet::relay;

namespace {

constexpr int64_t kSpacing = 60; // seconds between two added statuses
constexpr size_t kExtraUsers = 100;

void AddExtraUsers(DemoNetwork& demo, std::vector<std::string>& ids) {
    const NewSandboxUser model = demo.users.front();
    for (size_t i = 0; i < kExtraUsers; ++i) {
        NewSandboxUser user = model;
        user.profile.id = std::to_string(1000009001 + i);
        user.profile.screenName = "reader" + std::to_string(i);
        user.profile.description = "benchmark user";
        ids.push_back(user.profile.id);
        demo.users.push_back(std::move(user));
    }
    for (size_t i = 0; i < kExtraUsers; ++i) {
        demo.follows.emplace_back(ids[i], ids[(i + 1) % kExtraUsers]);
    }
}

void AddStatuses(DemoNetwork& demo, size_t count, int64_t start,
                 const std::vector<std::string>& extraUsers) {
    const size_t base = demo.statuses.size();
    std::multimap<size_t, NewComment> commentsOf;
    for (const NewComment& c : demo.comments) {
        commentsOf.emplace(c.statusIndex, c);
    }
    for (size_t k = 0; k < count; ++k) {
        const size_t source = k % base;
        NewStatus s = demo.statuses[source];
        const int64_t shift = start + int64_t(k + 1) * kSpacing - s.createdAt;
        s.createdAt += shift;
        s.notifications.clear();
        if (k % 4 == 3) {
            s.authorId = extraUsers[(k / 4) % extraUsers.size()];
        }
        if (s.repostOf) {
            // The copy of the reposted status made earlier in the same round.
            s.repostOf = base + (k - source) + *s.repostOf;
        }
        demo.statuses.push_back(std::move(s));
        const auto [first, last] = commentsOf.equal_range(source);
        for (auto it = first; it != last; ++it) {
            NewComment c = it->second;
            c.statusIndex = base + k;
            c.createdAt += shift;
            c.notifications.clear();
            demo.comments.push_back(std::move(c));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_seed_sandbox DATABASE COUNT\n");
        return 2;
    }
    try {
        const size_t count = std::stoul(argv[2]);
        const int64_t now = std::time(nullptr);
        const int64_t start = now - int64_t(count + 1) * kSpacing;
        DemoNetwork demo = BuildDemoNetwork("sina", start, HashPassword("demo"));
        std::vector<std::string> extraUsers;
        AddExtraUsers(demo, extraUsers);
        AddStatuses(demo, count, start, extraUsers);

        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<SandboxStore> store;
        if (pg::IsPostgresUrl(argv[1])) {
            store = std::make_unique<PgSandboxStore>(std::make_shared<pg::Pool>(
                pg::PoolOptions{argv[1], 1, 60000, std::chrono::seconds(60)}));
        } else {
            store = std::make_unique<SqliteSandboxStore>(argv[1], 5000);
        }
        if (!store->SeedNetwork("sina", demo)) {
            std::fprintf(stderr, "%s holds the sina network already\n", argv[1]);
            return 1;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        std::printf("statuses=%zu comments=%zu users=%zu ms=%lld\n", demo.statuses.size(),
                    demo.comments.size(), demo.users.size(), static_cast<long long>(ms));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_seed_sandbox: %s\n", e.what());
        return 1;
    }
}

/*
 * Declares the PostgreSQL implementation of SandboxStore. Each override answers one sandbox query
 * or write for the network named in the call, on connections from a pool whose ownership the store
 * shares. Three helper objects are held through unique_ptr to types only declared here, which
 * keeps their headers out of this one. Two static functions give callers outside the store the
 * schema steps and the home-timeline statement.
 */
#pragma once

#include "relay/networks/SandboxStore.h"

#include <memory>

namespace quillet::relay {

namespace pg {
// Forward declarations are enough here because the class holds these types only through smart
// pointers.
class Pool;
}
class PgNotifyWatch;
class TokenMemo;

// The sandbox's tables in a PostgreSQL database (component "sandbox" of its schema versions),
// on the relay's connection pool. Counts shown with users and statuses (follows, followers,
// comments) are kept in their rows, so a page of statuses reads no row beyond the page.
class PgSandboxStore : public SandboxStore {
public:
    // Takes shared ownership of the pool, so the pool stays alive as long as this store does,
    // whatever its other owners do.
    explicit PgSandboxStore(std::shared_ptr<pg::Pool> pool);
    // Declared here and defined out of line so that the unique_ptr members, whose types are
    // incomplete in this header, are destroyed where those types are complete.
    ~PgSandboxStore() override;

    // Users are looked up by string id or screen name and statuses by 64-bit id, and every call
    // names the network it concerns.
    std::optional<SandboxUser> FindUserById(const std::string& network,
                                            const std::string& id) override;
    std::optional<SandboxUser> FindUserByScreenName(const std::string& network,
                                                    const std::string& screenName) override;
    std::optional<std::pair<std::string, std::string>>
    FindLogin(const std::string& network, const std::string& screenName) override;
    bool AddUser(const std::string& network, const NewSandboxUser& user) override;
    void Follow(const std::string& network, const std::string& followerId,
                const std::string& followedId) override;
    std::vector<SandboxUser> Friends(const std::string& network, const std::string& id,
                                     int limit) override;
    std::vector<SandboxUser> Followers(const std::string& network, const std::string& id,
                                       int limit) override;
    std::vector<SandboxStatus> HomeTimeline(const std::string& network, const std::string& userId,
                                            int limit) override;
    std::vector<SandboxStatus> UserTimeline(const std::string& network, const std::string& userId,
                                            int limit) override;
    std::optional<SandboxStatus> FindStatus(const std::string& network, int64_t id) override;
    std::vector<SandboxStatus> FindStatuses(const std::string& network,
                                            const std::vector<int64_t>& ids) override;
    std::vector<SandboxUser>
    FindUsersByScreenNames(const std::string& network,
                           const std::vector<std::string>& screenNames) override;
    std::vector<SandboxStatus> Comments(const std::string& network, int64_t statusId,
                                        int limit) override;
    std::optional<SandboxStatus> PostStatus(const std::string& network,
                                            const NewStatus& status) override;
    std::optional<StoredComment> FindComment(const std::string& network, int64_t id) override;
    std::optional<StoredComment> AddComment(const std::string& network,
                                            const NewStatusComment& comment) override;
    std::optional<MarkState> SetMark(const std::string& network, int64_t statusId,
                                     const std::string& userId, SandboxMark mark, bool on) override;
    std::vector<SandboxNotification> TakeNotifications(const std::string& network,
                                                       const std::string& userId) override;
    // now is passed in rather than read inside, so SaveToken, KnownIdle and FindToken all go by
    // the caller's clock.
    void SaveToken(const std::string& tokenHash, const std::string& network,
                   const std::string& userId, const std::string& secretHash, int64_t expiresAt,
                   int64_t now) override;
    int64_t FeedVersion(const std::string& network, const std::string& userId) override;
    bool KnownIdle(const std::string& tokenHash, const std::string& network, int64_t now) override;
    std::optional<SandboxToken> FindToken(const std::string& tokenHash, const std::string& network,
                                          int64_t now, TokenExtra extra) override;
    void SavePicture(const NamedPicture& picture) override;
    std::optional<StoredPicture> LoadPicture(const std::string& name) override;
    bool IsSeeded(const std::string& network) override;
    bool SeedNetwork(const std::string& network, const DemoNetwork& demo) override;

    // The steps of the schema, oldest first (component "sandbox").
    static const std::vector<std::string>& SchemaSteps();
    // The statement HomeTimeline runs ($1 network, $2 user id, $3 limit), for looking at its plan.
    static const char* HomeTimelineSql();

private:
    // A private nested type, defined outside this header, so only the store and its members can
    // use it.
    class TokenBatch;

    // Only the pool is shared. The three helpers below belong to this store alone and are
    // destroyed with it.
    std::shared_ptr<pg::Pool> m_pool;
    std::unique_ptr<TokenBatch> m_tokens;
    std::unique_ptr<TokenMemo> m_memo;
    std::unique_ptr<PgNotifyWatch> m_watch;
};

} // namespace quillet::relay

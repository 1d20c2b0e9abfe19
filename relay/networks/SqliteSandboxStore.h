/*
 * Declares the SandboxStore overrides for a store kept in the SQLite file at m_path. Nearly every
 * call is scoped by a network name, so sandbox networks sit side by side in one file; only the
 * picture calls take none. Idle connections are held as owned Database objects in m_idle, next to
 * m_mutex. The private Lease and With carry a piece of work onto one of those connections.
 */
#pragma once

#include "relay/networks/SandboxStore.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillet::relay {

// Only declared, so this header pulls in no SQLite types.
class Database;

// The sandbox's tables in the relay's SQLite file (component "sandbox" of its schema versions).
// Each call borrows a connection from a small pool, so server threads never share one.
class SqliteSandboxStore : public SandboxStore {
public:
    SqliteSandboxStore(std::string path, int busyTimeoutMs);
    // Defined out of line because destroying the unique_ptrs in m_idle needs Database to be a
    // complete type.
    ~SqliteSandboxStore() override;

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
    void SaveToken(const std::string& tokenHash, const std::string& network,
                   const std::string& userId, const std::string& secretHash, int64_t expiresAt,
                   int64_t now) override;
    int64_t FeedVersion(const std::string& network, const std::string& userId) override;
    std::optional<SandboxToken> FindToken(const std::string& tokenHash, const std::string& network,
                                          int64_t now, TokenExtra extra) override;
    void SavePicture(const NamedPicture& picture) override;
    std::optional<StoredPicture> LoadPicture(const std::string& name) override;
    bool IsSeeded(const std::string& network) override;
    bool SeedNetwork(const std::string& network, const DemoNetwork& demo) override;

private:
    class Lease;
    // The return type is deduced from the definition, so a file can call With only after that
    // definition is visible to it.
    template <typename F>
    auto With(F&& work);

    std::string m_path;
    int m_busyTimeoutMs;
    std::mutex m_mutex;
    // Connections not lent out at the moment; shared by server threads, so they are touched under
    // m_mutex.
    std::vector<std::unique_ptr<Database>> m_idle;
};

} // namespace quillet::relay

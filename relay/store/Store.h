#pragma once

#include "relay/db/StoreError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::relay {

// One network account linked to a relay user, with its credentials in clear.
struct AccountRecord {
    std::string accountType; // "sina", "twitter", "facebook"
    std::string accountName;
    std::string accessToken;
    std::string accessSecret;
    int64_t expireIn = 0;
};

enum class AddResult { added, updated, unknownUser, ownedByOther };

// Where a client's idempotency key stands (see Store::ClaimIdempotencyKey).
struct IdempotencyClaim {
    enum class State { claimed, inProgress, answered };
    State state = State::claimed;
    std::string reply;     // the first reply, when answered
    int64_t claimedAt = 0; // when the first request took the key
};

// A picture of a scheduled post: its bytes as cleaned on arrival, and its "pic_alt" description
// when the request gave one (a picture without one is sent without one).
struct ScheduledPicture {
    std::string bytes;
    std::optional<std::string> alt;
};

// A post the relay keeps to send later through its account's network. The account is referred
// to by name: its credentials are read from the linked account when the post is sent.
struct ScheduledPost {
    int64_t id = 0;
    std::string accountType;
    std::string accountName;
    std::string text;
    int64_t scheduledAt = 0; // seconds since 1970, UTC
    // "pending", "sending" (claimed by a relay), "waiting" (tried again later, see reason),
    // "failed" (the network refused it), "sent", "cancelled".
    std::string state;
    std::string reason;
    std::string statusId; // the network's id once sent
    // In order; kept by AddScheduled and given back by ClaimScheduled only.
    std::vector<ScheduledPicture> pictures;
    int64_t pictureCount = 0; // given by Scheduled, which leaves the bytes in the store
};

enum class ScheduledChange { done, missing, notPending };

// A change to one key's count in a shared window (see Store::AddWindowCounts).
struct CountDelta {
    std::string key;
    int64_t delta = 0;
};

// What the relay keeps: relay users, their linked accounts, the short-lived sign-in records
// (anti-forgery values, landing codes, PINs) and the budget counts its instances share.
// Implementations encrypt credentials at rest and are called from several server threads at once.
// Failures throw StoreError.
class Store {
public:
    virtual ~Store() = default;

    // A new relay user, created at that time; returns its ID (128-bit random, hex).
    virtual std::string CreateUser(int64_t now) = 0;
    virtual bool UserExists(const std::string& userId) = 0;

    // Links an account to a user, or replaces the credentials when that user holds it already.
    virtual AddResult AddAccount(const std::string& userId, const AccountRecord& account) = 0;
    // False when the user does not hold that account.
    virtual bool DeleteAccount(const std::string& userId, const std::string& accountType,
                               const std::string& accountName) = 0;
    // The user's accounts in the order they were linked.
    virtual std::vector<AccountRecord> Accounts(const std::string& userId) = 0;

    struct Owned {
        std::string userId;
        AccountRecord account;
    };
    virtual std::optional<Owned> FindAccount(const std::string& accountType,
                                             const std::string& accountName) = 0;
    // Replaces an account's token and secret; false when no user holds the account.
    virtual bool UpdateCredentials(const std::string& accountType, const std::string& accountName,
                                   const std::string& accessToken,
                                   const std::string& accessSecret) = 0;

    // Sign-in records: kind names the flow ("form", "landing", "pin"), key is the secret value
    // the browser carries. Take returns the payload once and removes the record; expired
    // records are never returned.
    virtual void PutPending(const std::string& kind, const std::string& key,
                            const std::string& payload, int64_t expiresAt) = 0;
    // False when a live record of that kind already uses the key.
    virtual bool PutPendingUnique(const std::string& kind, const std::string& key,
                                  const std::string& payload, int64_t now, int64_t expiresAt) = 0;
    virtual std::optional<std::string> TakePending(const std::string& kind, const std::string& key,
                                                   int64_t now) = 0;
    virtual void PurgeExpired(int64_t now) = 0;
    // Removes the users created before that time that never linked an account; how many.
    virtual int PurgeUnlinkedUsers(int64_t createdBefore) = 0;
    // Reads a table under the write lock: throws when the store cannot serve requests now.
    virtual void Ping() = 0;

    // Idempotency keys of writes, per scope (a network account). Claim takes a key that is free
    // or expired in one atomic step, so of several relays asking at once exactly one gets
    // `claimed`; the others see `inProgress` until Answer records the reply, then `answered`.
    // Release gives the key back (the write did nothing). Keys are purged with PurgeExpired.
    virtual IdempotencyClaim ClaimIdempotencyKey(const std::string& scope, const std::string& key,
                                                 int64_t now, int64_t expiresAt) = 0;
    virtual void AnswerIdempotencyKey(const std::string& scope, const std::string& key,
                                      const std::string& reply) = 0;
    virtual void ReleaseIdempotencyKey(const std::string& scope, const std::string& key) = 0;

    // Counts shared by every relay instance on this store (the request and guessing budgets),
    // kept per key in fixed windows of time. In one atomic step, seen whole or not at all by
    // every other instance:
    // - adds each delta to its key's count in the window [windowStart, windowEnd), a missing
    //   count starting at 0 (a delta of 0 only reads the count);
    // - removes the counts of every key whose window ended at or before windowStart;
    // - returns one total per delta, in the order given: the key's count in that window after
    //   this call's addition, that is the sum of the deltas every instance has added to it.
    // Keys in one call are distinct; a key is always counted with the same window length. Keys
    // are opaque bytes (they may hold '\0') and may be kept as keyed hashes. Instances call this
    // at once with the same keys in any order: an engine that locks rows one by one takes them in
    // an order of its own (sorted), so two calls never wait for each other in a cycle. On failure
    // it throws StoreError (Transient() when the store is busy) and has added nothing; the caller
    // sends the same deltas again later.
    virtual std::vector<int64_t> AddWindowCounts(int64_t windowStart, int64_t windowEnd,
                                                 const std::vector<CountDelta>& deltas) = 0;

    // Scheduled posts. Add keeps a new pending post with its pictures and returns its id.
    virtual int64_t AddScheduled(const ScheduledPost& post) = 0;
    // The account's posts not yet sent nor cancelled, by time.
    virtual std::vector<ScheduledPost> Scheduled(const std::string& accountType,
                                                 const std::string& accountName) = 0;
    // Cancels (dropping its pictures) or changes the text and time of a post of that account
    // while no relay is sending it.
    virtual ScheduledChange CancelScheduled(const std::string& accountType,
                                            const std::string& accountName, int64_t id) = 0;
    virtual ScheduledChange EditScheduled(const std::string& accountType,
                                          const std::string& accountName, int64_t id,
                                          const std::string& text, int64_t scheduledAt) = 0;
    // Claims one post due at now (pending, waiting whose retry time came, or sending whose
    // claim lapsed because its relay stopped) until leaseUntil, in one atomic step: relays
    // sharing the store never claim the same post at the same time.
    virtual std::optional<ScheduledPost> ClaimScheduled(int64_t now, int64_t leaseUntil) = 0;
    // Ends a claim: state "sent" (with statusId, its pictures dropped), "failed", or "waiting"
    // until retryAt.
    virtual void FinishScheduled(int64_t id, const std::string& state, const std::string& reason,
                                 const std::string& statusId, int64_t retryAt) = 0;
};

} // namespace quillet::relay

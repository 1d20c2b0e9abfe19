/*
 * Keeps a sandbox social network in SQLite: users, follows, statuses, comments, marks,
 * notifications, sign-in tokens and pictures, each row scoped by a network name. The schema is a
 * list of migration steps whose triggers keep follow and comment counts, a per-reader home feed
 * table and per-reader version numbers up to date inside the same transaction as every write.
 * Public methods borrow a pooled connection through With, which opens a Lease and turns transient
 * SQLite errors into TransientStoreError. Reads go through shared column lists and readers
 * (ReadUser, ReadStatus), and keys looked up together are sent in fixed batches by ForEachBatch;
 * status authors are attached afterwards by AttachAuthors.
 */
#include "relay/networks/SqliteSandboxStore.h"

#include "relay/db/Sqlite.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/networks/SandboxDemo.h"
#include "relay/networks/SandboxText.h"

#include <algorithm>
#include <map>

namespace quillet::relay {

namespace {

// Adds one to the version of every reader of the authors (a subquery whose column is "r"):
// the authors themselves and their followers, whose home timelines show their statuses.
std::string BumpReaders(const std::string& network, const std::string& authors) {
    // The union's column takes the name "r" from the authors subquery, so the follower ids fill
    // the same column. For example, author a followed by b and c gives rows a, b and c: missing
    // rows start at 1, existing ones go up by one. A NULL reader, such as an OLD id, is filtered
    // out.
    return "INSERT INTO sandbox_versions(network, user_id, version) SELECT " + network +
           ", r, 1 FROM (" + authors + " UNION SELECT f.follower_id FROM sandbox_follows f" +
           " WHERE f.network = " + network + " AND f.followed_id IN (" + authors +
           ")) WHERE r IS NOT NULL ON CONFLICT(network, user_id) DO UPDATE SET version = version + "
           "1;";
}

// Bumps one row only; callers pass a user id expression or '' for the network's own row.
std::string BumpOne(const std::string& network, const std::string& userId) {
    return "INSERT INTO sandbox_versions(network, user_id, version) VALUES(" + network + ", " +
           userId + ", 1) ON CONFLICT(network, user_id) DO UPDATE SET version = version + 1;";
}

// A version per reader, bumped by triggers in the transaction of every write that can change
// one of their timelines: their own statuses and those of the users they follow (posted,
// removed, changed, commented on, reposted), their follows, the authors shown and the statuses
// reposted on the page. The row with the empty id is the network's own, bumped when users come,
// go or change names, which changes the authors and mentions every page resolves.
std::string VersionSchema() {
    // Users who reposted the old status also show it on their pages, so they and their followers
    // are bumped too.
    const std::string reposters = " UNION SELECT r.user_id FROM sandbox_statuses r"
                                  " WHERE r.network = OLD.network AND r.retweet_of = OLD.id";
    // Users who reposted any status of the changed user, whose pages show that user as an author.
    const std::string authorReposters =
        " UNION SELECT r.user_id FROM sandbox_statuses s JOIN sandbox_statuses r"
        " ON r.network = s.network AND r.retweet_of = s.id"
        " WHERE s.network = NEW.network AND s.user_id = NEW.id";
    // The retweet_of index created here serves the reposter subqueries these triggers run on every
    // status update and delete.
    return "CREATE TABLE sandbox_versions("
           " network TEXT NOT NULL, user_id TEXT NOT NULL, version INTEGER NOT NULL,"
           " PRIMARY KEY(network, user_id)) WITHOUT ROWID;"
           "CREATE INDEX sandbox_statuses_retweet ON sandbox_statuses(network, retweet_of);"
           "CREATE TRIGGER sandbox_status_added_version AFTER INSERT ON sandbox_statuses BEGIN " +
           BumpReaders("NEW.network", "SELECT NEW.user_id AS r") +
           " END;"
           "CREATE TRIGGER sandbox_status_changed_version AFTER UPDATE ON sandbox_statuses BEGIN " +
           BumpReaders("OLD.network",
                       "SELECT OLD.user_id AS r UNION SELECT NEW.user_id" + reposters) +
           " END;"
           "CREATE TRIGGER sandbox_status_removed_version AFTER DELETE ON sandbox_statuses BEGIN " +
           BumpReaders("OLD.network", "SELECT OLD.user_id AS r" + reposters) +
           " END;"
           "CREATE TRIGGER sandbox_follow_added_version AFTER INSERT ON sandbox_follows BEGIN " +
           BumpOne("NEW.network", "NEW.follower_id") +
           " END;"
           "CREATE TRIGGER sandbox_follow_removed_version AFTER DELETE ON sandbox_follows BEGIN " +
           BumpOne("OLD.network", "OLD.follower_id") +
           " END;"
           "CREATE TRIGGER sandbox_user_added_version AFTER INSERT ON sandbox_users BEGIN " +
           BumpOne("NEW.network", "''") +
           " END;"
           "CREATE TRIGGER sandbox_user_removed_version AFTER DELETE ON sandbox_users BEGIN " +
           BumpOne("OLD.network", "''") +
           " END;"
           "CREATE TRIGGER sandbox_user_renamed_version AFTER UPDATE ON sandbox_users"
           " WHEN OLD.screen_name <> NEW.screen_name OR OLD.id <> NEW.id BEGIN " +
           BumpOne("NEW.network", "''") +
           " END;"
           "CREATE TRIGGER sandbox_user_changed_version AFTER UPDATE ON sandbox_users BEGIN " +
           BumpReaders("NEW.network", "SELECT OLD.id AS r UNION SELECT NEW.id" + authorReposters) +
           " END;";
}

// Migration steps handed to Database::Migrate in this order; later steps ALTER tables and add
// triggers over tables made by earlier ones, so the order must stay as it is.
const std::vector<std::string> kSchema = {
    "CREATE TABLE sandbox_users("
    " network TEXT NOT NULL, id TEXT NOT NULL, screen_name TEXT NOT NULL,"
    " password_hash TEXT NOT NULL, gender TEXT NOT NULL, location TEXT NOT NULL,"
    " description TEXT NOT NULL, website TEXT NOT NULL, verified INTEGER NOT NULL,"
    " avatar_large TEXT NOT NULL, avatar_small TEXT NOT NULL,"
    " PRIMARY KEY(network, id), UNIQUE(network, screen_name)) WITHOUT ROWID;"
    "CREATE TABLE sandbox_follows("
    " network TEXT NOT NULL, follower_id TEXT NOT NULL, followed_id TEXT NOT NULL,"
    " PRIMARY KEY(network, follower_id, followed_id)) WITHOUT ROWID;"
    "CREATE INDEX sandbox_follows_followed ON sandbox_follows(network, followed_id);"
    "CREATE TABLE sandbox_statuses("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, network TEXT NOT NULL, user_id TEXT NOT NULL,"
    " text TEXT NOT NULL, picture_large TEXT NOT NULL, picture_small TEXT NOT NULL,"
    " retweet_count INTEGER NOT NULL, good_count INTEGER NOT NULL,"
    " favor_count INTEGER NOT NULL, created_at INTEGER NOT NULL, application TEXT NOT NULL);"
    "CREATE INDEX sandbox_statuses_user ON sandbox_statuses(network, user_id, created_at);"
    "CREATE TABLE sandbox_comments("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, network TEXT NOT NULL, status_id INTEGER NOT NULL,"
    " user_id TEXT NOT NULL, text TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " application TEXT NOT NULL);"
    "CREATE INDEX sandbox_comments_status ON sandbox_comments(status_id, id);"
    "CREATE TABLE sandbox_notifications("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, network TEXT NOT NULL, user_id TEXT NOT NULL,"
    " type TEXT NOT NULL, object_id INTEGER NOT NULL, text TEXT NOT NULL,"
    " delivered INTEGER NOT NULL);"
    "CREATE INDEX sandbox_notifications_user"
    " ON sandbox_notifications(network, user_id, delivered, id);"
    "CREATE TABLE sandbox_tokens("
    " token_hash TEXT PRIMARY KEY, network TEXT NOT NULL, user_id TEXT NOT NULL,"
    " secret_hash TEXT NOT NULL, expires_at INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE sandbox_pictures("
    " name TEXT PRIMARY KEY, content_type TEXT NOT NULL, etag TEXT NOT NULL,"
    " bytes BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE sandbox_seeded(network TEXT PRIMARY KEY) WITHOUT ROWID;",
    "ALTER TABLE sandbox_statuses ADD COLUMN retweet_of INTEGER NOT NULL DEFAULT 0;",
    // Counts kept as columns by triggers, so reading a user or a status never counts rows.
    "ALTER TABLE sandbox_statuses ADD COLUMN comment_count INTEGER NOT NULL DEFAULT 0;"
    "UPDATE sandbox_statuses SET comment_count = (SELECT COUNT(*) FROM sandbox_comments c"
    " WHERE c.status_id = sandbox_statuses.id);"
    "CREATE TRIGGER sandbox_comment_added AFTER INSERT ON sandbox_comments BEGIN"
    " UPDATE sandbox_statuses SET comment_count = comment_count + 1 WHERE id = NEW.status_id;"
    " END;"
    "CREATE TRIGGER sandbox_comment_removed AFTER DELETE ON sandbox_comments BEGIN"
    " UPDATE sandbox_statuses SET comment_count = comment_count - 1 WHERE id = OLD.status_id;"
    " END;"
    "ALTER TABLE sandbox_users ADD COLUMN follow_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE sandbox_users ADD COLUMN follower_count INTEGER NOT NULL DEFAULT 0;"
    "UPDATE sandbox_users SET"
    " follow_count = (SELECT COUNT(*) FROM sandbox_follows f"
    "  WHERE f.network = sandbox_users.network AND f.follower_id = sandbox_users.id),"
    " follower_count = (SELECT COUNT(*) FROM sandbox_follows f"
    "  WHERE f.network = sandbox_users.network AND f.followed_id = sandbox_users.id);"
    // A follow may name a user added only later: a new user starts with the follows already
    // stored.
    "CREATE TRIGGER sandbox_user_added AFTER INSERT ON sandbox_users BEGIN"
    " UPDATE sandbox_users SET"
    "  follow_count = (SELECT COUNT(*) FROM sandbox_follows f"
    "   WHERE f.network = NEW.network AND f.follower_id = NEW.id),"
    "  follower_count = (SELECT COUNT(*) FROM sandbox_follows f"
    "   WHERE f.network = NEW.network AND f.followed_id = NEW.id)"
    " WHERE network = NEW.network AND id = NEW.id;"
    " END;"
    "CREATE TRIGGER sandbox_follow_added AFTER INSERT ON sandbox_follows BEGIN"
    " UPDATE sandbox_users SET follow_count = follow_count + 1"
    "  WHERE network = NEW.network AND id = NEW.follower_id;"
    " UPDATE sandbox_users SET follower_count = follower_count + 1"
    "  WHERE network = NEW.network AND id = NEW.followed_id;"
    " END;"
    "CREATE TRIGGER sandbox_follow_removed AFTER DELETE ON sandbox_follows BEGIN"
    " UPDATE sandbox_users SET follow_count = follow_count - 1"
    "  WHERE network = OLD.network AND id = OLD.follower_id;"
    " UPDATE sandbox_users SET follower_count = follower_count - 1"
    "  WHERE network = OLD.network AND id = OLD.followed_id;"
    " END;",
    // Each user's home timeline as rows of its own, kept by triggers, so a page is the first
    // rows of one index whatever the store holds. A follow brings in the followed user's newest
    // 200 statuses: no page holds more (the relay's largest limit), and a status that is not
    // among its author's newest 200 is never among a page's newest 200 either.
    "CREATE TABLE sandbox_feed("
    " network TEXT NOT NULL, user_id TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " status_id INTEGER NOT NULL,"
    " PRIMARY KEY(network, user_id, created_at, status_id)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO sandbox_feed(network, user_id, created_at, status_id)"
    " SELECT network, reader, created_at, id FROM (SELECT s.network, r.reader, s.created_at, s.id,"
    "  ROW_NUMBER() OVER (PARTITION BY s.network, r.reader, s.user_id"
    "   ORDER BY s.created_at DESC, s.id DESC) AS n"
    "  FROM (SELECT network, id AS author, id AS reader FROM sandbox_users"
    "   UNION SELECT network, followed_id, follower_id FROM sandbox_follows) r"
    "  JOIN sandbox_statuses s ON s.network = r.network AND s.user_id = r.author)"
    " WHERE n <= 200;"
    "CREATE TRIGGER sandbox_status_feed AFTER INSERT ON sandbox_statuses BEGIN"
    " INSERT OR IGNORE INTO sandbox_feed(network, user_id, created_at, status_id)"
    "  SELECT NEW.network, NEW.user_id, NEW.created_at, NEW.id"
    "  UNION ALL SELECT NEW.network, follower_id, NEW.created_at, NEW.id FROM sandbox_follows"
    "   WHERE network = NEW.network AND followed_id = NEW.user_id;"
    " END;"
    "CREATE TRIGGER sandbox_status_unfeed AFTER DELETE ON sandbox_statuses BEGIN"
    " DELETE FROM sandbox_feed WHERE network = OLD.network AND created_at = OLD.created_at"
    "  AND status_id = OLD.id AND user_id IN (SELECT OLD.user_id UNION SELECT follower_id"
    "   FROM sandbox_follows WHERE network = OLD.network AND followed_id = OLD.user_id);"
    " END;"
    "CREATE TRIGGER sandbox_follow_feed AFTER INSERT ON sandbox_follows BEGIN"
    " INSERT OR IGNORE INTO sandbox_feed(network, user_id, created_at, status_id)"
    "  SELECT NEW.network, NEW.follower_id, s.created_at, s.id FROM sandbox_statuses s"
    "   WHERE s.network = NEW.network AND s.user_id = NEW.followed_id"
    "   ORDER BY s.created_at DESC, s.id DESC LIMIT 200;"
    " END;"
    "CREATE TRIGGER sandbox_follow_unfeed AFTER DELETE ON sandbox_follows"
    " WHEN OLD.follower_id <> OLD.followed_id BEGIN"
    " DELETE FROM sandbox_feed WHERE network = OLD.network AND user_id = OLD.follower_id"
    "  AND status_id IN (SELECT id FROM sandbox_statuses"
    "   WHERE network = OLD.network AND user_id = OLD.followed_id);"
    " END;",
    VersionSchema(),
    // Comments may answer another comment of the same status; marks (likes, favourites) are one
    // row per user, so setting one twice counts once.
    "ALTER TABLE sandbox_comments ADD COLUMN reply_to INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE sandbox_marks("
    " network TEXT NOT NULL, kind TEXT NOT NULL, status_id INTEGER NOT NULL,"
    " user_id TEXT NOT NULL, PRIMARY KEY(network, kind, status_id, user_id)) WITHOUT ROWID;",
    "ALTER TABLE sandbox_statuses ADD COLUMN pictures TEXT NOT NULL DEFAULT '';",
    // Statuses posted under a key (scheduled posts), looked up before a key is used again.
    "CREATE TABLE sandbox_post_keys("
    " network TEXT NOT NULL, user_id TEXT NOT NULL, post_key TEXT NOT NULL,"
    " status_id INTEGER NOT NULL, PRIMARY KEY(network, user_id, post_key)) WITHOUT ROWID;",
    // A stored token stays as it is until it expires, as on PostgreSQL, where relays keep the
    // tokens they have read.
    "CREATE TRIGGER sandbox_token_kept BEFORE UPDATE ON sandbox_tokens BEGIN"
    " SELECT RAISE(ABORT, 'a stored token does not change');"
    " END;",
};

// Eleven user columns in exactly the order ReadUser reads them from its first index on.
#define USER_COLUMNS                                                                               \
    "u.id, u.screen_name, u.gender, u.location, u.description, u.website, u.verified,"             \
    " u.avatar_large, u.avatar_small, u.follow_count, u.follower_count"

// Status rows carry their author's id only; the authors of a set of rows are read once
// (AttachAuthors). The join keeps out statuses whose author is not stored.
#define STATUS_COLUMNS                                                                             \
    "s.id, s.text, s.picture_large, s.picture_small, s.comment_count, s.retweet_count,"            \
    " s.good_count, s.favor_count, s.created_at, s.application, s.retweet_of, s.user_id,"          \
    " s.pictures"
// Inner join on the author, so a status whose author row is missing never comes back.
#define STATUS_JOIN                                                                                \
    "sandbox_statuses s JOIN sandbox_users u ON u.network = s.network AND u.id = s.user_id "
// Thirteen columns, indexes 0 to 12, matching ReadStatus; the comment queries fake the same shape
// with constants.
#define STATUS_SELECT "SELECT " STATUS_COLUMNS " FROM " STATUS_JOIN

// A reader's versions and the network's add up to one number that grows with either. Two
// lookups by key: an IN list of the two made SQLite build a temporary table on every request.
#define FEED_VERSION(network, user)                                                                \
    "(COALESCE((SELECT v.version FROM sandbox_versions v WHERE v.network = " network               \
    " AND v.user_id = " user "), 0) + COALESCE((SELECT v.version FROM sandbox_versions v"          \
    " WHERE v.network = " network " AND v.user_id = ''), 0))"
// The same sum, taken from the columns of a token row aliased t.
#define TOKEN_VERSION FEED_VERSION("t.network", "t.user_id")

// Keys looked up together are bound as ?2 .. ?(kBatch + 1) of one statement, the rows of a
// VALUES list ("k") that the statement walks with CROSS JOIN, so each key is one index lookup
// whatever the planner guesses about the tables. Unused keys stay NULL, which matches nothing.
constexpr size_t kBatch = 64;

// Builds "(VALUES (?2),(?3),…,(?65)) k CROSS JOIN ": the first row has no leading comma, each
// later one starts with ",(".
std::string BatchKeys() {
    std::string rows = "(VALUES ";
    for (size_t i = 0; i < kBatch; ++i) {
        rows += (i ? ",(?" : "(?") + std::to_string(i + 2) + ")";
    }
    return rows + ") k CROSS JOIN ";
}

// Runs sql once per batch of keys (?1 is the network), each distinct key once, and hands every
// row to row.
template <typename Key, typename Row>
void ForEachBatch(Database& db, const std::string& sql, const std::string& network,
                  std::vector<Key> keys, Row&& row) {
    // The keys are a copy, so sorting and dropping duplicates here leaves the caller's vector
    // untouched; rows therefore come back grouped by batch, not in the caller's order.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // With 130 keys the batches start at 0, 64 and 128, and the last one binds two keys and 62
    // NULLs. An empty key list prepares and runs nothing.
    for (size_t at = 0; at < keys.size(); at += kBatch) {
        // Prepared once per batch, so a fresh statement starts each batch with clean bindings.
        auto q = db.Prepare(sql);
        q->Bind(1, network);
        for (size_t i = 0; i < kBatch; ++i) {
            if (at + i < keys.size()) {
                q->Bind(int(i) + 2, keys[at + i]);
            } else {
                q->BindNull(int(i) + 2);
            }
        }
        while (q->Step()) {
            row(*q);
        }
    }
}

// first is the index of the user's id column within the row, so the same reader works wherever
// USER_COLUMNS sits in a select.
SandboxUser ReadUser(const Statement& q, int first) {
    SandboxUser u;
    u.id = q.Text(first);
    u.screenName = q.Text(first + 1);
    u.gender = q.Text(first + 2);
    u.location = q.Text(first + 3);
    u.description = q.Text(first + 4);
    u.website = q.Text(first + 5);
    u.verified = q.Int(first + 6) != 0;
    u.avatarLarge = q.Text(first + 7);
    u.avatarSmall = q.Text(first + 8);
    u.followCount = q.Int(first + 9);
    u.followerCount = q.Int(first + 10);
    return u;
}

// A row of STATUS_SELECT; only the author's id is filled in.
SandboxStatus ReadStatus(const Statement& q) {
    // Column indexes follow STATUS_COLUMNS; the rest of author stays empty until AttachAuthors
    // fills it.
    SandboxStatus s;
    s.id = q.Int(0);
    s.text = q.Text(1);
    s.pictureLarge = q.Text(2);
    s.pictureSmall = q.Text(3);
    s.commentCount = q.Int(4);
    s.retweetCount = q.Int(5);
    s.goodCount = q.Int(6);
    s.favorCount = q.Int(7);
    s.createdAt = q.Int(8);
    s.application = q.Text(9);
    s.retweetOf = q.Int(10);
    s.author.id = q.Text(11);
    // The pictures column holds the EncodeStatusPictures text and is decoded back into a list.
    s.pictures = DecodeStatusPictures(q.Text(12));
    return s;
}

std::vector<SandboxUser> ReadUsers(Statement& q) {
    std::vector<SandboxUser> users;
    while (q.Step()) {
        users.push_back(ReadUser(q, 0));
    }
    return users;
}

// Users whose id (byId) or screen name is one of values.
std::vector<SandboxUser> UsersWhereIn(Database& db, const std::string& network, bool byId,
                                      const std::vector<std::string>& values) {
    // Built once on first use, since BatchKeys is fixed; k.column1 is the name SQLite gives the
    // VALUES list's single column.
    static const std::string byIdSql = "SELECT " USER_COLUMNS " FROM " + BatchKeys() +
                                       "sandbox_users u WHERE u.network = ?1 AND u.id = k.column1";
    static const std::string byNameSql =
        "SELECT " USER_COLUMNS " FROM " + BatchKeys() +
        "sandbox_users u WHERE u.network = ?1 AND u.screen_name = k.column1";
    // Users come back in batch order, not the order of values, and a value matching no user adds
    // nothing.
    const std::string& sql = byId ? byIdSql : byNameSql;
    std::vector<SandboxUser> users;
    ForEachBatch(db, sql, network, values,
                 [&](const Statement& q) { users.push_back(ReadUser(q, 0)); });
    return users;
}

// Fills in the authors of statuses read by STATUS_SELECT, each author read once; a status whose
// author has gone since is dropped.
std::vector<SandboxStatus> AttachAuthors(Database& db, const std::string& network,
                                         std::vector<SandboxStatus> statuses) {
    // Each author id is collected once, keeping first-appearance order, before the batched lookup.
    std::vector<std::string> ids;
    for (const SandboxStatus& s : statuses) {
        if (std::find(ids.begin(), ids.end(), s.author.id) == ids.end()) {
            ids.push_back(s.author.id);
        }
    }
    // std::less<> lets find take the status's id string directly.
    std::map<std::string, SandboxUser, std::less<>> authors;
    for (SandboxUser& u : UsersWhereIn(db, network, true, ids)) {
        // The id is copied first so the key never depends on u once it is moved into the map.
        const std::string id = u.id;
        authors.emplace(id, std::move(u));
    }
    // Keeps the remaining statuses in their original order while copying the full author into
    // each.
    std::erase_if(statuses, [&](SandboxStatus& s) {
        const auto it = authors.find(s.author.id);
        if (it == authors.end()) {
            return true;
        }
        s.author = it->second;
        return false;
    });
    return statuses;
}

// Steps every row of an already bound STATUS_SELECT-shaped statement, then fills authors with one
// batched lookup.
std::vector<SandboxStatus> ReadStatuses(Database& db, const std::string& network, Statement& q) {
    std::vector<SandboxStatus> statuses;
    while (q.Step()) {
        statuses.push_back(ReadStatus(q));
    }
    return AttachAuthors(db, network, std::move(statuses));
}

std::optional<SandboxUser> UserWhere(Database& db, const std::string& network,
                                     std::string_view column, const std::string& value) {
    // The column name is spliced into the SQL text, so callers pass only fixed column names; here
    // "id" and "screen_name".
    const std::string sql =
        std::string("SELECT " USER_COLUMNS " FROM sandbox_users u WHERE u.network = ?1 AND u.") +
        std::string(column) + " = ?2";
    auto q = db.Prepare(sql);
    q->Bind(1, network).Bind(2, value);
    // A missing user gives nullopt; only the first matching row is read.
    if (!q->Step()) {
        return std::nullopt;
    }
    return ReadUser(*q, 0);
}

// The statuses of ids, in no particular order; ids not stored are left out.
std::vector<SandboxStatus> StatusesByIds(Database& db, const std::string& network,
                                         const std::vector<int64_t>& ids) {
    static const std::string sql = "SELECT " STATUS_COLUMNS " FROM " + BatchKeys() +
                                   STATUS_JOIN "WHERE s.network = ?1 AND s.id = k.column1";
    std::vector<SandboxStatus> statuses;
    ForEachBatch(db, sql, network, ids,
                 [&](const Statement& q) { statuses.push_back(ReadStatus(q)); });
    return AttachAuthors(db, network, std::move(statuses));
}

std::optional<SandboxStatus> StatusById(Database& db, const std::string& network, int64_t id) {
    // A one-key batch; a status whose author is gone comes back as nullopt like a missing one.
    auto statuses = StatusesByIds(db, network, {id});
    if (statuses.empty()) {
        return std::nullopt;
    }
    return std::move(statuses.front());
}

bool InsertUser(Database& db, const std::string& network, const NewSandboxUser& user) {
    // OR IGNORE turns a clash on (network, id) or (network, screen_name) into no insert.
    auto q = db.Prepare("INSERT OR IGNORE INTO sandbox_users(network, id, screen_name,"
                        " password_hash, gender, location, description, website, verified,"
                        " avatar_large, avatar_small) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
    const SandboxUser& p = user.profile;
    q->Bind(1, network).Bind(2, p.id).Bind(3, p.screenName).Bind(4, user.passwordHash);
    q->Bind(5, p.gender).Bind(6, p.location).Bind(7, p.description).Bind(8, p.website);
    q->Bind(9, int64_t(p.verified)).Bind(10, p.avatarLarge).Bind(11, p.avatarSmall);
    q->Run();
    // True only when the row went in; a duplicate id or screen name gives false.
    return db.Changes() == 1;
}

void InsertFollow(Database& db, const std::string& network, const std::string& followerId,
                  const std::string& followedId) {
    // A follow stored already is skipped, and a skipped row fires no insert triggers, so counts,
    // feed rows and versions do not move again.
    auto q = db.Prepare("INSERT OR IGNORE INTO sandbox_follows(network, follower_id, followed_id)"
                        " VALUES(?1, ?2, ?3)");
    q->Bind(1, network).Bind(2, followerId).Bind(3, followedId).Run();
}

void InsertNotifications(Database& db, const std::string& network, int64_t objectId,
                         const std::vector<NewNotification>& notifications) {
    for (const NewNotification& n : notifications) {
        // Each notification's object is the status id, which TakeNotifications later loads to
        // deliver it.
        auto q = db.Prepare("INSERT INTO sandbox_notifications(network, user_id, type,"
                            " object_id, text, delivered) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        q->Bind(1, network).Bind(2, n.recipientId).Bind(3, n.type).Bind(4, objectId);
        q->Bind(5, n.text).Bind(6, int64_t(n.delivered)).Run();
    }
}

// A retweetOf of 0 means an ordinary status, the column's default.
int64_t InsertStatus(Database& db, const std::string& network, const NewStatus& s,
                     int64_t retweetOf = 0) {
    auto q = db.Prepare("INSERT INTO sandbox_statuses(network, user_id, text, picture_large,"
                        " picture_small, retweet_count, good_count, favor_count, created_at,"
                        " application, retweet_of, pictures)"
                        " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    q->Bind(1, network).Bind(2, s.authorId).Bind(3, s.text).Bind(4, s.pictureLarge);
    q->Bind(5, s.pictureSmall).Bind(6, s.retweetCount).Bind(7, s.goodCount);
    q->Bind(8, s.favorCount).Bind(9, s.createdAt).Bind(10, s.application);
    q->Bind(11, retweetOf).Bind(12, EncodeStatusPictures(s.pictures)).Run();
    // Read right after the status insert, before the notification inserts would change the last
    // rowid.
    const int64_t id = db.LastInsertRowId();
    InsertNotifications(db, network, id, s.notifications);
    return id;
}

void InsertComment(Database& db, const std::string& network, int64_t statusId,
                   const NewComment& c) {
    // Comments written here keep reply_to at its default 0; AddComment is the path that sets it.
    auto q = db.Prepare("INSERT INTO sandbox_comments(network, status_id, user_id, text,"
                        " created_at, application) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    q->Bind(1, network).Bind(2, statusId).Bind(3, c.authorId).Bind(4, c.text);
    q->Bind(5, c.createdAt).Bind(6, c.application).Run();
    // The notifications point at the commented status, not at the comment.
    InsertNotifications(db, network, statusId, c.notifications);
}

std::optional<StoredComment> CommentById(Database& db, const std::string& network, int64_t id) {
    // Constant columns pad the row into the STATUS_SELECT shape so ReadStatus can read it; columns
    // 13 and 14 carry status_id and reply_to.
    auto q = db.Prepare("SELECT c.id, c.text, '', '', 0, 0, 0, 0, c.created_at, c.application, 0,"
                        " c.user_id, '', c.status_id, c.reply_to FROM sandbox_comments c"
                        " WHERE c.network = ?1 AND c.id = ?2");
    q->Bind(1, network).Bind(2, id);
    if (!q->Step()) {
        return std::nullopt;
    }
    // The first two members take status_id and reply_to; the comment itself is read as a status.
    StoredComment stored{q->Int(13), q->Int(14), ReadStatus(*q)};
    auto withAuthor = AttachAuthors(db, network, {std::move(stored.comment)});
    // A comment whose author is no longer stored is reported as missing.
    if (withAuthor.empty()) {
        return std::nullopt;
    }
    stored.comment = std::move(withAuthor.front());
    return stored;
}

// A zero b leaves ?3 unbound, which SQLite treats as NULL, so a query using ?3 matches only when b
// is nonzero.
bool Exists(Database& db, const std::string& sql, const std::string& network, int64_t a,
            int64_t b = 0) {
    auto q = db.Prepare(sql);
    q->Bind(1, network).Bind(2, a);
    if (b) {
        q->Bind(3, b);
    }
    return q->Step();
}

void InsertPicture(Database& db, const NamedPicture& p) {
    // A picture with a name stored already is replaced whole.
    auto q = db.Prepare("INSERT OR REPLACE INTO sandbox_pictures(name, content_type, etag, bytes)"
                        " VALUES(?1, ?2, ?3, ?4)");
    q->Bind(1, p.name).Bind(2, p.picture.contentType).Bind(3, p.picture.etag);
    q->BindBlob(4, p.picture.bytes).Run();
}

} // namespace

// A connection borrowed from the pool for one call; it goes back when the call ends.
class SqliteSandboxStore::Lease {
public:
    // Takes the most recently returned idle connection under the mutex; a new one is opened after
    // the lock is released, so other callers do not wait on the open.
    explicit Lease(SqliteSandboxStore& store) : m_store(store) {
        {
            std::lock_guard lock(store.m_mutex);
            if (!store.m_idle.empty()) {
                m_db = std::move(store.m_idle.back());
                store.m_idle.pop_back();
            }
        }
        if (!m_db) {
            m_db = std::make_unique<Database>(store.m_path, store.m_busyTimeoutMs);
        }
    }
    // The connection always goes back to the idle list, so the pool grows to the largest number of
    // calls at once and is never trimmed here.
    ~Lease() {
        std::lock_guard lock(m_store.m_mutex);
        m_store.m_idle.push_back(std::move(m_db));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Database& Db() { return *m_db; }

private:
    SqliteSandboxStore& m_store;
    std::unique_ptr<Database> m_db;
};

// The lease lives inside the try, so the connection is back in the pool before an error is
// translated or rethrown.
template <typename F>
auto SqliteSandboxStore::With(F&& work) {
    try {
        Lease lease(*this);
        return work(lease.Db());
    } catch (const SqliteError& e) {
        // Only errors SQLite marks transient become TransientStoreError; all others pass through
        // unchanged.
        if (e.Transient()) {
            throw TransientStoreError(e.what());
        }
        throw;
    }
}

// The schema is migrated on the first connection, which then stays in the pool for later calls.
SqliteSandboxStore::SqliteSandboxStore(std::string path, int busyTimeoutMs)
    : m_path(std::move(path)), m_busyTimeoutMs(busyTimeoutMs) {
    With([](Database& db) {
        db.Migrate("sandbox", kSchema);
        return 0;
    });
}

SqliteSandboxStore::~SqliteSandboxStore() = default;

std::optional<SandboxUser> SqliteSandboxStore::FindUserById(const std::string& network,
                                                            const std::string& id) {
    return With([&](Database& db) { return UserWhere(db, network, "id", id); });
}

std::optional<SandboxUser> SqliteSandboxStore::FindUserByScreenName(const std::string& network,
                                                                    const std::string& name) {
    return With([&](Database& db) { return UserWhere(db, network, "screen_name", name); });
}

std::optional<std::pair<std::string, std::string>>
SqliteSandboxStore::FindLogin(const std::string& network, const std::string& screenName) {
    // Returns the password hash first and the user id second, or nullopt for an unknown screen
    // name.
    return With([&](Database& db) -> std::optional<std::pair<std::string, std::string>> {
        auto q = db.Prepare("SELECT password_hash, id FROM sandbox_users"
                            " WHERE network = ?1 AND screen_name = ?2");
        q->Bind(1, network).Bind(2, screenName);
        if (!q->Step()) {
            return std::nullopt;
        }
        return std::make_pair(q->Text(0), q->Text(1));
    });
}

bool SqliteSandboxStore::AddUser(const std::string& network, const NewSandboxUser& user) {
    return With([&](Database& db) { return InsertUser(db, network, user); });
}

void SqliteSandboxStore::Follow(const std::string& network, const std::string& followerId,
                                const std::string& followedId) {
    With([&](Database& db) {
        InsertFollow(db, network, followerId, followedId);
        return 0;
    });
}

// Only follows whose followed user is stored appear, sorted by screen name and cut at limit.
std::vector<SandboxUser> SqliteSandboxStore::Friends(const std::string& network,
                                                     const std::string& id, int limit) {
    return With([&](Database& db) {
        auto q = db.Prepare("SELECT " USER_COLUMNS " FROM sandbox_follows x JOIN sandbox_users u"
                            " ON u.network = x.network AND u.id = x.followed_id"
                            " WHERE x.network = ?1 AND x.follower_id = ?2"
                            " ORDER BY u.screen_name LIMIT ?3");
        q->Bind(1, network).Bind(2, id).Bind(3, int64_t(limit));
        return ReadUsers(*q);
    });
}

// The mirror of Friends, joining on the follower side of each follow.
std::vector<SandboxUser> SqliteSandboxStore::Followers(const std::string& network,
                                                       const std::string& id, int limit) {
    return With([&](Database& db) {
        auto q = db.Prepare("SELECT " USER_COLUMNS " FROM sandbox_follows x JOIN sandbox_users u"
                            " ON u.network = x.network AND u.id = x.follower_id"
                            " WHERE x.network = ?1 AND x.followed_id = ?2"
                            " ORDER BY u.screen_name LIMIT ?3");
        q->Bind(1, network).Bind(2, id).Bind(3, int64_t(limit));
        return ReadUsers(*q);
    });
}

std::vector<SandboxStatus> SqliteSandboxStore::HomeTimeline(const std::string& network,
                                                            const std::string& userId, int limit) {
    // The user's feed rows are walked newest first; nothing is sorted.
    return With([&](Database& db) {
        // CROSS JOIN keeps SQLite from reordering the joins, so the walk starts on the user's feed
        // primary key in reverse and LIMIT stops it after limit rows. s.network is checked because
        // the status join is by id alone.
        auto q = db.Prepare("SELECT " STATUS_COLUMNS " FROM sandbox_feed f"
                            " CROSS JOIN sandbox_statuses s ON s.id = f.status_id"
                            " CROSS JOIN sandbox_users u ON u.network = s.network"
                            " AND u.id = s.user_id"
                            " WHERE f.network = ?1 AND f.user_id = ?2 AND s.network = ?1"
                            " ORDER BY f.created_at DESC, f.status_id DESC LIMIT ?3");
        q->Bind(1, network).Bind(2, userId).Bind(3, int64_t(limit));
        return ReadStatuses(db, network, *q);
    });
}

std::vector<SandboxStatus> SqliteSandboxStore::UserTimeline(const std::string& network,
                                                            const std::string& userId, int limit) {
    return With([&](Database& db) {
        // Served by the (network, user_id, created_at) index, newest first with id breaking ties.
        auto q = db.Prepare(STATUS_SELECT "WHERE s.network = ?1 AND s.user_id = ?2"
                                          " ORDER BY s.created_at DESC, s.id DESC LIMIT ?3");
        q->Bind(1, network).Bind(2, userId).Bind(3, int64_t(limit));
        return ReadStatuses(db, network, *q);
    });
}

std::optional<SandboxStatus> SqliteSandboxStore::FindStatus(const std::string& network,
                                                            int64_t id) {
    return With([&](Database& db) { return StatusById(db, network, id); });
}

std::vector<SandboxStatus> SqliteSandboxStore::FindStatuses(const std::string& network,
                                                            const std::vector<int64_t>& ids) {
    return With([&](Database& db) { return StatusesByIds(db, network, ids); });
}

std::vector<SandboxUser>
SqliteSandboxStore::FindUsersByScreenNames(const std::string& network,
                                           const std::vector<std::string>& screenNames) {
    return With([&](Database& db) { return UsersWhereIn(db, network, false, screenNames); });
}

std::vector<SandboxStatus> SqliteSandboxStore::Comments(const std::string& network,
                                                        int64_t statusId, int limit) {
    return With([&](Database& db) {
        // Comments come oldest first, by id; the join leaves out comments by users no longer
        // stored.
        auto q = db.Prepare("SELECT c.id, c.text, '', '', 0, 0, 0, 0, c.created_at,"
                            " c.application, 0, c.user_id, ''"
                            " FROM sandbox_comments c JOIN sandbox_users u"
                            " ON u.network = c.network AND u.id = c.user_id"
                            " WHERE c.network = ?1 AND c.status_id = ?2 ORDER BY c.id LIMIT ?3");
        q->Bind(1, network).Bind(2, statusId).Bind(3, int64_t(limit));
        return ReadStatuses(db, network, *q);
    });
}

std::optional<SandboxStatus> SqliteSandboxStore::PostStatus(const std::string& network,
                                                            const NewStatus& status) {
    return With([&](Database& db) -> std::optional<SandboxStatus> {
        Transaction tx(db);
        // A post key seen before returns the status posted under it, so a repeated scheduled post
        // is stored once; if that status is gone the answer is nullopt.
        if (!status.postKey.empty()) {
            auto known = db.Prepare("SELECT status_id FROM sandbox_post_keys"
                                    " WHERE network = ?1 AND user_id = ?2 AND post_key = ?3");
            known->Bind(1, network).Bind(2, status.authorId).Bind(3, status.postKey);
            if (known->Step()) {
                return StatusById(db, network, known->Int(0));
            }
        }
        {
            // The author's latest status, by id, with the same text means a repeat, which is
            // refused with nullopt before anything is written.
            auto last = db.Prepare("SELECT text FROM sandbox_statuses"
                                   " WHERE network = ?1 AND user_id = ?2 ORDER BY id DESC LIMIT 1");
            last->Bind(1, network).Bind(2, status.authorId);
            if (last->Step() && last->Text(0) == status.text) {
                return std::nullopt;
            }
        }
        // The status's pictures are written in the same transaction, so they appear only if the
        // status does.
        for (const NamedPicture& file : status.files) {
            InsertPicture(db, file);
        }
        const int64_t id = InsertStatus(db, network, status);
        // The key is recorded with the new id in the same transaction, so a key is never left
        // without its status.
        if (!status.postKey.empty()) {
            db.Prepare("INSERT INTO sandbox_post_keys(network, user_id, post_key, status_id)"
                       " VALUES(?1, ?2, ?3, ?4)")
                ->Bind(1, network)
                .Bind(2, status.authorId)
                .Bind(3, status.postKey)
                .Bind(4, id)
                .Run();
        }
        tx.Commit();
        // Read back after commit with its author attached, giving the stored counts and pictures.
        return StatusById(db, network, id);
    });
}

std::optional<StoredComment> SqliteSandboxStore::FindComment(const std::string& network,
                                                             int64_t id) {
    return With([&](Database& db) { return CommentById(db, network, id); });
}

std::optional<StoredComment> SqliteSandboxStore::AddComment(const std::string& network,
                                                            const NewStatusComment& c) {
    return With([&](Database& db) -> std::optional<StoredComment> {
        Transaction tx(db);
        // Commenting on a status not stored in this network gives nullopt.
        if (!Exists(db, "SELECT 1 FROM sandbox_statuses WHERE network = ?1 AND id = ?2", network,
                    c.statusId)) {
            return std::nullopt;
        }
        // A reply must name a comment of the same status; a replyTo of 0 skips the check.
        if (c.replyTo && !Exists(db,
                                 "SELECT 1 FROM sandbox_comments"
                                 " WHERE network = ?1 AND id = ?2 AND status_id = ?3",
                                 network, c.replyTo, c.statusId)) {
            return std::nullopt;
        }
        auto q = db.Prepare("INSERT INTO sandbox_comments(network, status_id, user_id, text,"
                            " created_at, application, reply_to) VALUES(?1,?2,?3,?4,?5,?6,?7)");
        q->Bind(1, network).Bind(2, c.statusId).Bind(3, c.authorId).Bind(4, c.text);
        q->Bind(5, c.createdAt).Bind(6, c.application).Bind(7, c.replyTo).Run();
        const int64_t id = db.LastInsertRowId();
        InsertNotifications(db, network, c.statusId, c.notifications);
        tx.Commit();
        // The new comment is read back after commit; nullopt if its author is not stored.
        return CommentById(db, network, id);
    });
}

std::optional<MarkState> SqliteSandboxStore::SetMark(const std::string& network, int64_t statusId,
                                                     const std::string& userId, SandboxMark mark,
                                                     bool on) {
    // Any mark other than good is treated as favor; kind is both the marks table key and the
    // prefix of the count column.
    const std::string kind = mark == SandboxMark::good ? "good" : "favor";
    const std::string column = kind + "_count";
    return With([&](Database& db) -> std::optional<MarkState> {
        Transaction tx(db);
        // Reads the status's current count for this mark, or nothing when the status is not
        // stored.
        const auto count = [&]() -> std::optional<int64_t> {
            auto q = db.Prepare("SELECT " + column +
                                " FROM sandbox_statuses WHERE network = ?1 AND id = ?2");
            q->Bind(1, network).Bind(2, statusId);
            return q->Step() ? std::optional(q->Int(0)) : std::nullopt;
        };
        if (!count()) {
            return std::nullopt;
        }
        // Setting a mark held already, or clearing one not held, changes no row.
        auto q = db.Prepare(on ? "INSERT OR IGNORE INTO sandbox_marks(network, kind, status_id,"
                                 " user_id) VALUES(?1, ?2, ?3, ?4)"
                               : "DELETE FROM sandbox_marks WHERE network = ?1 AND kind = ?2"
                                 " AND status_id = ?3 AND user_id = ?4");
        q->Bind(1, network).Bind(2, kind).Bind(3, statusId).Bind(4, userId).Run();
        // The count moves only when a mark row was really added or removed, so liking twice counts
        // once. MAX keeps the count from going below zero.
        if (db.Changes() == 1) {
            // The status's row changes, so its readers' versions move with it (triggers).
            auto bump = db.Prepare("UPDATE sandbox_statuses SET " + column + " = MAX(" + column +
                                   (on ? " + 1" : " - 1") + ", 0) WHERE network = ?1 AND id = ?2");
            bump->Bind(1, network).Bind(2, statusId).Run();
        }
        // The count is read again after the update; the state reports the count and whether the
        // mark was asked on.
        const MarkState state{*count(), on};
        tx.Commit();
        return state;
    });
}

std::vector<SandboxNotification> SqliteSandboxStore::TakeNotifications(const std::string& network,
                                                                       const std::string& userId) {
    return With([&](Database& db) {
        struct Pending {
            int64_t id;
            std::string type, text;
            int64_t objectId;
        };
        // Most polls find nothing: a plain read answers them without taking the store's write
        // lock, which every poller would otherwise queue for. One added after this check waits
        // for the next poll.
        {
            auto any = db.Prepare("SELECT 1 FROM sandbox_notifications"
                                  " WHERE network = ?1 AND user_id = ?2 AND delivered = 0 LIMIT 1");
            any->Bind(1, network).Bind(2, userId);
            if (!any->Step()) {
                return std::vector<SandboxNotification>{};
            }
        }
        // Only callers with pending notifications reach the write transaction.
        Transaction tx(db);
        std::vector<Pending> pending;
        {
            // At most the 100 oldest pending notifications are taken per poll; the rest wait for
            // later polls.
            auto q = db.Prepare("SELECT id, type, text, object_id FROM sandbox_notifications"
                                " WHERE network = ?1 AND user_id = ?2 AND delivered = 0"
                                " ORDER BY id LIMIT 100");
            q->Bind(1, network).Bind(2, userId);
            while (q->Step()) {
                pending.push_back({q->Int(0), q->Text(1), q->Text(2), q->Int(3)});
            }
        }
        std::vector<int64_t> objectIds;
        for (const Pending& p : pending) {
            objectIds.push_back(p.objectId);
        }
        std::map<int64_t, SandboxStatus> objects;
        // One batched lookup loads every referenced status with its author.
        for (SandboxStatus& status : StatusesByIds(db, network, objectIds)) {
            objects.emplace(status.id, std::move(status));
        }
        std::vector<SandboxNotification> out;
        // Output follows notification id order; a notification whose status or author is gone is
        // left out.
        for (const Pending& p : pending) {
            if (const auto it = objects.find(p.objectId); it != objects.end()) {
                out.push_back({p.id, p.type, p.text, it->second});
            }
        }
        // Everything up to the last id read is marked delivered, including notifications left out
        // above, so they are not offered again.
        if (!pending.empty()) {
            auto mark = db.Prepare("UPDATE sandbox_notifications SET delivered = 1"
                                   " WHERE network = ?1 AND user_id = ?2 AND delivered = 0"
                                   " AND id <= ?3");
            mark->Bind(1, network).Bind(2, userId).Bind(3, pending.back().id).Run();
        }
        tx.Commit();
        return out;
    });
}

void SqliteSandboxStore::SaveToken(const std::string& tokenHash, const std::string& network,
                                   const std::string& userId, const std::string& secretHash,
                                   int64_t expiresAt, int64_t now) {
    With([&](Database& db) {
        Transaction tx(db);
        // Signing in is the moment to forget this user's spent tokens.
        auto spent = db.Prepare("DELETE FROM sandbox_tokens"
                                " WHERE network = ?1 AND user_id = ?2 AND expires_at <= ?3");
        spent->Bind(1, network).Bind(2, userId).Bind(3, now).Run();
        // A random token met twice is a fault, not a sign-in.
        auto q = db.Prepare("INSERT INTO sandbox_tokens(token_hash, network, user_id,"
                            " secret_hash, expires_at) VALUES(?1, ?2, ?3, ?4, ?5)"
                            " ON CONFLICT(token_hash) DO NOTHING");
        q->Bind(1, tokenHash).Bind(2, network).Bind(3, userId).Bind(4, secretHash);
        q->Bind(5, expiresAt).Run();
        // Changes counts the last statement only, the insert, so 0 means the hash clashed;
        // throwing skips Commit.
        if (db.Changes() == 0) {
            throw StoreError("sqlite: a token with this hash is stored already");
        }
        tx.Commit();
        return 0;
    });
}

std::optional<SandboxToken> SqliteSandboxStore::FindToken(const std::string& tokenHash,
                                                          const std::string& network, int64_t now,
                                                          TokenExtra extra) {
    // Only an unexpired token of the given network is found; one with expires_at at or before now
    // is not.
    return With([&](Database& db) -> std::optional<SandboxToken> {
        // CASE runs a subquery only when its branch is taken.
        auto q = db.Prepare("SELECT t.user_id, t.secret_hash, CASE WHEN ?4 = 1 THEN EXISTS("
                            "SELECT 1 FROM sandbox_notifications n WHERE n.network = t.network"
                            " AND n.user_id = t.user_id AND n.delivered = 0) ELSE 0 END,"
                            " CASE WHEN ?4 = 2 THEN " TOKEN_VERSION " ELSE 0 END"
                            " FROM sandbox_tokens t"
                            " WHERE t.token_hash = ?1 AND t.network = ?2 AND t.expires_at > ?3");
        // extra 1 asks whether the user has undelivered notifications, 2 asks for the feed
        // version; any other value leaves both columns 0.
        q->Bind(1, tokenHash).Bind(2, network).Bind(3, now).Bind(4, static_cast<int64_t>(extra));
        if (!q->Step()) {
            return std::nullopt;
        }
        return SandboxToken{q->Text(0), q->Text(1), q->Int(2) != 0, q->Int(3)};
    });
}

int64_t SqliteSandboxStore::FeedVersion(const std::string& network, const std::string& userId) {
    return With([&](Database& db) {
        // A SELECT without FROM always yields one row; a user or network without version rows adds
        // 0, so unknown users get 0.
        auto q = db.Prepare("SELECT " FEED_VERSION("?1", "?2"));
        q->Bind(1, network).Bind(2, userId);
        q->Step();
        return q->Int(0);
    });
}

void SqliteSandboxStore::SavePicture(const NamedPicture& picture) {
    With([&](Database& db) {
        InsertPicture(db, picture);
        return 0;
    });
}

// An unknown name gives nullopt.
std::optional<StoredPicture> SqliteSandboxStore::LoadPicture(const std::string& name) {
    return With([&](Database& db) -> std::optional<StoredPicture> {
        auto q = db.Prepare("SELECT content_type, etag, bytes FROM sandbox_pictures"
                            " WHERE name = ?1");
        q->Bind(1, name);
        if (!q->Step()) {
            return std::nullopt;
        }
        return StoredPicture{q->Text(0), q->Text(1), q->Blob(2)};
    });
}

bool SqliteSandboxStore::IsSeeded(const std::string& network) {
    return With([&](Database& db) {
        auto q = db.Prepare("SELECT 1 FROM sandbox_seeded WHERE network = ?1");
        q->Bind(1, network);
        return q->Step();
    });
}

bool SqliteSandboxStore::SeedNetwork(const std::string& network, const DemoNetwork& demo) {
    return With([&](Database& db) {
        // The seeded check runs inside the transaction, so of two seeders of the same network only
        // one writes rows.
        Transaction tx(db);
        {
            auto seeded = db.Prepare("SELECT 1 FROM sandbox_seeded WHERE network = ?1");
            seeded->Bind(1, network);
            if (seeded->Step()) {
                return false;
            }
        }
        // The demo writers go straight to the row helpers on this transaction's connection; a user
        // clashing with one stored already is skipped silently.
        const DemoRowWriters write{
            .picture = [&](const NamedPicture& p) { InsertPicture(db, p); },
            .user = [&](const NewSandboxUser& u) { InsertUser(db, network, u); },
            .follow = [&](const std::string& a,
                          const std::string& b) { InsertFollow(db, network, a, b); },
            .status = [&](const NewStatus& s,
                          int64_t repostOf) { return InsertStatus(db, network, s, repostOf); },
            .comment = [&](int64_t statusId,
                           const NewComment& c) { InsertComment(db, network, statusId, c); },
        };
        WriteDemoRows(demo, write);
        // The network is marked seeded in the same transaction as its rows, so an interrupted seed
        // leaves neither.
        db.Prepare("INSERT INTO sandbox_seeded(network) VALUES(?1)")->Bind(1, network).Run();
        tx.Commit();
        return true;
    });
}

} // namespace quillet::relay

#include "relay/networks/PgSandboxStore.h"

#include "relay/db/Postgres.h"
#include "relay/networks/PgNotifyWatch.h"
#include "relay/networks/SandboxDemo.h"
#include "relay/networks/SandboxText.h"
#include "relay/networks/TokenMemo.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <semaphore.h>

namespace quillet::relay {

namespace {

using pg::Bytes;
using pg::Connection;
using pg::Result;

// The versions match the SQLite sandbox's. The follow, follower and comment counts live in the
// rows they are shown with, kept up to date by the writes that change them; statuses are
// indexed per author newest first, which every timeline walks.
const std::vector<std::string> kSchema = {
    "CREATE TABLE sandbox_users("
    " network TEXT NOT NULL, id TEXT NOT NULL, screen_name TEXT NOT NULL,"
    " password_hash TEXT NOT NULL, gender TEXT NOT NULL, location TEXT NOT NULL,"
    " description TEXT NOT NULL, website TEXT NOT NULL, verified BOOLEAN NOT NULL,"
    " avatar_large TEXT NOT NULL, avatar_small TEXT NOT NULL,"
    " follow_count BIGINT NOT NULL DEFAULT 0, follower_count BIGINT NOT NULL DEFAULT 0,"
    " PRIMARY KEY(network, id), UNIQUE(network, screen_name));"
    "CREATE TABLE sandbox_follows("
    " network TEXT NOT NULL, follower_id TEXT NOT NULL, followed_id TEXT NOT NULL,"
    " PRIMARY KEY(network, follower_id, followed_id));"
    "CREATE INDEX sandbox_follows_followed ON sandbox_follows(network, followed_id);"
    "CREATE TABLE sandbox_statuses("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, network TEXT NOT NULL,"
    " user_id TEXT NOT NULL, text TEXT NOT NULL, picture_large TEXT NOT NULL,"
    " picture_small TEXT NOT NULL, retweet_count BIGINT NOT NULL, good_count BIGINT NOT NULL,"
    " favor_count BIGINT NOT NULL, created_at BIGINT NOT NULL, application TEXT NOT NULL,"
    " comment_count BIGINT NOT NULL DEFAULT 0);"
    "CREATE INDEX sandbox_statuses_user"
    " ON sandbox_statuses(network, user_id, created_at DESC, id DESC);"
    "CREATE TABLE sandbox_comments("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, network TEXT NOT NULL,"
    " status_id BIGINT NOT NULL, user_id TEXT NOT NULL, text TEXT NOT NULL,"
    " created_at BIGINT NOT NULL, application TEXT NOT NULL);"
    "CREATE INDEX sandbox_comments_status ON sandbox_comments(status_id, id);"
    "CREATE TABLE sandbox_notifications("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, network TEXT NOT NULL,"
    " user_id TEXT NOT NULL, type TEXT NOT NULL, object_id BIGINT NOT NULL, text TEXT NOT NULL,"
    " delivered BOOLEAN NOT NULL);"
    "CREATE INDEX sandbox_notifications_waiting"
    " ON sandbox_notifications(network, user_id, id) WHERE NOT delivered;"
    "CREATE TABLE sandbox_tokens("
    " token_hash TEXT PRIMARY KEY, network TEXT NOT NULL, user_id TEXT NOT NULL,"
    " secret_hash TEXT NOT NULL, expires_at BIGINT NOT NULL);"
    "CREATE INDEX sandbox_tokens_user ON sandbox_tokens(network, user_id, expires_at);"
    "CREATE TABLE sandbox_pictures("
    " name TEXT PRIMARY KEY, content_type TEXT NOT NULL, etag TEXT NOT NULL,"
    " bytes BYTEA NOT NULL);"
    "CREATE TABLE sandbox_seeded(network TEXT PRIMARY KEY);",
    "ALTER TABLE sandbox_statuses ADD COLUMN retweet_of BIGINT NOT NULL DEFAULT 0;",
    // A version per reader, bumped by triggers in the transaction of every write that can change
    // one of their timelines: their own statuses and those of the users they follow (posted,
    // removed, changed, commented on, reposted), their follows, the authors shown and the
    // statuses reposted on the page. The row with the empty id is the network's own, bumped when
    // users come, go or change names, which changes the authors and mentions pages resolve.
    // Comment counts move to a trigger too, so every way a comment is written counts it.
    // Versions change in place often: room on each page keeps the updates off the index.
    "CREATE TABLE sandbox_versions("
    " network TEXT NOT NULL, user_id TEXT NOT NULL, version BIGINT NOT NULL,"
    " PRIMARY KEY(network, user_id)) WITH (fillfactor = 50);"
    "CREATE INDEX sandbox_statuses_retweet ON sandbox_statuses(network, retweet_of);"
    // Rows are locked in the order of their ids: two writers may wait for each other, never in
    // a cycle. A network being seeded ("quillet.seeding" set in its transaction) bumps its
    // users once at the end instead of once per row written.
    "CREATE FUNCTION sandbox_bump(net TEXT, authors TEXT[]) RETURNS void LANGUAGE sql AS $$"
    " INSERT INTO sandbox_versions(network, user_id, version)"
    " SELECT net, r, 1 FROM (SELECT unnest(authors) AS r UNION SELECT follower_id"
    "  FROM sandbox_follows WHERE network = net AND followed_id = ANY(authors)) x"
    " WHERE r IS NOT NULL AND current_setting('quillet.seeding', true) IS DISTINCT FROM 'on'"
    " ORDER BY r"
    " ON CONFLICT(network, user_id) DO UPDATE SET version = sandbox_versions.version + 1 $$;"
    "CREATE FUNCTION sandbox_bump_one(net TEXT, reader TEXT) RETURNS void LANGUAGE sql AS $$"
    " INSERT INTO sandbox_versions(network, user_id, version) SELECT net, reader, 1"
    " WHERE current_setting('quillet.seeding', true) IS DISTINCT FROM 'on'"
    " ON CONFLICT(network, user_id) DO UPDATE SET version = sandbox_versions.version + 1 $$;"
    "CREATE FUNCTION sandbox_status_version() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE s sandbox_statuses;"
    " BEGIN"
    "  IF TG_OP = 'DELETE' THEN s := OLD; ELSE s := NEW; END IF;"
    "  PERFORM sandbox_bump(s.network, ARRAY[OLD.user_id, NEW.user_id] || ARRAY("
    "   SELECT user_id FROM sandbox_statuses WHERE network = s.network AND retweet_of = s.id));"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER sandbox_status_version AFTER INSERT OR UPDATE OR DELETE ON sandbox_statuses"
    " FOR EACH ROW EXECUTE FUNCTION sandbox_status_version();"
    "CREATE FUNCTION sandbox_follow_version() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'DELETE' THEN PERFORM sandbox_bump_one(OLD.network, OLD.follower_id);"
    "  ELSE PERFORM sandbox_bump_one(NEW.network, NEW.follower_id); END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER sandbox_follow_version AFTER INSERT OR DELETE ON sandbox_follows"
    " FOR EACH ROW EXECUTE FUNCTION sandbox_follow_version();"
    "CREATE FUNCTION sandbox_user_version() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'DELETE' THEN PERFORM sandbox_bump_one(OLD.network, ''); RETURN NULL; END IF;"
    "  IF TG_OP = 'INSERT' OR OLD.screen_name <> NEW.screen_name OR OLD.id <> NEW.id THEN"
    "   PERFORM sandbox_bump_one(NEW.network, '');"
    "  END IF;"
    "  IF TG_OP = 'UPDATE' THEN"
    "   PERFORM sandbox_bump(NEW.network, ARRAY[OLD.id, NEW.id] || ARRAY("
    "    SELECT r.user_id FROM sandbox_statuses s JOIN sandbox_statuses r"
    "    ON r.network = s.network AND r.retweet_of = s.id"
    "    WHERE s.network = NEW.network AND s.user_id = NEW.id));"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER sandbox_user_version AFTER INSERT OR UPDATE OR DELETE ON sandbox_users"
    " FOR EACH ROW EXECUTE FUNCTION sandbox_user_version();"
    "CREATE FUNCTION sandbox_comment_count() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'DELETE' THEN"
    "   UPDATE sandbox_statuses SET comment_count = comment_count - 1 WHERE id = OLD.status_id;"
    "  ELSE"
    "   UPDATE sandbox_statuses SET comment_count = comment_count + 1 WHERE id = NEW.status_id;"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER sandbox_comment_count AFTER INSERT OR DELETE ON sandbox_comments"
    " FOR EACH ROW EXECUTE FUNCTION sandbox_comment_count();",
    // Each user's home timeline as rows of its own, kept by triggers as on SQLite, so a page is
    // the first rows of one index however many authors the user follows. A follow brings in the
    // followed user's newest 200 statuses: no page holds more.
    "CREATE TABLE sandbox_feed("
    " network TEXT NOT NULL, user_id TEXT NOT NULL, created_at BIGINT NOT NULL,"
    " status_id BIGINT NOT NULL, PRIMARY KEY(network, user_id, created_at, status_id));"
    "INSERT INTO sandbox_feed(network, user_id, created_at, status_id)"
    " SELECT network, reader, created_at, id FROM (SELECT s.network, r.reader, s.created_at, s.id,"
    "  ROW_NUMBER() OVER (PARTITION BY s.network, r.reader, s.user_id"
    "   ORDER BY s.created_at DESC, s.id DESC) AS n"
    "  FROM (SELECT network, id AS author, id AS reader FROM sandbox_users"
    "   UNION SELECT network, followed_id, follower_id FROM sandbox_follows) r"
    "  JOIN sandbox_statuses s ON s.network = r.network AND s.user_id = r.author) x"
    " WHERE n <= 200 ON CONFLICT DO NOTHING;"
    "CREATE FUNCTION sandbox_status_feed() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'INSERT' THEN"
    "   INSERT INTO sandbox_feed(network, user_id, created_at, status_id)"
    "    SELECT NEW.network, NEW.user_id, NEW.created_at, NEW.id"
    "    UNION SELECT NEW.network, follower_id, NEW.created_at, NEW.id FROM sandbox_follows"
    "     WHERE network = NEW.network AND followed_id = NEW.user_id"
    "    ON CONFLICT DO NOTHING;"
    "  ELSE"
    "   DELETE FROM sandbox_feed WHERE network = OLD.network AND created_at = OLD.created_at"
    "    AND status_id = OLD.id AND user_id IN (SELECT OLD.user_id UNION SELECT follower_id"
    "     FROM sandbox_follows WHERE network = OLD.network AND followed_id = OLD.user_id);"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER sandbox_status_feed AFTER INSERT OR DELETE ON sandbox_statuses"
    " FOR EACH ROW EXECUTE FUNCTION sandbox_status_feed();"
    "CREATE FUNCTION sandbox_follow_feed() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'INSERT' THEN"
    "   INSERT INTO sandbox_feed(network, user_id, created_at, status_id)"
    "    SELECT NEW.network, NEW.follower_id, s.created_at, s.id FROM sandbox_statuses s"
    "     WHERE s.network = NEW.network AND s.user_id = NEW.followed_id"
    "     ORDER BY s.created_at DESC, s.id DESC LIMIT 200"
    "    ON CONFLICT DO NOTHING;"
    "  ELSIF OLD.follower_id <> OLD.followed_id THEN"
    "   DELETE FROM sandbox_feed WHERE network = OLD.network AND user_id = OLD.follower_id"
    "    AND status_id IN (SELECT id FROM sandbox_statuses"
    "     WHERE network = OLD.network AND user_id = OLD.followed_id);"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER sandbox_follow_feed AFTER INSERT OR DELETE ON sandbox_follows"
    " FOR EACH ROW EXECUTE FUNCTION sandbox_follow_feed();",
    // Comments may answer another comment of the same status; marks (likes, favourites) are one
    // row per user, so setting one twice counts once.
    "ALTER TABLE sandbox_comments ADD COLUMN reply_to BIGINT NOT NULL DEFAULT 0;"
    "CREATE TABLE sandbox_marks("
    " network TEXT NOT NULL, kind TEXT NOT NULL, status_id BIGINT NOT NULL,"
    " user_id TEXT NOT NULL, PRIMARY KEY(network, kind, status_id, user_id));",
    "ALTER TABLE sandbox_statuses ADD COLUMN pictures TEXT NOT NULL DEFAULT '';",
    // Statuses posted under a key (scheduled posts), looked up before a key is used again.
    "CREATE TABLE sandbox_post_keys("
    " network TEXT NOT NULL, user_id TEXT NOT NULL, post_key TEXT NOT NULL,"
    " status_id BIGINT NOT NULL, PRIMARY KEY(network, user_id, post_key));",
    // Relays keep the tokens they have read (TokenMemo), so a stored token must stay as it is
    // until it expires: changing one, or removing it early, is refused here rather than left
    // to be missed by a relay that keeps it. Removal states the time it goes by
    // ("quillet.token_now", set in its transaction). And every relay listening is told of each
    // notification written for a user, once its transaction commits (PgNotifyWatch).
    "CREATE FUNCTION sandbox_token_kept() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'UPDATE' THEN"
    "   RAISE EXCEPTION 'a stored token does not change: relays keep what they read of it';"
    "  END IF;"
    "  IF OLD.expires_at > COALESCE(NULLIF(current_setting('quillet.token_now', true), '')"
    "   ::bigint, 0) THEN"
    "   RAISE EXCEPTION 'a token is removed only once it has expired: relays keep what they"
    " read of it';"
    "  END IF;"
    "  RETURN OLD;"
    " END $$;"
    "CREATE TRIGGER sandbox_token_kept BEFORE UPDATE OR DELETE ON sandbox_tokens"
    " FOR EACH ROW EXECUTE FUNCTION sandbox_token_kept();"
    "CREATE FUNCTION sandbox_notification_wake() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  PERFORM pg_notify('sandbox_notifications', NEW.network || ':' || NEW.user_id);"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER sandbox_notification_wake AFTER INSERT ON sandbox_notifications"
    " FOR EACH ROW WHEN (NOT NEW.delivered) EXECUTE FUNCTION sandbox_notification_wake();",
};

#define USER_COLUMNS                                                                               \
    "u.id, u.screen_name, u.gender, u.location, u.description, u.website, u.verified,"             \
    " u.avatar_large, u.avatar_small, u.follow_count, u.follower_count"

#define STATUS_COLUMNS                                                                             \
    "s.id, s.text, s.picture_large, s.picture_small, s.comment_count, s.retweet_count,"            \
    " s.good_count, s.favor_count, s.created_at, s.application, s.retweet_of, "                    \
    "s.pictures, " USER_COLUMNS

#define STATUS_SELECT                                                                              \
    "SELECT " STATUS_COLUMNS " FROM sandbox_statuses s"                                            \
    " JOIN sandbox_users u ON u.network = s.network AND u.id = s.user_id "
constexpr int kStatusColumnCount = 12;

// The user's feed rows newest first, one index range, then the page's rows by their keys.
constexpr const char* kHomeTimeline =
    "SELECT " STATUS_COLUMNS " FROM sandbox_feed f"
    " JOIN sandbox_statuses s ON s.id = f.status_id"
    " JOIN sandbox_users u ON u.network = s.network AND u.id = s.user_id"
    " WHERE f.network = $1 AND f.user_id = $2 AND s.network = $1"
    " ORDER BY f.created_at DESC, f.status_id DESC LIMIT $3";

// A reader's version and the network's add up to one number that grows with either.
#define FEED_VERSION "COALESCE(SUM(v.version), 0) FROM sandbox_versions v"

// Tokens looked up together, one row per token found, tagged with its place in the arrays. Each
// row reads only the extra its call asked for (TokenExtra): CASE runs a subquery only when its
// branch is taken, and the feed version is the dearer of the two.
constexpr const char* kFindTokens =
    "SELECT q.i, t.user_id, t.secret_hash, CASE WHEN q.extra = 1 THEN EXISTS(SELECT 1"
    " FROM sandbox_notifications n"
    " WHERE n.network = t.network AND n.user_id = t.user_id AND NOT n.delivered) ELSE false END,"
    " CASE WHEN q.extra = 2 THEN (SELECT " FEED_VERSION
    " WHERE v.network = t.network AND v.user_id IN (t.user_id, '')) ELSE 0 END, t.expires_at"
    " FROM unnest($1::text[], $2::text[], $3::bigint[], $4::smallint[]) WITH ORDINALITY"
    " AS q(hash, network, now, extra, i)"
    " JOIN sandbox_tokens t ON t.token_hash = q.hash AND t.network = q.network"
    " AND t.expires_at > q.now";

// Appends value to an array literal as one quoted element, quotes and backslashes escaped; the
// runs between them go in whole (a token hash has none).
void AppendElement(std::string& literal, std::string_view value) {
    literal += literal.size() > 1 ? ",\"" : "\"";
    size_t run = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"' || value[i] == '\\') {
            literal.append(value.data() + run, i - run) += '\\';
            run = i;
        }
    }
    literal.append(value.data() + run, value.size() - run) += '"';
}

SandboxUser ReadUser(const Result& r, int row, int first) {
    SandboxUser u;
    u.id = r.Text(row, first);
    u.screenName = r.Text(row, first + 1);
    u.gender = r.Text(row, first + 2);
    u.location = r.Text(row, first + 3);
    u.description = r.Text(row, first + 4);
    u.website = r.Text(row, first + 5);
    u.verified = r.Bool(row, first + 6);
    u.avatarLarge = r.Text(row, first + 7);
    u.avatarSmall = r.Text(row, first + 8);
    u.followCount = r.Int(row, first + 9);
    u.followerCount = r.Int(row, first + 10);
    return u;
}

// STATUS_COLUMNS from column first on.
SandboxStatus ReadStatus(const Result& r, int row, int first = 0) {
    SandboxStatus s;
    s.id = r.Int(row, first);
    s.text = r.Text(row, first + 1);
    s.pictureLarge = r.Text(row, first + 2);
    s.pictureSmall = r.Text(row, first + 3);
    s.commentCount = r.Int(row, first + 4);
    s.retweetCount = r.Int(row, first + 5);
    s.goodCount = r.Int(row, first + 6);
    s.favorCount = r.Int(row, first + 7);
    s.createdAt = r.Int(row, first + 8);
    s.application = r.Text(row, first + 9);
    s.retweetOf = r.Int(row, first + 10);
    s.pictures = DecodeStatusPictures(r.Text(row, first + 11));
    s.author = ReadUser(r, row, first + kStatusColumnCount);
    return s;
}

std::vector<SandboxUser> ReadUsers(const Result& r) {
    std::vector<SandboxUser> users;
    for (int i = 0; i < r.Rows(); ++i) {
        users.push_back(ReadUser(r, i, 0));
    }
    return users;
}

std::vector<SandboxStatus> ReadStatuses(const Result& r) {
    std::vector<SandboxStatus> statuses;
    for (int i = 0; i < r.Rows(); ++i) {
        statuses.push_back(ReadStatus(r, i));
    }
    return statuses;
}

std::optional<SandboxStatus> StatusById(Connection& c, const std::string& network, int64_t id) {
    const Result r = c.Query(STATUS_SELECT "WHERE s.network = $1 AND s.id = $2", {network, id});
    if (r.Empty()) {
        return std::nullopt;
    }
    return ReadStatus(r, 0);
}

bool InsertUser(Connection& c, const std::string& network, const NewSandboxUser& user) {
    const SandboxUser& p = user.profile;
    return c.Query("INSERT INTO sandbox_users(network, id, screen_name, password_hash, gender,"
                   " location, description, website, verified, avatar_large, avatar_small)"
                   " VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING",
                   {network, p.id, p.screenName, user.passwordHash, p.gender, p.location,
                    p.description, p.website, p.verified, p.avatarLarge, p.avatarSmall})
               .Affected() == 1;
}

void InsertFollow(Connection& c, const std::string& network, const std::string& followerId,
                  const std::string& followedId) {
    const Result added = c.Query("INSERT INTO sandbox_follows(network, follower_id, followed_id)"
                                 " VALUES($1, $2, $3) ON CONFLICT DO NOTHING",
                                 {network, followerId, followedId});
    if (added.Affected() == 0) {
        return;
    }
    // Both rows in one statement, so two follows in opposite directions lock them in the same
    // order.
    c.Query("UPDATE sandbox_users SET follow_count = follow_count + (id = $2)::int,"
            " follower_count = follower_count + (id = $3)::int"
            " WHERE network = $1 AND id IN ($2, $3)",
            {network, followerId, followedId});
}

void InsertNotifications(Connection& c, const std::string& network, int64_t objectId,
                         const std::vector<NewNotification>& notifications) {
    for (const NewNotification& n : notifications) {
        c.Query("INSERT INTO sandbox_notifications(network, user_id, type, object_id, text,"
                " delivered) VALUES($1, $2, $3, $4, $5, $6)",
                {network, n.recipientId, n.type, objectId, n.text, n.delivered});
    }
}

int64_t InsertStatus(Connection& c, const std::string& network, const NewStatus& s,
                     int64_t retweetOf = 0) {
    const Result r = c.Query(
        "INSERT INTO sandbox_statuses(network, user_id, text, picture_large, picture_small,"
        " retweet_count, good_count, favor_count, created_at, application, retweet_of,"
        " pictures) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
        {network, s.authorId, s.text, s.pictureLarge, s.pictureSmall, s.retweetCount, s.goodCount,
         s.favorCount, s.createdAt, s.application, retweetOf, EncodeStatusPictures(s.pictures)});
    const int64_t id = r.Int(0, 0);
    InsertNotifications(c, network, id, s.notifications);
    return id;
}

void InsertComment(Connection& c, const std::string& network, int64_t statusId,
                   const NewComment& comment) {
    c.Query("INSERT INTO sandbox_comments(network, status_id, user_id, text, created_at,"
            " application) VALUES($1, $2, $3, $4, $5, $6)",
            {network, statusId, comment.authorId, comment.text, comment.createdAt,
             comment.application});
    InsertNotifications(c, network, statusId, comment.notifications);
}

void InsertPicture(Connection& c, const NamedPicture& p) {
    c.Query("INSERT INTO sandbox_pictures(name, content_type, etag, bytes) VALUES($1, $2, $3, $4)"
            " ON CONFLICT(name) DO UPDATE SET content_type = excluded.content_type,"
            " etag = excluded.etag, bytes = excluded.bytes",
            {p.name, p.picture.contentType, p.picture.etag, Bytes{p.picture.bytes}});
}

// Notifications this relay has committed reach their users' next polls here, without waiting
// for the store's notice of them.
void Written(PgNotifyWatch& watch, const std::string& network,
             const std::vector<NewNotification>& notifications) {
    for (const NewNotification& n : notifications) {
        if (!n.delivered) {
            watch.Written(network, n.recipientId);
        }
    }
}

std::optional<StoredComment> CommentById(Connection& c, const std::string& network, int64_t id) {
    const Result r = c.Query("SELECT c.id, c.text, '', '', 0, 0, 0, 0, c.created_at,"
                             " c.application, 0, '', " USER_COLUMNS ", c.status_id, c.reply_to"
                             " FROM sandbox_comments c JOIN sandbox_users u"
                             " ON u.network = c.network AND u.id = c.user_id"
                             " WHERE c.network = $1 AND c.id = $2",
                             {network, id});
    if (r.Empty()) {
        return std::nullopt;
    }
    constexpr int kAfterAuthor = kStatusColumnCount + 11;
    return StoredComment{r.Int(0, kAfterAuthor), r.Int(0, kAfterAuthor + 1), ReadStatus(r, 0)};
}

std::optional<SandboxUser> UserWhere(pg::Pool& pool, const std::string& network,
                                     std::string_view column, const std::string& value) {
    const std::string sql =
        std::string("SELECT " USER_COLUMNS " FROM sandbox_users u WHERE u.network = $1 AND u.") +
        std::string(column) + " = $2";
    return pool.Read([&](Connection& c) -> std::optional<SandboxUser> {
        const Result r = c.Query(sql, {network, value});
        if (r.Empty()) {
            return std::nullopt;
        }
        return ReadUser(r, 0, 0);
    });
}

} // namespace

// Every call checks its token, so token lookups are the store's busiest statement. Lookups that
// arrive while one is at the server wait and then go together in the next statement: under load
// one round trip answers many calls, and a lone call goes at once.
class PgSandboxStore::TokenBatch {
public:
    explicit TokenBatch(pg::Pool& pool) : m_pool(pool) {}

    // The token and, in expiresAt, when it expires.
    std::optional<SandboxToken> Find(const std::string& hash, const std::string& network,
                                     int64_t now, TokenExtra extra, int64_t& expiresAt) {
        // Each thread sleeps on a semaphore of its own: waking it is one system call, with no
        // lock for it to queue for afterwards. It outlives the ask, so the call that wakes it
        // never touches a semaphore the woken call already left behind.
        thread_local Wakeup wake;
        Ask ask{hash, network, now, extra, &wake};
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&ask);
        const bool wait = m_leading;
        m_leading = true;
        lock.unlock();
        if (wait) {
            wake.Wait();
        }
        if (ask.state != Ask::State::answered) {
            Lead(ask);
        }
        if (ask.error) {
            std::rethrow_exception(ask.error);
        }
        expiresAt = ask.expiresAt;
        return std::move(ask.answer);
    }

private:
    // A POSIX semaphore: a waiter sleeps at once, where std::binary_semaphore first spins and
    // yields the processor, system calls of their own on every wait.
    class Wakeup {
    public:
        Wakeup() { sem_init(&m_sem, 0, 0); }
        ~Wakeup() { sem_destroy(&m_sem); }
        Wakeup(const Wakeup&) = delete;
        Wakeup& operator=(const Wakeup&) = delete;
        void Post() { sem_post(&m_sem); }
        void Wait() {
            while (sem_wait(&m_sem) != 0 && errno == EINTR) {
            }
        }

    private:
        sem_t m_sem;
    };

    struct Ask {
        enum class State { waiting, leading, answered };
        const std::string& hash;
        const std::string& network;
        int64_t now;
        TokenExtra extra;
        Wakeup* wake;
        std::optional<SandboxToken> answer{};
        int64_t expiresAt = 0;
        std::exception_ptr error{};
        State state = State::waiting; // set before wake is released
    };

    // The ask is not touched again: once woken, its call may return and take it along.
    static void Tell(Ask& a, Ask::State state) {
        a.state = state;
        a.wake->Post();
    }

    // Runs the calls queued so far, this one among them, then wakes the call that leads the
    // next batch before those it answered, so that the next round trip starts at once.
    void Lead(Ask& self) {
        std::vector<Ask*> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_queue);
        }
        Run(batch);
        Ask* next = nullptr;
        {
            std::lock_guard lock(m_mutex);
            m_leading = !m_queue.empty();
            next = m_leading ? m_queue.front() : nullptr;
        }
        if (next) {
            Tell(*next, Ask::State::leading);
        }
        for (Ask* a : batch) {
            if (a != &self) {
                Tell(*a, Ask::State::answered);
            }
        }
        self.state = Ask::State::answered;
    }

    // Answers every ask of the batch, or gives each the error; never throws.
    void Run(const std::vector<Ask*>& batch) {
        try {
            std::string hashes = "{", networks = "{", nows = "{", extras = "{";
            hashes.reserve(batch.size() * (batch.front()->hash.size() + 3) + 2);
            for (const Ask* a : batch) {
                AppendElement(hashes, a->hash);
                AppendElement(networks, a->network);
                nows.append(nows.size() > 1 ? "," : "").append(std::to_string(a->now));
                extras.append(extras.size() > 1 ? "," : "")
                    .append(1, static_cast<char>('0' + static_cast<int>(a->extra)));
            }
            for (std::string* literal : {&hashes, &networks, &nows, &extras}) {
                *literal += '}';
            }
            const Result r = m_pool.Read([&](Connection& c) {
                return c.Query(kFindTokens, {hashes, networks, nows, extras});
            });
            for (int i = 0; i < r.Rows(); ++i) {
                Ask& a = *batch.at(static_cast<size_t>(r.Int(i, 0) - 1));
                a.answer = SandboxToken{r.Text(i, 1), r.Text(i, 2), r.Bool(i, 3), r.Int(i, 4)};
                a.expiresAt = r.Int(i, 5);
            }
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            for (Ask* a : batch) {
                a->error = error;
            }
        }
    }

    pg::Pool& m_pool;
    std::mutex m_mutex; // m_queue and m_leading
    std::vector<Ask*> m_queue;
    bool m_leading = false; // a call is running a batch, or has been told to run the next
};

PgSandboxStore::PgSandboxStore(std::shared_ptr<pg::Pool> pool)
    : m_pool(std::move(pool)), m_tokens(std::make_unique<TokenBatch>(*m_pool)),
      m_memo(std::make_unique<TokenMemo>()) {
    {
        pg::Pool::Lease lease(*m_pool);
        pg::Migrate(*lease, "sandbox", kSchema);
    }
    m_watch = std::make_unique<PgNotifyWatch>(m_pool->Options().conninfo);
}

PgSandboxStore::~PgSandboxStore() = default;

const std::vector<std::string>& PgSandboxStore::SchemaSteps() {
    return kSchema;
}

const char* PgSandboxStore::HomeTimelineSql() {
    return kHomeTimeline;
}

std::optional<SandboxUser> PgSandboxStore::FindUserById(const std::string& network,
                                                        const std::string& id) {
    return UserWhere(*m_pool, network, "id", id);
}

std::optional<SandboxUser> PgSandboxStore::FindUserByScreenName(const std::string& network,
                                                                const std::string& name) {
    return UserWhere(*m_pool, network, "screen_name", name);
}

std::optional<std::pair<std::string, std::string>>
PgSandboxStore::FindLogin(const std::string& network, const std::string& screenName) {
    return m_pool->Read([&](Connection& c) -> std::optional<std::pair<std::string, std::string>> {
        const Result r = c.Query("SELECT password_hash, id FROM sandbox_users"
                                 " WHERE network = $1 AND screen_name = $2",
                                 {network, screenName});
        if (r.Empty()) {
            return std::nullopt;
        }
        return std::make_pair(r.Text(0, 0), r.Text(0, 1));
    });
}

bool PgSandboxStore::AddUser(const std::string& network, const NewSandboxUser& user) {
    return m_pool->Write([&](Connection& c) { return InsertUser(c, network, user); });
}

void PgSandboxStore::Follow(const std::string& network, const std::string& followerId,
                            const std::string& followedId) {
    m_pool->Transact([&](Connection& c) {
        InsertFollow(c, network, followerId, followedId);
        return 0;
    });
}

// Byte order of names, as SQLite sorts them, whatever the database's collation.
std::vector<SandboxUser> PgSandboxStore::Friends(const std::string& network, const std::string& id,
                                                 int limit) {
    return m_pool->Read([&](Connection& c) {
        return ReadUsers(c.Query("SELECT " USER_COLUMNS " FROM sandbox_follows x"
                                 " JOIN sandbox_users u ON u.network = x.network"
                                 " AND u.id = x.followed_id"
                                 " WHERE x.network = $1 AND x.follower_id = $2"
                                 " ORDER BY u.screen_name COLLATE \"C\" LIMIT $3",
                                 {network, id, limit}));
    });
}

std::vector<SandboxUser> PgSandboxStore::Followers(const std::string& network,
                                                   const std::string& id, int limit) {
    return m_pool->Read([&](Connection& c) {
        return ReadUsers(c.Query("SELECT " USER_COLUMNS " FROM sandbox_follows x"
                                 " JOIN sandbox_users u ON u.network = x.network"
                                 " AND u.id = x.follower_id"
                                 " WHERE x.network = $1 AND x.followed_id = $2"
                                 " ORDER BY u.screen_name COLLATE \"C\" LIMIT $3",
                                 {network, id, limit}));
    });
}

std::vector<SandboxStatus> PgSandboxStore::HomeTimeline(const std::string& network,
                                                        const std::string& userId, int limit) {
    return m_pool->Read([&](Connection& c) {
        return ReadStatuses(c.Query(kHomeTimeline, {network, userId, limit}));
    });
}

std::vector<SandboxStatus> PgSandboxStore::UserTimeline(const std::string& network,
                                                        const std::string& userId, int limit) {
    return m_pool->Read([&](Connection& c) {
        return ReadStatuses(c.Query(STATUS_SELECT "WHERE s.network = $1 AND s.user_id = $2"
                                                  " ORDER BY s.created_at DESC, s.id DESC LIMIT $3",
                                    {network, userId, limit}));
    });
}

std::optional<SandboxStatus> PgSandboxStore::FindStatus(const std::string& network, int64_t id) {
    return m_pool->Read([&](Connection& c) { return StatusById(c, network, id); });
}

// Reposted statuses and mentioned users are looked up with one statement each, as the replies
// that show them need all of them at once.
std::vector<SandboxStatus> PgSandboxStore::FindStatuses(const std::string& network,
                                                        const std::vector<int64_t>& ids) {
    std::string literal = "{";
    for (const int64_t id : ids) {
        literal.append(literal.size() > 1 ? "," : "").append(std::to_string(id));
    }
    literal += '}';
    return m_pool->Read([&](Connection& c) {
        return ReadStatuses(c.Query(
            STATUS_SELECT "WHERE s.network = $1 AND s.id = ANY($2::bigint[])", {network, literal}));
    });
}

std::vector<SandboxUser>
PgSandboxStore::FindUsersByScreenNames(const std::string& network,
                                       const std::vector<std::string>& screenNames) {
    std::string literal = "{";
    for (const std::string& name : screenNames) {
        AppendElement(literal, name);
    }
    literal += '}';
    return m_pool->Read([&](Connection& c) {
        return ReadUsers(c.Query("SELECT " USER_COLUMNS " FROM sandbox_users u"
                                 " WHERE u.network = $1 AND u.screen_name = ANY($2::text[])",
                                 {network, literal}));
    });
}

std::vector<SandboxStatus> PgSandboxStore::Comments(const std::string& network, int64_t statusId,
                                                    int limit) {
    return m_pool->Read([&](Connection& c) {
        return ReadStatuses(c.Query("SELECT c.id, c.text, '', '', 0, 0, 0, 0, c.created_at,"
                                    " c.application, 0, '', " USER_COLUMNS
                                    " FROM sandbox_comments c JOIN sandbox_users u"
                                    " ON u.network = c.network AND u.id = c.user_id"
                                    " WHERE c.network = $1 AND c.status_id = $2"
                                    " ORDER BY c.id LIMIT $3",
                                    {network, statusId, limit}));
    });
}

std::optional<SandboxStatus> PgSandboxStore::PostStatus(const std::string& network,
                                                        const NewStatus& status) {
    const std::optional<int64_t> id =
        m_pool->Transact([&](Connection& c) -> std::optional<int64_t> {
            // The author's row is locked first: posts of one author, on whichever relay, are
            // checked against the latest one in turn.
            c.Query("SELECT 1 FROM sandbox_users WHERE network = $1 AND id = $2 FOR UPDATE",
                    {network, status.authorId});
            if (!status.postKey.empty()) {
                const Result known = c.Query("SELECT status_id FROM sandbox_post_keys"
                                             " WHERE network = $1 AND user_id = $2"
                                             " AND post_key = $3",
                                             {network, status.authorId, status.postKey});
                if (!known.Empty()) {
                    return known.Int(0, 0);
                }
            }
            const Result last = c.Query("SELECT text FROM sandbox_statuses"
                                        " WHERE network = $1 AND user_id = $2"
                                        " ORDER BY created_at DESC, id DESC LIMIT 1",
                                        {network, status.authorId});
            if (!last.Empty() && last.Text(0, 0) == status.text) {
                return std::nullopt;
            }
            for (const NamedPicture& file : status.files) {
                InsertPicture(c, file);
            }
            const int64_t id = InsertStatus(c, network, status);
            if (!status.postKey.empty()) {
                c.Query("INSERT INTO sandbox_post_keys(network, user_id, post_key, status_id)"
                        " VALUES($1, $2, $3, $4)",
                        {network, status.authorId, status.postKey, id});
            }
            return id;
        });
    if (!id) {
        return std::nullopt;
    }
    Written(*m_watch, network, status.notifications);
    return FindStatus(network, *id);
}

std::optional<StoredComment> PgSandboxStore::FindComment(const std::string& network, int64_t id) {
    return m_pool->Read([&](Connection& c) { return CommentById(c, network, id); });
}

std::optional<StoredComment> PgSandboxStore::AddComment(const std::string& network,
                                                        const NewStatusComment& comment) {
    const std::optional<int64_t> id =
        m_pool->Transact([&](Connection& c) -> std::optional<int64_t> {
            if (c.Query("SELECT 1 FROM sandbox_statuses WHERE network = $1 AND id = $2",
                        {network, comment.statusId})
                    .Empty()) {
                return std::nullopt;
            }
            if (comment.replyTo && c.Query("SELECT 1 FROM sandbox_comments"
                                           " WHERE network = $1 AND id = $2 AND status_id = $3",
                                           {network, comment.replyTo, comment.statusId})
                                       .Empty()) {
                return std::nullopt;
            }
            const Result r =
                c.Query("INSERT INTO sandbox_comments(network, status_id, user_id, text,"
                        " created_at, application, reply_to) VALUES($1, $2, $3, $4, $5, $6, $7)"
                        " RETURNING id",
                        {network, comment.statusId, comment.authorId, comment.text,
                         comment.createdAt, comment.application, comment.replyTo});
            InsertNotifications(c, network, comment.statusId, comment.notifications);
            return r.Int(0, 0);
        });
    if (!id) {
        return std::nullopt;
    }
    Written(*m_watch, network, comment.notifications);
    return FindComment(network, *id);
}

std::optional<MarkState> PgSandboxStore::SetMark(const std::string& network, int64_t statusId,
                                                 const std::string& userId, SandboxMark mark,
                                                 bool on) {
    const std::string kind = mark == SandboxMark::good ? "good" : "favor";
    const std::string column = kind + "_count";
    return m_pool->Transact([&](Connection& c) -> std::optional<MarkState> {
        // The status's row is locked first, so marks of one status are counted in turn.
        const Result status = c.Query("SELECT " + column +
                                          " FROM sandbox_statuses WHERE network = $1 AND id = $2"
                                          " FOR UPDATE",
                                      {network, statusId});
        if (status.Empty()) {
            return std::nullopt;
        }
        const Result changed =
            c.Query(on ? "INSERT INTO sandbox_marks(network, kind, status_id, user_id)"
                         " VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING"
                       : "DELETE FROM sandbox_marks WHERE network = $1 AND kind = $2"
                         " AND status_id = $3 AND user_id = $4",
                    {network, kind, statusId, userId});
        if (changed.Affected() == 0) {
            return MarkState{status.Int(0, 0), on};
        }
        // The status's row changes, so its readers' versions move with it (triggers).
        const Result updated = c.Query(
            "UPDATE sandbox_statuses SET " + column + " = GREATEST(" + column +
                (on ? " + 1" : " - 1") + ", 0) WHERE network = $1 AND id = $2 RETURNING " + column,
            {network, statusId});
        return MarkState{updated.Int(0, 0), on};
    });
}

std::vector<SandboxNotification> PgSandboxStore::TakeNotifications(const std::string& network,
                                                                   const std::string& userId) {
    // Marked and read in one statement, one round trip with no transaction around it. Rows
    // another poll holds are skipped, so each notification is handed out once however many
    // relays poll at the same time; one whose status is gone counts as delivered unseen.
    const Result r = m_pool->Write([&](Connection& c) {
        return c.Query("WITH marked AS (UPDATE sandbox_notifications n SET delivered = true"
                       " WHERE n.id IN (SELECT id FROM sandbox_notifications"
                       " WHERE network = $1 AND user_id = $2 AND NOT delivered"
                       " ORDER BY id LIMIT 100 FOR UPDATE SKIP LOCKED)"
                       " RETURNING n.id, n.type, n.text, n.object_id)"
                       " SELECT m.id, m.type, m.text, " STATUS_COLUMNS " FROM marked m"
                       " JOIN sandbox_statuses s ON s.network = $1 AND s.id = m.object_id"
                       " JOIN sandbox_users u ON u.network = s.network AND u.id = s.user_id"
                       " ORDER BY m.id",
                       {network, userId});
    });
    std::vector<SandboxNotification> out;
    for (int i = 0; i < r.Rows(); ++i) {
        out.push_back({r.Int(i, 0), r.Text(i, 1), r.Text(i, 2), ReadStatus(r, i, 3)});
    }
    return out;
}

void PgSandboxStore::SaveToken(const std::string& tokenHash, const std::string& network,
                               const std::string& userId, const std::string& secretHash,
                               int64_t expiresAt, int64_t now) {
    m_pool->Transact([&](Connection& c) {
        // Signing in is the moment to forget this user's spent tokens, spent by the time now.
        c.Query("SELECT set_config('quillet.token_now', $1, true)", {now});
        c.Query("DELETE FROM sandbox_tokens"
                " WHERE network = $1 AND user_id = $2 AND expires_at <= $3",
                {network, userId, now});
        // A stored token is never replaced (relays keep it); a random token met twice is a
        // fault, not a sign-in.
        if (c.Query("INSERT INTO sandbox_tokens(token_hash, network, user_id, secret_hash,"
                    " expires_at) VALUES($1, $2, $3, $4, $5) ON CONFLICT(token_hash) DO NOTHING",
                    {tokenHash, network, userId, secretHash, expiresAt})
                .Affected() == 0) {
            throw StoreError("postgresql: a token with this hash is stored already");
        }
        return 0;
    });
}

int64_t PgSandboxStore::FeedVersion(const std::string& network, const std::string& userId) {
    return m_pool->Read([&](Connection& c) {
        return c
            .Query("SELECT " FEED_VERSION " WHERE v.network = $1 AND v.user_id IN ($2, '')",
                   {network, userId})
            .Int(0, 0);
    });
}

bool PgSandboxStore::KnownIdle(const std::string& tokenHash, const std::string& network,
                               int64_t now) {
    const auto token = m_memo->Find(tokenHash, network, now);
    return token && m_watch->KnownNoneWaiting(network, token->userId);
}

std::optional<SandboxToken> PgSandboxStore::FindToken(const std::string& tokenHash,
                                                      const std::string& network, int64_t now,
                                                      TokenExtra extra) {
    // A call with a token read before needs the server only for a feed version, or for a poll
    // of a user not known to have nothing waiting.
    if (extra != TokenExtra::feedVersion) {
        if (auto token = m_memo->Find(tokenHash, network, now)) {
            if (extra == TokenExtra::none || m_watch->KnownNoneWaiting(network, token->userId)) {
                return token;
            }
        }
    }
    const uint64_t ticket = m_watch->Ticket();
    int64_t expiresAt = 0;
    auto token = m_tokens->Find(tokenHash, network, now, extra, expiresAt);
    if (!token) {
        return token;
    }
    m_memo->Keep(tokenHash, {network, token->userId, token->secretHash, expiresAt});
    if (extra == TokenExtra::notificationsWaiting && !token->notificationsWaiting) {
        m_watch->NoneWaiting(network, token->userId, ticket);
    }
    return token;
}

void PgSandboxStore::SavePicture(const NamedPicture& picture) {
    m_pool->Write([&](Connection& c) {
        InsertPicture(c, picture);
        return 0;
    });
}

std::optional<StoredPicture> PgSandboxStore::LoadPicture(const std::string& name) {
    return m_pool->Read([&](Connection& c) -> std::optional<StoredPicture> {
        const Result r = c.Query("SELECT content_type, etag, bytes FROM sandbox_pictures"
                                 " WHERE name = $1",
                                 {name});
        if (r.Empty()) {
            return std::nullopt;
        }
        return StoredPicture{r.Text(0, 0), r.Text(0, 1), r.Bytes(0, 2)};
    });
}

bool PgSandboxStore::IsSeeded(const std::string& network) {
    return m_pool->Read([&](Connection& c) {
        return !c.Query("SELECT 1 FROM sandbox_seeded WHERE network = $1", {network}).Empty();
    });
}

bool PgSandboxStore::SeedNetwork(const std::string& network, const DemoNetwork& demo) {
    return m_pool->Transact([&](Connection& c) {
        // The mark goes first: a relay seeding at the same time waits on it, then finds it.
        if (c.Query("INSERT INTO sandbox_seeded(network) VALUES($1) ON CONFLICT DO NOTHING",
                    {network})
                .Affected() == 0) {
            return false;
        }
        c.Exec("SET LOCAL quillet.seeding TO on");
        const DemoRowWriters write{
            .picture = [&](const NamedPicture& p) { InsertPicture(c, p); },
            .user = [&](const NewSandboxUser& u) { InsertUser(c, network, u); },
            .follow = [&](const std::string& a,
                          const std::string& b) { InsertFollow(c, network, a, b); },
            .status = [&](const NewStatus& s,
                          int64_t repostOf) { return InsertStatus(c, network, s, repostOf); },
            .comment =
                [&](int64_t statusId, const NewComment& comment) {
                    InsertComment(c, network, statusId, comment);
                },
        };
        WriteDemoRows(demo, write);
        c.Exec("SET LOCAL quillet.seeding TO off");
        c.Query("SELECT sandbox_bump_one($1, id) FROM (SELECT id FROM sandbox_users"
                " WHERE network = $1 UNION SELECT '' ORDER BY 1) u",
                {network});
        return true;
    });
}

} // namespace quillet::relay

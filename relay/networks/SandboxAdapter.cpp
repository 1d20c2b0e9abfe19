#include "relay/networks/SandboxAdapter.h"

#include "relay/PageCache.h"
#include "relay/PictureUpload.h"
#include "relay/networks/SandboxCrypto.h"
#include "relay/networks/SandboxText.h"
#include "relay/xml/ReplyWriter.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

namespace quillet::relay {

namespace {

// Readers trim blanks at the edges of every text, which would glue the words around a link or
// a mention together; edge spaces go out as no-break spaces, which are not trimmed.
std::string KeepEdgeSpaces(const std::string& text) {
    const size_t first = std::min(text.find_first_not_of(' '), text.size());
    const size_t end = first == text.size() ? first : text.find_last_not_of(' ') + 1;
    std::string out;
    const auto noBreakSpaces = [&out](size_t n) {
        for (; n > 0; --n)
            out += "\xC2\xA0";
    };
    noBreakSpaces(first);
    out.append(text, first, end - first);
    noBreakSpaces(text.size() - end);
    return out;
}

constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 200;
constexpr int kErrorExpired = 2;
constexpr int kErrorRepeated = 4;
constexpr const char* kApplication = "Quillet";
constexpr size_t kMaxPictures = 4;
constexpr size_t kMaxAltLength = 1000; // UTF-16 code units

// A refused request: its text (and code, when not negative) become the error reply.
struct Refusal {
    std::string text;
    int code = -1;
};

// The hash VerifyPassword is run against for an unknown name, so that a wrong name costs as
// long as a wrong password and the time does not tell which names exist.
const std::string& DecoyHash() {
    static const std::string hash = HashPassword(RandomToken());
    return hash;
}

std::optional<int64_t> ParseId(std::string_view text) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
        return std::nullopt;
    }
    return value;
}

std::vector<const SandboxStatus*> Pointers(const std::vector<SandboxStatus>& statuses) {
    std::vector<const SandboxStatus*> pointers;
    for (const SandboxStatus& status : statuses) {
        pointers.push_back(&status);
    }
    return pointers;
}

} // namespace

std::string FormatSandboxTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S+0000", &tm);
    return text;
}

struct SandboxAdapter::Request {
    const Params& params;
    std::string userId;
    bool notificationsWaiting;
    int64_t feedVersion;
    ReplyWriter& out;
    // Screen name to the "extra" of its mention blocks, looked up before any output is written.
    std::map<std::string, std::optional<std::string>, std::less<>> mentions;
    // Reposted statuses by id, also read before any output is written.
    std::map<int64_t, SandboxStatus> reposts;

    // The value of a parameter given at most once; a repeated one is refused rather than guessed.
    const std::string* Param(std::string_view name) const {
        const std::string* found = nullptr;
        for (const auto& [key, value] : params) {
            if (key != name) {
                continue;
            }
            if (found) {
                throw Refusal{"parameter \"" + std::string(name) + "\" given more than once"};
            }
            found = &value;
        }
        return found;
    }

    int Limit() const {
        const std::string* text = Param("limit");
        if (!text) {
            return kDefaultLimit;
        }
        const auto value = ParseId(*text);
        if (!value || *value > kMaxLimit) {
            throw Refusal{"limit must be a whole number from 1 to " + std::to_string(kMaxLimit)};
        }
        return static_cast<int>(*value);
    }

    // The user named by "ID", or the caller when there is none.
    std::string TargetId() const {
        const std::string* id = Param("ID");
        return id ? *id : userId;
    }
};

SandboxAdapter::SandboxAdapter(std::string name, SandboxStore& store, const SandboxOptions& options,
                               Clock clock, PageCache* pages)
    : m_name(std::move(name)), m_store(store), m_options(options), m_clock(std::move(clock)),
      m_pages(pages) {}

size_t SandboxAdapter::TextLimit() const {
    return m_name == "facebook" ? 4096 : 140;
}

std::optional<SignInResult> SandboxAdapter::SignIn(const std::string& screenName,
                                                   const std::string& password) {
    const auto login = m_store.FindLogin(m_name, screenName);
    const bool match = VerifyPassword(password, login ? login->first : DecoyHash());
    if (!login || !match) {
        return std::nullopt;
    }
    SignInResult result;
    result.accountName = login->second;
    result.accessToken = RandomToken();
    if (m_name == "twitter") {
        result.accessSecret = RandomToken();
    }
    result.expireIn = m_options.tokenLifetime;
    const std::string secretHash =
        result.accessSecret.empty() ? "" : Sha256Hex(result.accessSecret);
    const int64_t now = m_clock();
    m_store.SaveToken(Sha256Hex(result.accessToken), m_name, result.accountName, secretHash,
                      now + m_options.tokenLifetime, now);
    return result;
}

std::optional<SandboxToken> SandboxAdapter::Authenticate(const Credentials& credentials,
                                                         TokenExtra extra) {
    if (credentials.accessToken.empty()) {
        return std::nullopt;
    }
    auto token = m_store.FindToken(Sha256Hex(credentials.accessToken), m_name, m_clock(), extra);
    if (!token) {
        return std::nullopt;
    }
    const std::string secretHash =
        credentials.accessSecret.empty() ? "" : Sha256Hex(credentials.accessSecret);
    if (secretHash != token->secretHash) {
        return std::nullopt;
    }
    return token;
}

// Reads of the SQLite file: WAL lets them run beside a write, so none waits for a lock. A poll
// that finds notifications writes, briefly. On a database server only a poll the store answers
// from memory (a token it read before, a user known to have nothing waiting) is quick.
bool SandboxAdapter::AnswersQuickly(NetworkFunction function,
                                    const std::string& accessToken) const {
    if (m_options.store) {
        return function == NetworkFunction::notify && !accessToken.empty() &&
               m_store.KnownIdle(Sha256Hex(accessToken), m_name, m_clock());
    }
    switch (function) {
    case NetworkFunction::user:
    case NetworkFunction::homeTimeline:
    case NetworkFunction::userTimeline:
    case NetworkFunction::friends:
    case NetworkFunction::followers:
    case NetworkFunction::notify:
    case NetworkFunction::commenting:
        return true;
    default:
        return false;
    }
}

bool SandboxAdapter::TokenValid(const std::string& accountName, const Credentials& credentials) {
    const auto token = Authenticate(credentials, TokenExtra::none);
    return token && token->userId == accountName;
}

// The sandbox serves every function on every network name.
const std::array<ServedFunction<SandboxAdapter::Handler>, 11> SandboxAdapter::kServed = {{
    {NetworkFunction::user, [](SandboxAdapter& a, Request& r) { a.User(r); }},
    {NetworkFunction::homeTimeline, [](SandboxAdapter& a, Request& r) { a.Timeline(r, true); }},
    {NetworkFunction::userTimeline, [](SandboxAdapter& a, Request& r) { a.Timeline(r, false); }},
    {NetworkFunction::updateStatus, [](SandboxAdapter& a, Request& r) { a.UpdateStatus(r); }},
    {NetworkFunction::comment, [](SandboxAdapter& a, Request& r) { a.Comment(r); }},
    {NetworkFunction::friends, [](SandboxAdapter& a, Request& r) { a.Users(r, true); }},
    {NetworkFunction::followers, [](SandboxAdapter& a, Request& r) { a.Users(r, false); }},
    {NetworkFunction::notify, [](SandboxAdapter& a, Request& r) { a.Notify(r); }},
    {NetworkFunction::commenting, [](SandboxAdapter& a, Request& r) { a.Commenting(r); }},
    {NetworkFunction::like, [](SandboxAdapter& a, Request& r) { a.Mark(r, SandboxMark::good); }},
    {NetworkFunction::favourite,
     [](SandboxAdapter& a, Request& r) { a.Mark(r, SandboxMark::favor); }},
}};

bool SandboxAdapter::Call(NetworkFunction function, const Params& params,
                          const Credentials& credentials, ReplyWriter& out, const Admit& admit,
                          const std::string& /*clientIp*/) {
    const TokenExtra extra = function == NetworkFunction::notify ? TokenExtra::notificationsWaiting
                             : function == NetworkFunction::homeTimeline ? TokenExtra::feedVersion
                                                                         : TokenExtra::none;
    auto token = Authenticate(credentials, extra);
    if (!token) {
        out.Error("the access token has expired or is not known", kErrorExpired);
        return true;
    }
    if (admit && !admit(token->userId)) {
        return false;
    }
    Request request{
        params, std::move(token->userId), token->notificationsWaiting, token->feedVersion, out, {},
        {}};
    try {
        const Handler* handler = FindServed(kServed, function);
        if (!handler) {
            throw Refusal{"unknown category"};
        }
        (*handler)(*this, request);
    } catch (const Refusal& refusal) {
        out.Error(refusal.text, refusal.code);
    }
    return true;
}

void SandboxAdapter::User(Request& request) {
    const std::string* id = request.Param("ID");
    const std::string* screenName = request.Param("screen_name");
    std::optional<SandboxUser> user;
    if (id) {
        user = m_store.FindUserById(m_name, *id);
    } else if (screenName) {
        user = m_store.FindUserByScreenName(m_name, *screenName);
    } else {
        throw Refusal{"\"ID\" or \"screen_name\" is required"};
    }
    if (!user) {
        throw Refusal{"no such user"};
    }
    WriteUser(request.out, *user);
}

void SandboxAdapter::Timeline(Request& request, bool home) {
    const int limit = request.Limit();
    const std::string owner = home ? request.userId : request.TargetId();
    if (!m_pages) {
        WriteTimeline(request, home, owner, limit);
        return;
    }
    // The version is read before the page: a page kept under it is never older than it.
    const int64_t version = home ? request.feedVersion : m_store.FeedVersion(m_name, owner);
    std::string key = m_name;
    key.append(home ? "\0home\0" : "\0user\0", 6).append(owner);
    key.append(1, '\0').append(std::to_string(limit));
    if (PageCache::Page page = m_pages->Find(key, version)) {
        request.out.Raw(std::move(page));
        return;
    }
    const size_t mark = request.out.Mark();
    WriteTimeline(request, home, owner, limit);
    m_pages->Put(key, version, request.out.Since(mark));
}

void SandboxAdapter::WriteTimeline(Request& request, bool home, const std::string& owner,
                                   int limit) {
    std::vector<SandboxStatus> statuses;
    if (home) {
        statuses = m_store.HomeTimeline(m_name, owner, limit);
    } else {
        if (!m_store.FindUserById(m_name, owner)) {
            throw Refusal{"no such user"};
        }
        statuses = m_store.UserTimeline(m_name, owner, limit);
    }
    Prepare(request, Pointers(statuses));
    request.out.BeginList("result");
    for (const SandboxStatus& status : statuses) {
        request.out.BeginDict("status");
        WriteStatus(request, status);
        request.out.EndDict();
    }
    request.out.EndList();
}

void SandboxAdapter::Users(Request& request, bool friends) {
    const int limit = request.Limit();
    const std::string id = request.TargetId();
    if (!m_store.FindUserById(m_name, id)) {
        throw Refusal{"no such user"};
    }
    const auto users =
        friends ? m_store.Friends(m_name, id, limit) : m_store.Followers(m_name, id, limit);
    request.out.BeginList("result");
    for (const SandboxUser& user : users) {
        request.out.BeginDict("user");
        WriteUser(request.out, user);
        request.out.EndDict();
    }
    request.out.EndList();
}

const std::string& SandboxAdapter::CheckedText(const Request& request,
                                               const std::string& name) const {
    const std::string* text = request.Param(name);
    const std::string quoted = "\"" + name + "\"";
    if (!text || text->empty()) {
        throw Refusal{quoted + " is required and must not be empty"};
    }
    if (!StorableText(*text)) {
        throw Refusal{quoted + " is not valid UTF-8 text"};
    }
    if (Utf16Length(*text) > TextLimit()) {
        throw Refusal{quoted + " is longer than " + std::to_string(TextLimit()) + " characters"};
    }
    return *text;
}

void SandboxAdapter::UpdateStatus(Request& request) {
    const std::string* text = &CheckedText(request, "status");
    const auto author = m_store.FindUserById(m_name, request.userId);
    if (!author) {
        throw Refusal{"no such user"};
    }
    NewStatus status;
    AttachPictures(request, status);
    status.authorId = author->id;
    status.text = *text;
    status.createdAt = m_clock();
    status.application = kApplication;
    if (const std::string* key = request.Param("relay_post_key")) {
        status.postKey = *key;
    }
    for (const std::string& name : MentionedNames(*text, m_name == "sina")) {
        const auto mentioned = m_store.FindUserByScreenName(m_name, name);
        if (mentioned && mentioned->id != author->id) {
            status.notifications.push_back(
                {mentioned->id, "mention_status", author->screenName + " 在微博中提到了你", false});
        }
    }
    const auto posted = m_store.PostStatus(m_name, status);
    if (!posted) {
        throw Refusal{"the same status was just posted", kErrorRepeated};
    }
    Prepare(request, {&*posted});
    WriteStatus(request, *posted);
}

void SandboxAdapter::AttachPictures(const Request& request, NewStatus& status) const {
    std::vector<std::string> alts;
    for (const auto& [key, value] : request.params) {
        if (key == "pic_alt") {
            if (Utf16Length(value) > kMaxAltLength) {
                throw Refusal{"a picture description is longer than " +
                              std::to_string(kMaxAltLength) + " characters"};
            }
            alts.push_back(value);
        }
    }
    for (const auto& [key, value] : request.params) {
        if (key != "pic") {
            continue;
        }
        const size_t n = status.pictures.size();
        auto clean = CleanUpload(value);
        if (n == kMaxPictures || std::holds_alternative<std::string>(clean)) {
            throw Refusal{"picture " + std::to_string(n + 1) + " is refused"};
        }
        CleanPicture& picture = std::get<CleanPicture>(clean);
        // Named by content: a name never changes its bytes, and the same picture twice is one.
        const std::string hash = Sha256Hex(picture.bytes);
        std::string name = "upload-" + hash.substr(0, 32);
        name += PictureExtension(picture.contentType);
        status.pictures.push_back({name, n < alts.size() ? alts[n] : std::string()});
        status.files.push_back({name, {picture.contentType, hash, std::move(picture.bytes)}});
    }
    if (alts.size() > status.pictures.size()) {
        throw Refusal{"there are more \"pic_alt\" parts than \"pic\" parts"};
    }
}

void SandboxAdapter::Comment(Request& request) {
    if (m_name == "twitter") {
        // The client shows the status it already has when there is no thread.
        throw Refusal{"None"};
    }
    const std::string* idText = request.Param("ID");
    const auto id = idText ? ParseId(*idText) : std::nullopt;
    if (!id) {
        throw Refusal{"\"ID\" must be a status id"};
    }
    const auto status = m_store.FindStatus(m_name, *id);
    if (!status) {
        throw Refusal{"no such status"};
    }
    const auto comments = m_store.Comments(m_name, *id, request.Limit());
    auto prepared = Pointers(comments);
    prepared.insert(prepared.begin(), &*status);
    Prepare(request, prepared);
    WriteStatus(request, *status);
    request.out.BeginList("comments");
    for (const SandboxStatus& comment : comments) {
        request.out.BeginDict("comment");
        WriteStatus(request, comment);
        request.out.EndDict();
    }
    request.out.EndList();
}

void SandboxAdapter::Commenting(Request& request) {
    const std::string* idText = request.Param("ID");
    const auto id = idText ? ParseId(*idText) : std::nullopt;
    if (!id) {
        throw Refusal{"\"ID\" must be a status id"};
    }
    int64_t replyTo = 0; // none
    if (const std::string* replyText = request.Param("reply_to")) {
        const auto parsed = ParseId(*replyText);
        if (!parsed) {
            throw Refusal{"\"reply_to\" must be a comment id"};
        }
        replyTo = *parsed;
    }
    const std::string& text = CheckedText(request, "comment");
    const auto status = m_store.FindStatus(m_name, *id);
    if (!status) {
        throw Refusal{"no such status"};
    }
    const auto author = m_store.FindUserById(m_name, request.userId);
    if (!author) {
        throw Refusal{"no such user"};
    }
    std::optional<StoredComment> answered;
    if (replyTo != 0) {
        answered = m_store.FindComment(m_name, replyTo);
        if (!answered || answered->statusId != *id) {
            throw Refusal{"no such comment on this status"};
        }
    }
    NewStatusComment comment;
    comment.statusId = *id;
    comment.replyTo = replyTo;
    comment.authorId = author->id;
    comment.text = text;
    comment.createdAt = m_clock();
    comment.application = kApplication;
    // Each person is told once, and nobody of their own words.
    if (status->author.id != author->id) {
        comment.notifications.push_back(
            {status->author.id, "comment", author->screenName + " 评论了你的微博：" + text, false});
    }
    if (answered) {
        const std::string& answeredId = answered->comment.author.id;
        if (answeredId != author->id && answeredId != status->author.id) {
            comment.notifications.push_back(
                {answeredId, "comment", author->screenName + " 回复了你的评论：" + text, false});
        }
    }
    const auto added = m_store.AddComment(m_name, comment);
    if (!added) {
        throw Refusal{"no such status"};
    }
    Prepare(request, {&added->comment});
    WriteStatus(request, added->comment);
    request.out.Str("status_id", std::to_string(added->statusId));
    if (added->replyTo) {
        request.out.Str("reply_to", std::to_string(added->replyTo));
    }
}

void SandboxAdapter::Mark(Request& request, SandboxMark mark) {
    const std::string* idText = request.Param("ID");
    const auto id = idText ? ParseId(*idText) : std::nullopt;
    if (!id) {
        throw Refusal{"\"ID\" must be a status id"};
    }
    const std::string* undo = request.Param("undo");
    if (undo && *undo != "0" && *undo != "1") {
        throw Refusal{"\"undo\" must be 0 or 1"};
    }
    const auto state = m_store.SetMark(m_name, *id, request.userId, mark, !undo || *undo == "0");
    if (!state) {
        throw Refusal{"no such status"};
    }
    const bool good = mark == SandboxMark::good;
    request.out.Str("id", std::to_string(*id));
    request.out.Int(good ? "good_count" : "favor_count", state->count);
    request.out.Bool(good ? "liked" : "favourited", state->set);
}

void SandboxAdapter::Notify(Request& request) {
    // None were waiting when the token was read: one added since waits for the next poll, as it
    // would had it come just after this one.
    const auto notifications = request.notificationsWaiting
                                   ? m_store.TakeNotifications(m_name, request.userId)
                                   : std::vector<SandboxNotification>{};
    try {
        std::vector<const SandboxStatus*> objects;
        for (const SandboxNotification& n : notifications) {
            objects.push_back(&n.object);
        }
        Prepare(request, objects);
    } catch (const TransientStoreError&) {
        // These notifications count as delivered already: better plain mentions than none.
    }
    ReplyWriter& out = request.out;
    out.BeginDict("counts");
    out.Int("count", static_cast<int64_t>(notifications.size()));
    out.EndDict();
    out.BeginList("notifies");
    for (const SandboxNotification& n : notifications) {
        out.BeginDict("notify");
        out.Str("text", n.text);
        out.Str("type", n.type);
        out.Str("object_id", std::to_string(n.object.id));
        out.BeginDict("object");
        WriteStatus(request, n.object);
        out.EndDict();
        out.EndDict();
    }
    out.EndList();
}

std::string SandboxAdapter::PictureUrl(const std::string& name) const {
    std::string url;
    if (name.empty()) {
        return url;
    }
    constexpr std::string_view folder = "/pictures/";
    url.reserve(m_options.publicUrl.size() + folder.size() + name.size());
    url.append(m_options.publicUrl).append(folder).append(name);
    return url;
}

void SandboxAdapter::WriteImage(ReplyWriter& out, std::string_view key, const std::string& large,
                                const std::string& small) const {
    out.BeginDict(key);
    out.Str("large_url", PictureUrl(large));
    out.Str("small_url", PictureUrl(small));
    out.EndDict();
}

void SandboxAdapter::WriteUser(ReplyWriter& out, const SandboxUser& user) const {
    out.Str("id", user.id);
    out.Str("screen_name", user.screenName);
    out.Str("user_name", user.screenName);
    out.Str("gender", user.gender);
    out.Str("location", user.location);
    out.Str("description", user.description);
    out.Str("website", user.website);
    out.Bool("verified", user.verified);
    WriteImage(out, "profile_image", user.avatarLarge, user.avatarSmall);
    out.Int("follow_count", user.followCount);
    out.Int("follower_count", user.followerCount);
}

void SandboxAdapter::Prepare(Request& request, const std::vector<const SandboxStatus*>& statuses) {
    std::vector<int64_t> repostIds;
    for (const SandboxStatus* status : statuses) {
        const int64_t id = status->retweetOf;
        if (id != 0 && !request.reposts.contains(id) &&
            std::find(repostIds.begin(), repostIds.end(), id) == repostIds.end()) {
            repostIds.push_back(id);
        }
    }
    // A reposted status that is gone leaves the repost as a plain status.
    if (!repostIds.empty()) {
        for (SandboxStatus& repost : m_store.FindStatuses(m_name, repostIds)) {
            const int64_t id = repost.id;
            request.reposts.emplace(id, std::move(repost));
        }
    }

    const bool sina = m_name == "sina";
    std::vector<std::string> names;
    const auto collect = [&](const SandboxStatus& status) {
        for (std::string& name : MentionedNames(status.text, sina)) {
            if (!request.mentions.contains(name) &&
                std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(std::move(name));
            }
        }
    };
    for (const SandboxStatus* status : statuses) {
        collect(*status);
        const auto repost = request.reposts.find(status->retweetOf);
        if (status->retweetOf != 0 && repost != request.reposts.end()) {
            collect(repost->second);
        }
    }
    if (names.empty()) {
        return;
    }
    const auto users = m_store.FindUsersByScreenNames(m_name, names);
    for (std::string& name : names) {
        const auto user = std::find_if(users.begin(), users.end(),
                                       [&](const SandboxUser& u) { return u.screenName == name; });
        // The client looks a mention up by screen name on sina and by id elsewhere.
        request.mentions.emplace(std::move(name), user == users.end() ? std::nullopt
                                                  : sina ? std::optional(user->screenName)
                                                         : std::optional(user->id));
    }
}

void SandboxAdapter::WriteStatus(Request& request, const SandboxStatus& status, bool withRepost) {
    const MentionResolver resolve = [&request](std::string_view name) {
        const auto it = request.mentions.find(name);
        return it == request.mentions.end() ? std::nullopt : it->second;
    };
    const auto blocks = CutBlocks(status.text, m_name == "sina", resolve);

    ReplyWriter& out = request.out;
    out.Str("id", std::to_string(status.id));
    out.BeginDict("text");
    out.Str("text", status.text);
    out.BeginList("blocks");
    for (const TextBlock& block : blocks) {
        out.BeginDict("block");
        out.Str("texttype", block.type);
        if (!block.text.empty() && (block.text.front() == ' ' || block.text.back() == ' ')) {
            out.Str("text", KeepEdgeSpaces(block.text));
        } else {
            out.Str("text", block.text);
        }
        out.Str("extra", block.extra);
        out.EndDict();
    }
    out.EndList();
    out.EndDict();
    if (status.pictures.empty()) {
        WriteImage(out, "image", status.pictureLarge, status.pictureSmall);
    } else {
        // A client that draws one picture draws the first one posted.
        const std::string& first = status.pictures.front().name;
        WriteImage(out, "image", first, first);
        out.BeginList("pictures");
        for (const StatusPicture& picture : status.pictures) {
            out.BeginDict("picture");
            out.Str("large_url", PictureUrl(picture.name));
            out.Str("small_url", PictureUrl(picture.name));
            out.Str("alt", picture.alt);
            out.EndDict();
        }
        out.EndList();
    }
    out.BeginDict("user");
    WriteUser(out, status.author);
    out.EndDict();
    out.Int("comment_count", status.commentCount);
    out.Int("retweet_count", status.retweetCount);
    out.Int("good_count", status.goodCount);
    out.Int("favor_count", status.favorCount);
    out.Str("time", FormatSandboxTime(status.createdAt));
    out.Str("application", status.application);
    const auto repost = request.reposts.find(status.retweetOf);
    if (!withRepost || status.retweetOf == 0 || repost == request.reposts.end()) {
        return;
    }
    // One level only, as the networks show it: a repost of a repost shows the status it reposts.
    out.BeginDict("retweet");
    WriteStatus(request, repost->second, false);
    out.EndDict();
}

} // namespace quillet::relay

// Scheduled posts: kept in the relay's store and sent by its scheduler (Scheduler.cpp).
#include "relay/RelayReplies.h"
#include "relay/RelayService.h"
#include "relay/xml/ReplyWriter.h"

#include <ctime>
#include <regex>

namespace quillet::relay {

namespace {

constexpr int64_t kFarthest = 366 * 24 * 3600; // a post lies at most a year ahead
constexpr size_t kMaxTextBytes = 10000;        // networks check their own, shorter limits

// "2026-12-13T19:05:00Z", the seconds optional; nothing for any other text or an impossible
// date (February 30th).
std::optional<int64_t> ParseUtc(const std::string& text) {
    static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?Z$)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
    const std::tm given = tm;
    const time_t t = timegm(&tm);
    if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
        tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec) {
        return std::nullopt;
    }
    return static_cast<int64_t>(t);
}

std::string FormatUtc(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void WritePost(ReplyWriter& w, const ScheduledPost& post) {
    w.BeginDict("post");
    w.Str("id", std::to_string(post.id));
    w.Str("text", post.text);
    w.Str("scheduled_at", FormatUtc(post.scheduledAt));
    w.Str("state", post.state);
    w.Int("pictures", post.pictureCount);
    if (!post.reason.empty()) {
        w.Str("reason", post.reason);
    }
    w.EndDict();
}

HttpResponse Changed(ScheduledChange change) {
    switch (change) {
    case ScheduledChange::done:
        return Ok();
    case ScheduledChange::missing:
        return Error("no such scheduled post");
    case ScheduledChange::notPending:
        break;
    }
    return Error("the post is being sent or was sent already");
}

// The cleaned "pic" parameters with the "pic_alt" descriptions given, the n-th to the n-th
// picture, as the adapter would have had them had the post gone out now.
std::vector<ScheduledPicture> Pictures(const Params& params) {
    std::vector<ScheduledPicture> pictures;
    std::vector<std::string> alts;
    for (const auto& [key, value] : params) {
        if (key == "pic") {
            pictures.push_back({value, std::nullopt});
        } else if (key == "pic_alt") {
            alts.push_back(value);
        }
    }
    for (size_t i = 0; i < alts.size() && i < pictures.size(); ++i) {
        pictures[i].alt = alts[i];
    }
    return pictures;
}

} // namespace

HttpResponse RelayService::Scheduling(NetworkFunction function, const Params& params,
                                      NetworkAdapter& adapter, const Credentials& credentials,
                                      const NetworkAdapter::Admit& admit) {
    // The adapter proves the credentials and names their account through the admission it
    // asks for; refusing it there runs nothing on the network.
    std::optional<std::string> account;
    ReplyWriter probe;
    const bool answered = adapter.Call(NetworkFunction::user, {}, credentials, probe,
                                       [&account](const std::string& name) {
                                           account = name;
                                           return false;
                                       });
    if (!account) {
        return answered ? Xml(probe.Finish()) : Error("internal error", -1, 500);
    }
    if (admit && !admit(*account)) {
        return Error("too many requests; try again later", 3);
    }
    const auto owned = m_store.FindAccount(adapter.Name(), *account);
    if (!owned) {
        return Error("scheduled posts need the account linked to a relay user");
    }
    const AccountRecord& record = owned->account;
    if (function == NetworkFunction::updateStatus) {
        return Schedule(record, params, nullptr);
    }
    if (function == NetworkFunction::scheduled) {
        ReplyWriter w;
        w.BeginList("posts");
        for (const ScheduledPost& post :
             m_store.Scheduled(record.accountType, record.accountName)) {
            WritePost(w, post);
        }
        w.EndList();
        return Xml(w.Finish());
    }
    const Required id = Single(params, "ID");
    if (!id.value) {
        return Error(id.problem);
    }
    if (function == NetworkFunction::editScheduled) {
        return Schedule(record, params, id.value);
    }
    const auto number = ParseInteger(*id.value);
    if (!number) {
        return Error("no such scheduled post");
    }
    return Changed(m_store.CancelScheduled(record.accountType, record.accountName, *number));
}

HttpResponse RelayService::Schedule(const AccountRecord& account, const Params& params,
                                    const std::string* id) {
    const Required status = Single(params, "status");
    const Required at = Single(params, "scheduled_at");
    for (const Required* r : {&status, &at}) {
        if (!r->value) {
            return Error(r->problem);
        }
    }
    if (status.value->empty()) {
        return Error("\"status\" is required and must not be empty");
    }
    if (status.value->size() > kMaxTextBytes) {
        return Error("\"status\" is too long");
    }
    const auto when = ParseUtc(*at.value);
    if (!when) {
        return Error("\"scheduled_at\" must be a UTC time such as 2026-12-13T19:05:00Z");
    }
    // A few seconds' grace for the time between picking the minute and the request arriving.
    const int64_t now = m_options.clock();
    const int64_t lead = m_options.scheduleMinLead;
    if (*when <= now || *when < now + lead - lead / 6) {
        return Error("\"scheduled_at\" must be at least " + std::to_string(lead) +
                     " seconds ahead");
    }
    if (*when > now + kFarthest) {
        return Error("\"scheduled_at\" must be within a year");
    }
    ScheduledPost post{
        0, account.accountType, account.accountName, *status.value, *when, "pending", {}, {}};
    if (!id) {
        post.pictures = Pictures(params);
        post.pictureCount = static_cast<int64_t>(post.pictures.size());
        post.id = m_store.AddScheduled(post);
    } else {
        const auto number = ParseInteger(*id);
        if (!number) {
            return Error("no such scheduled post");
        }
        const ScheduledChange change = m_store.EditScheduled(
            account.accountType, account.accountName, *number, post.text, post.scheduledAt);
        if (change != ScheduledChange::done) {
            return Changed(change);
        }
        post.id = *number;
    }
    ReplyWriter w;
    WritePost(w, post);
    return Xml(w.Finish());
}

} // namespace quillet::relay

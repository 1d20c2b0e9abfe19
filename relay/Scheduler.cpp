#include "relay/Scheduler.h"

#include "relay/xml/ReplyWriter.h"

#include <regex>
#include <string>

namespace quillet::relay {

namespace {

// Error codes of the relay's replies that mean "try again later": the store busy, a budget.
constexpr int kBusy = 1;
constexpr int kTooMany = 3;

std::string Element(const std::string& xml, const char* name) {
    const std::regex re(std::string("<") + name + " type=\"[a-z]+\">([^<]*)</" + name + ">");
    std::smatch m;
    return std::regex_search(xml, m, re) ? m[1].str() : std::string();
}

// The post's pictures as a live update_status hands them over: each "pic" in order, and the
// "pic_alt" descriptions it was given, the n-th for the n-th picture.
void AddPictures(const ScheduledPost& post, Params& params) {
    for (const ScheduledPicture& picture : post.pictures) {
        params.emplace_back("pic", picture.bytes);
    }
    for (const ScheduledPicture& picture : post.pictures) {
        if (picture.alt) {
            params.emplace_back("pic_alt", *picture.alt);
        }
    }
}

} // namespace

Scheduler::Scheduler(Store& store, AdapterLookup adapters, RequestLog& log,
                     SchedulerOptions options)
    : m_store(store), m_adapters(std::move(adapters)), m_log(log), m_options(std::move(options)) {}

Scheduler::~Scheduler() {
    Stop();
}

void Scheduler::Start() {
    if (m_options.poll.count() > 0 && !m_thread.joinable()) {
        m_thread = std::thread([this] { Loop(); });
    }
}

void Scheduler::Stop() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool Scheduler::Stopping() {
    const std::lock_guard lock(m_mutex);
    return m_stop;
}

void Scheduler::Loop() {
    for (;;) {
        // The store away or busy for a while: the posts stay where they are (a claimed one until
        // its lease ends) and are taken on a later round.
        try {
            SendDue();
        } catch (const StoreError& e) {
            if (!e.Transient()) {
                m_log.Line(std::string("scheduler: ") + e.what());
            }
        } catch (const std::exception& e) {
            m_log.Line(std::string("scheduler: ") + e.what());
        }
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, m_options.poll, [this] { return m_stop; })) {
            return;
        }
    }
}

int Scheduler::SendDue() {
    int taken = 0;
    while (!Stopping()) {
        const int64_t now = m_options.clock();
        const auto post = m_store.ClaimScheduled(now, now + m_options.lease);
        if (!post) {
            break;
        }
        ++taken;
        Send(*post);
    }
    return taken;
}

void Scheduler::Send(const ScheduledPost& post) {
    const auto wait = [&](std::string_view reason) {
        m_store.FinishScheduled(post.id, "waiting", std::string(reason), {},
                                m_options.clock() + m_options.retry);
    };
    NetworkAdapter* adapter = m_adapters(post.accountType);
    if (!adapter) {
        m_store.FinishScheduled(post.id, "failed", "unknown network", {}, 0);
        return;
    }
    const auto owned = m_store.FindAccount(post.accountType, post.accountName);
    if (!owned) {
        wait(kUnlinked);
        return;
    }
    const Credentials credentials{owned->account.accessToken, owned->account.accessSecret};
    std::string reply;
    try {
        if (!adapter->TokenValid(post.accountName, credentials)) {
            wait(kExpired);
            return;
        }
        // The key is the post's own: a second send after a relay died between the network's
        // answer and the mark below finds the first status instead of posting again.
        Params params{{"status", post.text},
                      {"relay_post_key", "scheduled-" + std::to_string(post.id)}};
        AddPictures(post, params);
        ReplyWriter out;
        adapter->Call(NetworkFunction::updateStatus, params, credentials, out);
        reply = out.Finish();
    } catch (const std::exception& e) {
        wait(e.what());
        return;
    }
    const std::string error = Element(reply, "_error");
    if (error.empty()) {
        m_store.FinishScheduled(post.id, "sent", {}, Element(reply, "id"), 0);
        return;
    }
    const std::string code = Element(reply, "_error_code");
    if (code == std::to_string(kBusy) || code == std::to_string(kTooMany)) {
        wait(error);
        return;
    }
    m_store.FinishScheduled(post.id, "failed", error, {}, 0);
}

} // namespace quillet::relay

#pragma once

#include "relay/Clock.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/networks/Sandbox.h"
#include "relay/networks/SandboxStore.h"

#include <array>
#include <functional>
#include <string>

namespace quillet::relay {

class PageCache;

// One network name of the sandbox: sign-in against the sandbox's users and the function table
// over its store. The three names differ only in their rules (text limit, emotions, secrets,
// comment threads, how a mention is identified).
class SandboxAdapter : public NetworkAdapter {
public:
    // Timeline pages are kept in pages when given.
    SandboxAdapter(std::string name, SandboxStore& store, const SandboxOptions& options,
                   Clock clock, PageCache* pages = nullptr);

    const std::string& Name() const override { return m_name; }
    std::optional<SignInResult> SignIn(const std::string& screenName,
                                       const std::string& password) override;
    bool AnswersQuickly(NetworkFunction function, const std::string& accessToken) const override;
    bool TokenValid(const std::string& accountName, const Credentials& credentials) override;
    bool Call(NetworkFunction function, const Params& params, const Credentials& credentials,
              ReplyWriter& out, const Admit& admit = {}, const std::string& clientIp = {}) override;

    // The longest status text in UTF-16 code units.
    size_t TextLimit() const;
    bool TakesPictures() const override { return true; }

private:
    struct Request;

    using Handler = void (*)(SandboxAdapter&, Request&);
    static const std::array<ServedFunction<Handler>, 11> kServed;

    std::optional<SandboxToken> Authenticate(const Credentials& credentials, TokenExtra extra);
    void User(Request& request);
    void Timeline(Request& request, bool home);
    void WriteTimeline(Request& request, bool home, const std::string& owner, int limit);
    void Users(Request& request, bool friends);
    void UpdateStatus(Request& request);
    // The request's "pic" parameters and their "pic_alt" descriptions, into the new status.
    void AttachPictures(const Request& request, NewStatus& status) const;
    void Comment(Request& request);
    void Notify(Request& request);
    void Commenting(Request& request);
    void Mark(Request& request, SandboxMark mark);
    // The text of a status or comment parameter, checked against the network's rules.
    const std::string& CheckedText(const Request& request, const std::string& name) const;

    void WriteUser(ReplyWriter& out, const SandboxUser& user) const;
    // Everything WriteStatus looks up in the store for these statuses, one read per kind for
    // all of them: the reposted statuses, then the users their texts mention.
    void Prepare(Request& request, const std::vector<const SandboxStatus*>& statuses);
    // A status's entries; with withRepost, the status it reposts as its "retweet" dictionary.
    void WriteStatus(Request& request, const SandboxStatus& status, bool withRepost = true);
    void WriteImage(ReplyWriter& out, std::string_view key, const std::string& large,
                    const std::string& small) const;
    std::string PictureUrl(const std::string& name) const;

    std::string m_name;
    SandboxStore& m_store;
    const SandboxOptions& m_options;
    Clock m_clock;
    PageCache* m_pages;
};

// "YYYY-MM-DD HH:MM:SS+0000" of a UTC time.
std::string FormatSandboxTime(int64_t seconds);

} // namespace quillet::relay

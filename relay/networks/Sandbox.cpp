/*
 * Serves the sandbox networks: one SandboxAdapter for each of "sina", "twitter" and "facebook",
 * all on one SandboxStore and an optional page cache. The store comes from the options, or else it
 * is a SQLite store at the configured path. Pictures are looked up by a checked name, first in a
 * small in-memory cache and then in the store. Demo seeding and user creation write through the
 * same store.
 */
#include "relay/networks/Sandbox.h"

#include "relay/PageCache.h"
#include "relay/networks/SandboxAdapter.h"
#include "relay/networks/SandboxCrypto.h"
#include "relay/networks/SandboxDemo.h"
#include "relay/networks/SandboxText.h"
#include "relay/networks/SqliteSandboxStore.h"

#include <map>
#include <mutex>
#include <vector>

namespace quillet::relay {

namespace {

// Names over 100 characters are refused before any lookup.
constexpr size_t kMaxPictureName = 100;
// When the cache holds 512 pictures the whole map is cleared, not one entry.
constexpr size_t kPictureCacheSize = 512;
// Posted pictures may be 5 MB each: only small ones are kept, so the cache stays a few MB.
constexpr size_t kMaxCachedPictureBytes = 256 * 1024;

// Only ASCII letters, digits, '-', '_' and '.' pass, with no leading dot, so names such as ".x" or
// "a/b" are refused before the store sees them.
bool ValidPictureName(std::string_view name) {
    if (name.empty() || name.size() > kMaxPictureName || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

struct Sandbox::Impl {
    // store and pages are read from the options member after it is moved in, which depends on
    // options being declared first. A zero pageCacheBytes leaves pages null.
    explicit Impl(SandboxOptions o)
        : options(std::move(o)),
          store(options.store ? options.store
                              : std::make_shared<SqliteSandboxStore>(options.databasePath,
                                                                     options.busyTimeoutMs)),
          pages(options.pageCacheBytes ? std::make_unique<PageCache>(options.pageCacheBytes)
                                       : nullptr) {
        // Each adapter gets the store as a reference and pages as a raw pointer, both owned by
        // Impl.
        for (const char* name : {"sina", "twitter", "facebook"}) {
            adapters.push_back(std::make_unique<SandboxAdapter>(name, *store, options,
                                                                options.clock, pages.get()));
        }
    }

    SandboxOptions options;
    std::shared_ptr<SandboxStore> store;
    std::unique_ptr<PageCache> pages;
    std::vector<std::unique_ptr<SandboxAdapter>> adapters;
    std::mutex pictureMutex;
    std::map<std::string, std::shared_ptr<const Picture>, std::less<>> pictures;
    std::mutex seedMutex;
};

Sandbox::Sandbox(SandboxOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

Sandbox::~Sandbox() = default;

// A linear search over the three adapters; any other name gives nullptr, which CreateUser uses to
// refuse the network.
NetworkAdapter* Sandbox::Adapter(std::string_view network) {
    for (const auto& adapter : m_impl->adapters) {
        if (adapter->Name() == network) {
            return adapter.get();
        }
    }
    return nullptr;
}

const PageCache* Sandbox::Pages() const {
    return m_impl->pages.get();
}

// The lock is released while the store loads, so two threads may load the same name. emplace keeps
// the first entry, and the second caller still gets its own copy.
std::shared_ptr<const Picture> Sandbox::FindPicture(std::string_view name) {
    if (!ValidPictureName(name)) {
        return nullptr;
    }
    {
        std::lock_guard lock(m_impl->pictureMutex);
        const auto it = m_impl->pictures.find(name);
        if (it != m_impl->pictures.end()) {
            return it->second;
        }
    }
    const auto stored = m_impl->store->LoadPicture(std::string(name));
    if (!stored) {
        return nullptr;
    }
    auto picture =
        std::make_shared<const Picture>(Picture{stored->contentType, stored->bytes, stored->etag});
    // Pictures over 256 KB are returned without being cached, so each request for one reloads it
    // from the store.
    if (picture->bytes.size() > kMaxCachedPictureBytes) {
        return picture;
    }
    std::lock_guard lock(m_impl->pictureMutex);
    // Pictures never change under a name, so dropping the cache only costs a reload.
    if (m_impl->pictures.size() >= kPictureCacheSize) {
        m_impl->pictures.clear();
    }
    m_impl->pictures.emplace(std::string(name), picture);
    return picture;
}

// seedMutex keeps two calls in this process from seeding at once, and IsSeeded skips networks
// already done. The hash is computed only if some network still needs seeding.
void Sandbox::SeedDemo() {
    std::lock_guard lock(m_impl->seedMutex);
    // Demo passwords are public ("demo"), so one salted hash serves every demo user and seeding
    // stays fast.
    std::string hash;
    const int64_t now = m_impl->options.clock();
    for (const auto& adapter : m_impl->adapters) {
        const std::string& network = adapter->Name();
        if (m_impl->store->IsSeeded(network)) {
            continue;
        }
        if (hash.empty()) {
            hash = HashPassword("demo");
        }
        m_impl->store->SeedNetwork(network, BuildDemoNetwork(network, now, hash));
    }
}

// Returns the new id, or nothing when the network is unknown, the screen name is invalid or taken,
// or the password is empty.
std::optional<std::string> Sandbox::CreateUser(std::string_view network,
                                               const std::string& screenName,
                                               const std::string& password) {
    if (!Adapter(network) || !ValidScreenName(screenName) || password.empty()) {
        return std::nullopt;
    }
    const std::string net(network);
    if (m_impl->store->FindLogin(net, screenName)) {
        return std::nullopt;
    }
    NewSandboxUser user;
    user.profile.screenName = screenName;
    user.profile.gender.assign(1, 'n');
    user.passwordHash = HashPassword(password);
    // Ids are long random numbers, like the networks' own; a clash only costs another draw.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // 13 hex characters give an id below 2^52, at most 16 decimal digits. The avatars are made
        // from the drawn id, so they are made again on each attempt.
        user.profile.id = std::to_string(std::stoull(RandomToken().substr(0, 13), nullptr, 16));
        for (const NamedPicture& picture : MakeAvatars(net, user.profile)) {
            m_impl->store->SavePicture(picture);
        }
        if (m_impl->store->AddUser(net, user)) {
            return user.profile.id;
        }
        // When AddUser fails and the name now has a login, another request took it meanwhile.
        // Otherwise the id clashed and another is drawn, and after three attempts nothing is
        // returned.
        if (m_impl->store->FindLogin(net, screenName)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace quillet::relay

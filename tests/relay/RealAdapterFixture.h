#pragma once

// What the tests of the real network adapters share: a fake network whose answers a test can
// force per path, and a fixture holding the adapter with its grant store, upstream pool and
// clock.
#include "FakeNetwork.h"
#include "relay/Clock.h"
#include "relay/networks/NetworkAdapter.h"
#include "relay/store/TokenCipher.h"
#include "relay/upstream/GrantStore.h"
#include "relay/upstream/NetworksConfig.h"
#include "relay/upstream/UpstreamHttp.h"
#include "relay/xml/ReplyWriter.h"
#include "tests/support/WorkFolder.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace quillet::test {

// A fake network answering from the fixtures in tests/fixtures/<folder>/, except for the paths
// a test forced another answer on.
class ScriptedNetwork {
public:
    ScriptedNetwork(std::string folder, FakeNetwork::Handler answer)
        : m_folder(std::move(folder)), m_answer(std::move(answer)),
          m_net([this](const FakeRequest& r) { return Serve(r); }) {}

    std::string Url() const { return m_net.Url(); }
    int Count(const std::string& path) const { return m_net.Count(path); }
    int Total() const { return static_cast<int>(m_net.Requests().size()); }
    std::vector<FakeRequest> Requests() const { return m_net.Requests(); }
    // Answers the next requests to a path with this reply instead.
    void Force(const std::string& path, FakeReply reply) {
        const std::lock_guard lock(m_mutex);
        m_forced[path] = std::move(reply);
    }
    void Release(const std::string& path) {
        const std::lock_guard lock(m_mutex);
        m_forced.erase(path);
    }
    // A fixture file as a 200 answer.
    FakeReply Json(const std::string& fixture) const {
        return {200, ReadFixture(m_folder + "/" + fixture)};
    }

    std::string callback;

private:
    FakeReply Serve(const FakeRequest& r) {
        {
            const std::lock_guard lock(m_mutex);
            const auto forced = m_forced.find(r.path);
            if (forced != m_forced.end()) {
                return forced->second;
            }
        }
        return m_answer(r);
    }

    std::string m_folder;
    FakeNetwork::Handler m_answer;
    std::mutex m_mutex;
    std::map<std::string, FakeReply> m_forced;
    FakeNetwork m_net; // last: its thread calls the members above
};

// One real adapter over a grant store in a fresh folder, an upstream pool that reaches
// 127.0.0.1 only, and a clock the test sets.
template <class Adapter>
class RealAdapterTest : public ::testing::Test {
protected:
    explicit RealAdapterTest(const std::string& folder) : m_folder(folder) {
        relay::UpstreamOptions upstream;
        upstream.totalTimeoutMs = 1000;
        upstream.loopbackOnly = true;
        m_http = std::make_unique<relay::UpstreamHttp>(upstream);
        m_grants = std::make_unique<relay::SqliteGrantStore>(Db(), m_cipher, 5000);
    }

    // A real network's section with the app's key and secret, both bases at the fake.
    static relay::NetworkConfig Config(const ScriptedNetwork& fake, const std::string& clientId,
                                       const std::string& clientSecret,
                                       const std::string& apiPath) {
        relay::NetworkConfig config;
        config.real = true;
        config.clientId = clientId;
        config.clientSecret = clientSecret;
        config.callback = fake.callback;
        config.apiBase = fake.Url() + apiPath;
        config.authBase = fake.Url();
        return config;
    }

    relay::Clock TestClock() {
        return [this] { return m_now; };
    }

    std::string Db() const { return (m_folder.Path() / "relay.db").string(); }

    // The reply of one function, by the name clients send.
    pugi::xml_node Call(const relay::Credentials& c, const std::string& category,
                        const relay::Params& params = {}) {
        const auto function = relay::FindNetworkFunction(category);
        EXPECT_TRUE(function) << category;
        relay::ReplyWriter out;
        EXPECT_TRUE(m_adapter->Call(*function, params, c, out, {}, m_clientIp));
        m_replies.emplace_back(std::make_unique<pugi::xml_document>());
        const std::string text = out.Finish();
        // As the server does once the reply is written; a reply lost on the way runs nothing.
        const auto delivered = out.TakeDelivered();
        if (delivered && !m_loseReplies) {
            delivered();
        }
        EXPECT_TRUE(m_replies.back()->load_string(text.c_str())) << text;
        return m_replies.back()->document_element();
    }

    static std::string Text(pugi::xml_node node, const char* path) {
        return node.first_element_by_path(path).text().as_string();
    }

    WorkFolder m_folder;
    relay::TokenCipher m_cipher{std::string(32, 'k')};
    int64_t m_now = 1'800'000'000;
    std::string m_clientIp;     // the address calls come from
    bool m_loseReplies = false; // the replies never reach the client
    std::unique_ptr<relay::UpstreamHttp> m_http;
    std::unique_ptr<relay::GrantStore> m_grants;
    std::unique_ptr<Adapter> m_adapter;
    std::vector<std::unique_ptr<pugi::xml_document>> m_replies;
};

} // namespace quillet::test

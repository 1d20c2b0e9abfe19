#include "tests/support/BlueskyNetwork.h"
#include "tests/ui/MainFormFixture.h"
#include "views/NodeRead.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace quillet::test {
namespace {

// The window, a relay whose bluesky section points at the reference network, and a sign-in
// dialog that fills the relay's bluesky page with a fresh app password.
class BlueskyWindowTest : public WindowTest {
protected:
    void SetUp() override {
        m_network = std::make_unique<BlueskyNetwork>();
        m_work = std::make_unique<WorkFolder>("quillet-bluesky");
        std::ofstream("networks.conf")
            << "[bluesky]\nadapter = real\nservice = "
            << m_network->Ready()["pds"].get<std::string>() << "\ncache_ttl = 0\n";
        ::chmod("networks.conf", 0600);
        m_relay = std::make_unique<RelayProcess>(
            RelayOptions({"--networks", std::filesystem::absolute("networks.conf").string()}));
        std::ofstream("Main.INI") << "[URL]\nHost_URL=" << m_relay->BaseUrl()
                                  << "\n[Path]\nCache_Path=./Cache\n";
        LoadConfig();
        BuildUserURLs();
        m_previousAuthorization = SetAuthorizationService([this](TAccount_Type type,
                                                                 std::string& reply) {
            m_started.push_back(IntfURLOf(type) + "/oauth");
            const std::string password = m_network->Command(
                {{"op", "appPassword"}, {"user", "alice"}, {"name", "quillet-window"}})["password"];
            reply = SignInAt(*m_relay, std::string(AccountTypeNames[type]), "alice.test", password)
                        .reply;
            return 1;
        });
        WindowTest::SetUp();
    }

    void TearDown() override {
        WindowTest::TearDown();
        SetAuthorizationService(m_previousAuthorization);
        SaveConfig();
        m_relay.reset();
        m_work.reset();
        m_network.reset();
    }

    std::unique_ptr<BlueskyNetwork> m_network;
    std::unique_ptr<WorkFolder> m_work;
    std::unique_ptr<RelayProcess> m_relay;
    TAuthorizationService m_previousAuthorization;
    std::vector<std::string> m_started;
};

// The reference network answers more slowly than the demo relay: the event loop runs until Done
// or the time is up.
template <class F>
bool Within(std::chrono::milliseconds limit, F done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST_F(BlueskyWindowTest, SignsInThroughTheRelayAndFillsTheHomeTimelineNewestFirst) {
    TMainForm& form = Open();
    form.LoginBluesky->click();
    ProcessPending();
    EXPECT_EQ(m_started, std::vector<std::string>{IntfBlueskyURL + "/oauth"});
    ExpectSignedInNav(form);
    ASSERT_NE(CurrentAccount, nullptr);
    EXPECT_EQ(CurrentAccount->AccountType, atBluesky);
    ASSERT_EQ(Find<QListWidget>(form, "lvManageBluesky")->count(), 1);
    EXPECT_EQ(Find<QListWidget>(form, "lvManageBluesky")->item(0)->text().toStdString(),
              CurrentAccount->AccountInfo.ScreenName);

    form.nbitemtimeline->click();
    // The first show of the timeline fills it through a deferred call.
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
        return !Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty();
    })) << form.StatusBar->text().toStdString();
    EXPECT_EQ(form.StatusBar->text(), "更新成功！");
    std::vector<std::string> texts;
    for (const auto& row : Find<TSNSViewer>(form, "TimelineViewer")->Contexts) {
        const auto& status = static_cast<const TSNSContext&>(*row);
        EXPECT_EQ(status.AccountType, atBluesky);
        texts.push_back(EntryText(status.Node.get(), "text/text"));
    }
    // Alice follows bob and carol: their posts, the later one above the earlier one.
    const auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    ASSERT_LT(at("carol: a later post"), std::ssize(texts)) << ::testing::PrintToString(texts);
    ASSERT_LT(at("bob: the first post"), std::ssize(texts)) << ::testing::PrintToString(texts);
    EXPECT_LT(at("carol: a later post"), at("bob: the first post"));
    // The sign-in said so once; nothing else asked or warned.
    EXPECT_EQ(Texts(), std::vector<QString>{"登录成功！"});
}

} // namespace
} // namespace quillet::test

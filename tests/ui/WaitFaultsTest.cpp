// The main window while a request waits on a relay that dies, stalls or comes back: the
// connection message, a window that still works, and a composer that keeps its text.
#include "core/Global.h"
#include "net/Cache_.h"
#include "net/web_connect.h"
#include "platform/MessagePump.h"
#include "service/ClientSession.h"
#include "service/User_Intf.h"
#include "tests/support/FindControl.h"
#include "tests/support/FixedPort.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestStore.h"
#include "tests/support/WorkFolder.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmLogin.h"
#include "ui/InputFrame.h"
#include "ui/Main.h"
#include "ui/NotifyPage.h"
#include "ui/OutboxList.h"
#include "ui/TimelinePage.h"
#include "views/SNSView.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quillet::test {
namespace {

using Clock = std::chrono::steady_clock;

template <class F>
bool ProcessUntil(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

const QString kDraft = QStringLiteral("还没发出去的草稿");

// A demo relay on a port it can come back on, the window signed in on sina with a draft in
// the composer, message boxes recorded, the real pump installed.
class WaitFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_listen = "127.0.0.1:" + std::to_string(FreePortOutsideEphemeralRange());
        m_relay = std::make_unique<RelayProcess>(RelayOptions(RelayArgs()));
        m_relay->KeepData();
        m_dataDir = m_relay->DataDir();
        m_work = std::make_unique<WorkFolder>("quillet-faults");
        std::ofstream("Main.INI") << "[URL]\nHost_URL=" << m_relay->BaseUrl()
                                  << "\n[Path]\nCache_Path=./Cache\n";
        LoadConfig();
        BuildUserURLs();
        m_timeouts = RequestTimeouts();
        m_previousAuthorization =
            SetAuthorizationService([this](TAccount_Type type, std::string& reply) {
                reply = SignInAt(*m_relay, std::string(AccountTypeNames[type])).reply;
                return 1;
            });
        m_previousBoxes = SetMessageBoxService([this](const QString& text, const QString&, int) {
            m_asked.push_back(text);
            return IDOK;
        });
        SetMessagePump(&m_pump);

        m_form = std::make_unique<TMainForm>();
        m_form->LoginSina->click();
        ASSERT_TRUE(ProcessUntil([&] { return m_form->SignedIn; }));
        m_form->SetStatus("", false);
        m_form->nbitemtimeline->click(); // the page fills itself when first shown
        ASSERT_TRUE(ProcessUntil([&] { return m_form->StatusBar->text() == "更新成功！"; }));
        Find<QPushButton>(*m_form, "btnUpdateStatus")->click();
        Find<TFrameInput>(*m_form, "frmUpdateStatus")->reUpdateStatus->setPlainText(kDraft);
        m_asked.clear();
    }

    void TearDown() override {
        m_form.reset();
        SetMessagePump(nullptr);
        SetMessageBoxService(m_previousBoxes);
        SetAuthorizationService(m_previousAuthorization);
        SetRequestTimeouts(m_timeouts);
        SaveConfig();
        m_work.reset();
        m_relay.reset();
        std::filesystem::remove_all(m_dataDir);
    }

    // Clicks refresh and waits for the first message box.
    QString RefreshAndWaitForMessage() {
        m_asked.clear();
        // Not from the timeline stored when the page was first shown: the refresh asks.
        Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
        Find<QPushButton>(*m_form, "btnTimelineRefresh")->click();
        EXPECT_TRUE(ProcessUntil([&] { return !m_asked.empty(); })) << "no message came";
        return m_asked.empty() ? QString() : m_asked.front();
    }

    // The window after a failed wait: the connection message for Url, no busy status, still
    // signed in, the draft untouched.
    void ExpectConnectionMessage(const QString& message, const std::string& url) {
        EXPECT_TRUE(
            message.startsWith("网络连接失败，无法连接到网址：\r\n" + QString::fromStdString(url)))
            << message.toStdString();
        EXPECT_EQ(m_asked.size(), 1u);
        EXPECT_TRUE(m_form->GifStatus->isHidden());
        EXPECT_TRUE(m_form->SignedIn);
        EXPECT_EQ(Find<TFrameInput>(*m_form, "frmUpdateStatus")->Text(), kDraft);
    }

    // The next action works: a refresh fills the timeline, and the draft is still there.
    void ExpectRefreshWorks() {
        m_asked.clear();
        m_form->SetStatus("", false);
        Find<QPushButton>(*m_form, "btnTimelineRefresh")->click();
        EXPECT_TRUE(ProcessUntil([&] { return m_form->StatusBar->text() == "更新成功！"; }))
            << m_form->StatusBar->text().toStdString();
        EXPECT_FALSE(Find<TSNSViewer>(*m_form, "TimelineViewer")->Contexts.empty());
        EXPECT_TRUE(m_asked.empty());
        EXPECT_EQ(Find<TFrameInput>(*m_form, "frmUpdateStatus")->Text(), kDraft);
    }

    void RestartRelay() {
        m_relay->Stop();
        m_relay = std::make_unique<RelayProcess>(RelayOptions(RelayArgs(), m_dataDir));
    }

    virtual std::vector<std::string> RelayArgs() const { return {"--demo", "--listen", m_listen}; }

    std::string m_listen;
    std::string m_dataDir;
    std::unique_ptr<RelayProcess> m_relay;
    std::unique_ptr<WorkFolder> m_work;
    TRequestTimeouts m_timeouts;
    TAuthorizationService m_previousAuthorization;
    TMessageBoxService m_previousBoxes;
    TQtMessagePump m_pump;
    std::vector<QString> m_asked;
    std::unique_ptr<TMainForm> m_form;
};

TEST_F(WaitFaultsTest, RelayKilledDuringARefreshThenRestarted) {
    // Frozen, the relay holds the request; it dies while the window waits.
    ASSERT_EQ(::kill(m_relay->Pid(), SIGSTOP), 0);
    QTimer::singleShot(500, [&] { ::kill(m_relay->Pid(), SIGKILL); });
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    ExpectConnectionMessage(RefreshAndWaitForMessage(), m_relay->BaseUrl());
    EXPECT_GT(ticks, 5) << "the window did not run its timers while it waited";

    // Down: the next refresh says so again and changes nothing else.
    ExpectConnectionMessage(RefreshAndWaitForMessage(), m_relay->BaseUrl());

    RestartRelay();
    ExpectRefreshWorks();
}

// The notification poll nobody asked for, against a stopped relay: no box, the status line
// and 消息 say so, and the poll waits twice as long each time up to its longest period; a
// refresh served from the stored timeline says where it came from. Once the relay is back the
// next poll clears the outage by itself and a refresh works.
TEST_F(WaitFaultsTest, ABackgroundPollFailureIsQuietBacksOffAndRecovers) {
    Find<TNotifyPage>(*m_form, "NotifyPage")->NotifyInterval = 100;
    Find<TNotifyPage>(*m_form, "NotifyPage")->NotifyMaxInterval = 800;
    Find<QTimer>(*m_form, "tmrNotify")
        ->start(Find<TNotifyPage>(*m_form, "NotifyPage")->NotifyInterval);
    ExpectRefreshWorks(); // stores the timeline for five minutes

    m_relay->Stop();
    m_asked.clear();
    std::vector<int> periods;
    ASSERT_TRUE(ProcessUntil([&] {
        const int period = Find<QTimer>(*m_form, "tmrNotify")->interval();
        if (periods.empty() || periods.back() != period)
            periods.push_back(period);
        return period == 800;
    }));
    EXPECT_EQ(periods, (std::vector<int>{100, 200, 400, 800}));
    EXPECT_TRUE(m_asked.empty()) << m_asked.front().toStdString();
    EXPECT_TRUE(m_form->StatusBar->text().startsWith("无法连接服务器，暂时收不到消息"))
        << m_form->StatusBar->text().toStdString();
    EXPECT_EQ(m_form->nbitemNotify->Caption(), "消息(!)");
    EXPECT_TRUE(m_form->GifStatus->isHidden());

    // The person's refresh is served from the stored timeline, and says so.
    m_form->SetStatus("", false);
    Find<QPushButton>(*m_form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(ProcessUntil(
        [&] { return m_form->GifStatus->isHidden() && !m_form->StatusBar->text().isEmpty(); }));
    EXPECT_EQ(m_form->StatusBar->text(), "无法连接服务器：显示的是5分钟内保存的时间线。");
    EXPECT_FALSE(Find<TSNSViewer>(*m_form, "TimelineViewer")->Contexts.empty());
    EXPECT_TRUE(m_asked.empty());
    // Still failing, the poll stays at its longest period.
    ASSERT_TRUE(
        ProcessUntil([&] { return m_form->StatusBar->text().startsWith("无法连接服务器，"); }));
    EXPECT_EQ(Find<QTimer>(*m_form, "tmrNotify")->interval(), 800);

    RestartRelay();
    ASSERT_TRUE(
        ProcessUntil([&] { return Find<QTimer>(*m_form, "tmrNotify")->interval() == 100; }));
    EXPECT_EQ(m_form->StatusBar->text(), "已重新连接到服务器。");
    EXPECT_TRUE(m_form->nbitemNotify->Caption().startsWith("消息("));
    EXPECT_NE(m_form->nbitemNotify->Caption(), "消息(!)");
    EXPECT_TRUE(m_asked.empty());
    ExpectRefreshWorks();
}

TEST_F(WaitFaultsTest, AStalledServerEndsInTheConnectionMessage) {
    SetRequestTimeouts({.connectMs = 2000, .stallSeconds = 1});
    ScriptedServer stalled;
    ScriptedReply never;
    never.hang = true;
    stalled.Push(never);
    const std::string relaySmart = IntfSmartURL;
    IntfSmartURL = stalled.Url("/intf/smart");
    ExpectConnectionMessage(RefreshAndWaitForMessage(), stalled.Url("/intf/smart"));
    EXPECT_EQ(stalled.RequestCount(), 1);

    IntfSmartURL = relaySmart;
    ExpectRefreshWorks();
}

// A post to a dead relay waits in the outbox (no box; the composer empties) and is posted by
// itself, once, when the relay is back.
TEST_F(WaitFaultsTest, APostToADeadRelayWaitsInTheOutboxAndPostsAfterTheRestart) {
    ASSERT_EQ(::kill(m_relay->Pid(), SIGKILL), 0);
    Find<TFrameInput>(*m_form, "frmUpdateStatus")->btnUpdateStatusOK->click();
    EXPECT_TRUE(m_asked.empty());
    EXPECT_EQ(Find<TFrameInput>(*m_form, "frmUpdateStatus")->Text(), "");
    const TOutboxList& outbox = *Find<TOutboxList>(*m_form, "OutboxList");
    ASSERT_EQ(outbox.Outbox()->Entries().size(), 1u);
    EXPECT_EQ(outbox.Outbox()->Entries()[0].Text, kDraft.toStdString());

    RestartRelay();
    ASSERT_TRUE(ProcessUntil([&] { return outbox.Outbox()->Entries().empty(); }));
    EXPECT_TRUE(m_asked.empty());
    EXPECT_EQ(QueryStore(m_relay->Store(), "SELECT count(*) FROM sandbox_statuses WHERE text = '" +
                                               kDraft.toStdString() + "'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

// Tokens the relay gives out expire a few seconds after the sign-in.
class ExpiringTokenTest : public WaitFaultsTest {
protected:
    std::vector<std::string> RelayArgs() const override {
        auto args = WaitFaultsTest::RelayArgs();
        args.insert(args.end(), {"--token-lifetime", "6"});
        return args;
    }
};

TEST_F(ExpiringTokenTest, AnExpiredTokenFoundByThePollSignsOut) {
    ASSERT_TRUE(m_form->SignedIn);
    ASSERT_TRUE(Find<QTimer>(*m_form, "tmrNotify")->isActive());
    // The poll every 5 s is the first request after the expiry.
    ASSERT_TRUE(ProcessUntil([&] { return !m_asked.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(m_asked, std::vector<QString>{"当前账户的授权已过期！请切换用户或者重新登录！"});
    EXPECT_FALSE(m_form->SignedIn);
    EXPECT_EQ(m_form->PageControl->currentWidget(), m_form->tabLogin);
    EXPECT_FALSE(Find<QTimer>(*m_form, "tmrNotify")->isActive());
    EXPECT_TRUE(Find<TSNSViewer>(*m_form, "TimelineViewer")->Contexts.empty());
    EXPECT_TRUE(m_form->GifStatus->isHidden());

    // Signed out, nothing polls any more: no second message.
    m_asked.clear();
    ProcessUntil([] { return false; }, std::chrono::seconds(6));
    EXPECT_TRUE(m_asked.empty());

    // Signing in again gives a fresh token and a working window.
    m_form->LoginSina->click();
    ASSERT_TRUE(ProcessUntil([&] { return m_form->SignedIn; }));
    m_form->nbitemtimeline->click();
    ExpectRefreshWorks();
}

} // namespace
} // namespace quillet::test

#pragma once

// The window fixtures shared by the window tests: message boxes answered from a queue, a demo
// relay with a browser that signs in at its pages, and the scripted server for other replies.

#include "core/Global.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "platform/IniFile.h"
#include "platform/MessagePump.h"
#include "service/ClientSession.h"
#include "service/Data_Intf.h"
#include "service/User_Intf.h"
#include "tests/support/FindControl.h"
#include "tests/support/FixedPort.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WorkFolder.h"
#include "ui/AccountsPage.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmLogin.h"
#include "ui/InputFrame.h"
#include "ui/Main.h"
#include "ui/MyInfoPage.h"
#include "ui/NotifyPage.h"
#include "ui/TimelinePage.h"
#include "views/SNSView.h"
#include "views/UserView.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillet::test {

struct Asked {
    QString text;
    QString caption;
    int flags = 0;
};

// Runs the event loop until Done or about five seconds have passed.
template <class F>
bool ProcessUntil(F done) {
    for (int i = 0; i < 500 && !done(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Runs the event loop until Done or Limit has passed: for waits on programs of their own (a
// relay started again, a child client), which a busy machine slows.
template <class F>
bool WaitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

inline void ProcessPending() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// The pages whose tab ShowPage left visible.
inline std::vector<QWidget*> VisiblePages(const TMainForm& form) {
    std::vector<QWidget*> pages;
    for (int i = 0; i < form.PageControl->count(); ++i)
        if (form.PageControl->isTabVisible(i))
            pages.push_back(form.PageControl->widget(i));
    return pages;
}

// Message boxes answered from a queue (Yes when empty) and remembered; the real pump installed.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMessagePump(&m_pump);
        m_previousBoxes =
            SetMessageBoxService([this](const QString& text, const QString& caption, int flags) {
                m_asked.push_back({text, caption, flags});
                if (m_answers.empty())
                    return (flags & 0x0F) == MB_YESNO ? IDYES : IDOK;
                const int answer = m_answers.front();
                m_answers.pop_front();
                return answer;
            });
    }

    void TearDown() override {
        m_form.reset();
        Cache().Settle(); // no kept copy is written into the next test's folders
        SetMessageBoxService(m_previousBoxes);
        SetMessagePump(nullptr);
    }

    TMainForm& Open() {
        m_form.reset();
        m_form = std::make_unique<TMainForm>();
        return *m_form;
    }

    std::vector<QString> Texts() const {
        std::vector<QString> texts;
        for (const Asked& a : m_asked)
            texts.push_back(a.text);
        return texts;
    }

    TQtMessagePump m_pump;
    TMessageBoxService m_previousBoxes;
    std::vector<Asked> m_asked;
    std::deque<int> m_answers;
    std::unique_ptr<TMainForm> m_form;
};

inline void ExpectSignedOut(const TMainForm& form) {
    EXPECT_FALSE(form.SignedIn);
    EXPECT_EQ(CurrentUser, nullptr);
    EXPECT_EQ(CurrentAccount, nullptr);
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabLogin});
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabLogin);
    EXPECT_EQ(form.lblStatusTips->text(), "您还未登录");
    EXPECT_EQ(form.lblAccountName->text(), "");
    EXPECT_TRUE(form.lblAccountName->isHidden());
    EXPECT_EQ(form.nbitemlogin->Caption(), "登录");
    EXPECT_TRUE(form.nbgrpProCenter->isHidden());
    EXPECT_TRUE(form.nbgrpApps->isHidden());
    EXPECT_TRUE(form.nbitemmanage->isHidden());
}

inline void ExpectSignedInNav(const TMainForm& form) {
    EXPECT_TRUE(form.SignedIn);
    EXPECT_EQ(form.lblStatusTips->text(), "欢迎你");
    EXPECT_EQ(form.nbitemlogin->Caption(), "退出登录");
    EXPECT_EQ(form.nbitemlogin->accessibleName(), "退出登录");
    EXPECT_FALSE(form.nbgrpProCenter->isHidden());
    EXPECT_FALSE(form.nbgrpApps->isHidden());
    EXPECT_FALSE(form.nbitemmanage->isHidden());
}

// ---- against the demo relay ----

// A demo relay, a client configured for it, and a browser that signs in at the relay's own
// pages as NextUser and hands back the landing page's text.
class SignedInTest : public WindowTest {
protected:
    void SetUp() override {
        m_relay = std::make_unique<RelayProcess>(RelayOptions(m_relayArgs));
        m_work = std::make_unique<WorkFolder>("quillet-ui");
        std::ofstream("Main.INI") << "[URL]\nHost_URL=" << m_relay->BaseUrl()
                                  << "\n[Path]\nCache_Path=./Cache\n";
        LoadConfig();
        BuildUserURLs();
        m_previousAuthorization =
            SetAuthorizationService([this](TAccount_Type type, std::string& reply) {
                ++m_dialogs;
                if (m_closeDialog)
                    return 2;
                reply =
                    m_fixedReply.empty()
                        ? SignInAt(*m_relay, std::string(AccountTypeNames[type]), m_nextUser).reply
                        : m_fixedReply;
                return 1;
            });
        WindowTest::SetUp();
    }

    void TearDown() override {
        WindowTest::TearDown();
        SetAuthorizationService(m_previousAuthorization);
        SaveConfig();
        m_work.reset();
        m_relay.reset();
    }

    // Clicks a network's picture as User and lets the deferred list refill run.
    void SignIn(QPushButton* picture, const std::string& user = "demo") {
        m_nextUser = user;
        m_asked.clear();
        picture->click();
        // The deferred refill of the account lists runs on the next turns of the event loop.
        ProcessPending();
    }

    std::vector<QString> ListCaptions(TAccount_Type type) const {
        std::vector<QString> captions;
        QListWidget* list = Find<TAccountsPage>(*m_form, "AccountsPage")->AccountListView(type);
        for (int i = 0; i < list->count(); ++i)
            captions.push_back(list->item(i)->text());
        return captions;
    }

    std::string RememberedUser() const { return IniFile->ReadString("Data", "User", "<none>"); }

    std::vector<std::string> m_relayArgs = {"--demo"};
    std::unique_ptr<RelayProcess> m_relay;
    std::unique_ptr<WorkFolder> m_work;
    TAuthorizationService m_previousAuthorization;
    std::string m_nextUser = "demo";
    std::string m_fixedReply;
    bool m_closeDialog = false;
    int m_dialogs = 0;
};

// A demo relay on a port it comes back on, its store kept across a stop, and the window's
// sign-ins made through it: for windows that lose their relay and find it again.
class ReturningRelayTest : public WindowTest {
protected:
    explicit ReturningRelayTest(std::string workName) : m_workName(std::move(workName)) {}

    void SetUp() override {
        m_listen = "127.0.0.1:" + std::to_string(FreePortOutsideEphemeralRange());
        StartRelay();
        m_dataDir = m_relay->DataDir();
        m_work = std::make_unique<WorkFolder>(m_workName);
        std::ofstream("Main.INI") << "[URL]\nHost_URL=" << m_relay->BaseUrl()
                                  << "\n[Path]\nCache_Path=./Cache\n";
        LoadConfig();
        BuildUserURLs();
        m_previousAuthorization =
            SetAuthorizationService([this](TAccount_Type type, std::string& reply) {
                reply = SignInAt(*m_relay, std::string(AccountTypeNames[type])).reply;
                return 1;
            });
        WindowTest::SetUp();
    }

    void TearDown() override {
        WindowTest::TearDown();
        SetAuthorizationService(m_previousAuthorization);
        SaveConfig();
        m_work.reset();
        m_relay.reset();
        std::filesystem::remove_all(m_dataDir);
    }

    std::vector<std::string> RelayArgs() const { return {"--demo", "--listen", m_listen}; }
    void StopRelay() { m_relay->Stop(); }
    // The relay again, on the same port and store (a fresh one the first time).
    void StartRelay() {
        m_relay = std::make_unique<RelayProcess>(RelayOptions(RelayArgs(), m_dataDir));
        m_relay->KeepData();
    }

    std::string m_workName;
    std::string m_listen;
    std::string m_dataDir;
    std::unique_ptr<RelayProcess> m_relay;
    std::unique_ptr<WorkFolder> m_work;
    TAuthorizationService m_previousAuthorization;
};

// Replies the relay will not give on demand: a refusal with another code, a slow timeline.
class ScriptedTest : public SignedInTest {
protected:
    // The text of a request the relay answers for the current account.
    std::string RelayReply(const std::string& category, const std::string& limit) {
        TAPICall& call = *CurrentAccount->APICall;
        call.SetCategory(category);
        call.AddParam("limit", limit);
        const std::string url = call.BuildURL();
        call.ResetParams();
        return HttpGet(url).body;
    }

    void UseScriptedServer() { IntfSmartURL = m_server.Url("/intf/smart"); }

    ScriptedServer m_server;
};

} // namespace quillet::test

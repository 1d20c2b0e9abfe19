// The outbox from the window: posts written while the relay is gone wait on disk and reach it
// exactly once when it is back, even when the client is killed in the middle of a send; the
// list under the composer edits, cancels and shows a refusal.

#include "service/Outbox.h"

#include "net/web_connect.h"
#include "tests/support/TestStore.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/AccountChooser.h"
#include "ui/MultiPost.h"
#include "ui/OutboxList.h"

#include <QCheckBox>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <csignal>
#include <filesystem>

namespace quillet::test {
namespace {

const std::vector<std::string> kTexts = {"发件箱里的第一条", "发件箱里的第二条",
                                         "发件箱里的第三条"};

// Where the client of OutboxChild stops itself.
const char* const kStageVariable = "QUILLET_OUTBOX_CHILD";

// A demo relay on a port it can come back on, and a window signed in on sina that remembers
// its user, so a child client and a window opened again sign in by themselves.
class OutboxWindowTest : public ReturningRelayTest {
protected:
    OutboxWindowTest() : ReturningRelayTest("quillet-outbox") {}

    TTimelinePage& Page() { return *Find<TTimelinePage>(*m_form, "TimelinePage"); }
    TOutboxList& List() { return *Find<TOutboxList>(*m_form, "OutboxList"); }

    // Signed in on the given networks, remembered, the home page shown with the composer open.
    void OpenSignedIn(std::initializer_list<QPushButton * TMainForm::*> pictures) {
        TMainForm& form = Open();
        for (auto picture : pictures) {
            (form.*picture)->click();
            ProcessPending();
        }
        ASSERT_TRUE(form.SignedIn);
        Find<QCheckBox>(form, "ckbRememberLogin")->click();
        m_asked.clear();
        form.nbitemtimeline->click(); // the page fills itself when first shown
        ASSERT_TRUE(WaitUntil([&] { return form.StatusBar->text() == "更新成功！"; }));
        ProcessPending(); // a refresh the sign-in left waiting
        Page().btnUpdateStatus->click();
        m_asked.clear();
    }

    // Writes text in the composer and clicks "发表".
    void Post(const std::string& text) {
        Page().frmUpdateStatus->reUpdateStatus->setPlainText(QString::fromStdString(text));
        Page().frmUpdateStatus->btnUpdateStatusOK->click();
    }

    std::vector<std::string> Queued() {
        std::vector<std::string> texts;
        for (const TOutboxEntry& entry : List().Outbox()->Entries())
            texts.push_back(entry.Text);
        return texts;
    }

    long OnRelay(const std::string& text) const {
        return std::stol(
            QueryStore(m_relay->Store(),
                       "SELECT count(*) FROM sandbox_statuses WHERE text = '" + text + "'")[0][0]);
    }
};

// The client the kill test starts: signs in as the remembered user, opens its outbox and sends
// the first entry, killing itself at the stage named in its environment. Skipped otherwise.
TEST(OutboxChild, SendsAndIsKilled) {
    const QString stage = qEnvironmentVariable(kStageVariable);
    if (stage.isEmpty())
        GTEST_SKIP() << "run by the kill test";
    LoadConfig();
    BuildUserURLs();
    TUser user(LoadUser());
    TAccount* account = user.FirstAccount();
    ASSERT_NE(account, nullptr);
    Cache().SetUserID(user.ID);
    Cache().SetAccountType(account->AccountType);
    Cache().SetAccountName(account->AccountName);
    TOutbox outbox(TOutbox::PathFor(user.ID));
    outbox.Load();
    ASSERT_EQ(outbox.Entries().size(), kTexts.size());
    static const auto die = [] { ::raise(SIGKILL); };
    outbox.StageHook = [stage](TOutboxStage now) {
        if (now == TOutboxStage::BeforeRequest && stage == "before-request")
            die();
        if (now == TOutboxStage::BeforeRequest && stage == "request-left")
            SetRequestSentHook([] { die(); });
        if (now == TOutboxStage::AfterReply && stage == "after-reply")
            die();
    };
    outbox.SendNext(user);
    FAIL() << "was not killed at " << stage.toStdString();
}

class OutboxKillTest : public OutboxWindowTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(OutboxKillTest, EachPostIsOnTheRelayOnceWhereverTheClientWasKilled) {
    const std::string stage = GetParam();
    OpenSignedIn({&TMainForm::LoginSina});
    StopRelay();
    for (const std::string& text : kTexts)
        Post(text);
    EXPECT_EQ(Queued(), kTexts);
    EXPECT_EQ(Page().frmUpdateStatus->Text(), "");
    EXPECT_EQ(m_form->StatusBar->text(), "无法连接服务器：微博已放入发件箱，恢复连接后自动发送。");
    EXPECT_TRUE(m_asked.empty()) << "no box for a post that waits: "
                                 << (m_asked.empty() ? "" : m_asked[0].text.toStdString());
    EXPECT_FALSE(List().isHidden());
    m_form.reset();

    StartRelay();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kStageVariable, QString::fromStdString(stage));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=OutboxChild.SendsAndIsKilled"});
    ASSERT_TRUE(child.waitForFinished(15000));
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit)
        << child.readAllStandardOutput().toStdString();
    // The stage was reached: the relay has the first post when the request had left.
    if (stage == "before-request")
        EXPECT_EQ(OnRelay(kTexts[0]), 0);
    else
        EXPECT_TRUE(WaitUntil([&] { return OnRelay(kTexts[0]) == 1; }));

    // Another status since, so only the key (not the network's check of the last status) can
    // tell the relay that it has the first one.
    {
        TUser user(LoadUser());
        ASSERT_EQ(PostStatus(*user.FirstAccount(), {.Text = "在中间发的一条"}).Result,
                  TPostResult::Posted);
    }

    // The client again, on the same folders: it sends what waits by itself.
    Open();
    ASSERT_TRUE(m_form->SignedIn);
    m_form->nbitemtimeline->click();
    m_asked.clear();
    ASSERT_TRUE(WaitUntil([&] { return List().Outbox()->Entries().empty(); }))
        << Queued().size() << " left";
    EXPECT_TRUE(List().isHidden());
    for (const std::string& text : kTexts)
        EXPECT_EQ(OnRelay(text), 1) << text;
    EXPECT_TRUE(m_asked.empty()) << (m_asked.empty() ? "" : m_asked[0].text.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Stages, OutboxKillTest,
                         ::testing::Values("before-request", "request-left", "after-reply"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A post to two accounts with the relay gone: one entry each, under the keys the first try
// used; the list edits one (a new post) and cancels the other, and shows a refusal.
TEST_F(OutboxWindowTest, TheListEditsCancelsAndShowsARefusal) {
    OpenSignedIn({&TMainForm::LoginSina, &TMainForm::LoginTwitter});
    TTimelinePage& page = Page();
    for (QCheckBox* toggle : page.AccountChooser->Toggles())
        toggle->setChecked(true);
    StopRelay();
    Post("to both");
    ASSERT_TRUE(WaitUntil([&] { return !page.MultiPost->Sending(); }));
    ASSERT_EQ(Queued(), (std::vector<std::string>{"to both", "to both"}));
    const auto& entries = List().Outbox()->Entries();
    // Each account's entry carries the key its first try was made with.
    for (const TMultiPost::TTarget& target : page.MultiPost->Targets()) {
        EXPECT_EQ(target.State, TMultiPost::TState::Queued);
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const TOutboxEntry& e) {
            return e.Account == target.Account;
        });
        ASSERT_NE(entry, entries.end()) << target.Account;
        EXPECT_EQ(entry->Key, target.Key);
    }
    EXPECT_NE(entries[0].Account, entries[1].Account);
    EXPECT_EQ(page.frmUpdateStatus->Text(), "") << "every account has it or keeps it";

    const std::string firstKey = entries[0].Key;
    const std::string secondKey = entries[1].Key;
    List().Edit(firstKey, "edited while offline");
    EXPECT_NE(List().Outbox()->Entries()[0].Key, firstKey);
    QWidget* row = Find<QWidget>(List(), "outbox-" + QString::fromStdString(secondKey));
    Find<QPushButton>(*row, "btnCancelOutbox")->click();
    ASSERT_EQ(Queued(), std::vector<std::string>{"edited while offline"});

    // Back, but refusing this text: the entry stays with the reason.
    StartRelay();
    WriteStore(m_relay->Store(),
               "CREATE TRIGGER refuse_it BEFORE INSERT ON sandbox_statuses "
               "WHEN NEW.text = 'edited while offline' BEGIN SELECT RAISE(ABORT, 'down'); END");
    List().SendNow();
    ASSERT_EQ(List().Outbox()->Entries().size(), 1u);
    EXPECT_EQ(List().Outbox()->Entries()[0].State, TOutboxEntry::TState::Refused);
    const QLabel* label = Find<QLabel>(List(), "lblOutboxEntry");
    EXPECT_TRUE(label->text().contains("被拒绝：")) << label->text().toStdString();
    EXPECT_FALSE(List().RetryTimer()->isActive()) << "a refused entry is not retried";

    WriteStore(m_relay->Store(), "DROP TRIGGER refuse_it");
    List().Edit(List().Outbox()->Entries()[0].Key, "edited again");
    ASSERT_TRUE(WaitUntil([&] { return List().Outbox()->Entries().empty(); }));
    EXPECT_EQ(OnRelay("edited again"), 1);
    EXPECT_EQ(OnRelay("to both"), 0);
}

// A refresh that reaches the relay sends what waits at once, not at the next retry.
TEST_F(OutboxWindowTest, ARefreshThatReachesTheRelaySendsTheOutboxAtOnce) {
    OpenSignedIn({&TMainForm::LoginSina});
    StopRelay();
    Post("sent after the refresh");
    ASSERT_EQ(Queued().size(), 1u);
    StartRelay();
    List().RetryTimer()->stop();
    Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
    Page().RefreshTimeline();
    ASSERT_TRUE(
        WaitUntil([&] { return List().Outbox()->Entries().empty(); }, std::chrono::seconds(2)));
    EXPECT_EQ(OnRelay("sent after the refresh"), 1);
}

// A damaged file is reported once, and what could be read is still there.
TEST_F(OutboxWindowTest, ADamagedOutboxFileIsReportedAndItsReadableEntriesKept) {
    OpenSignedIn({&TMainForm::LoginSina});
    StopRelay();
    Post("survives");
    const std::string path = List().Outbox()->Path();
    m_form.reset();
    std::ofstream(path, std::ios::app) << "{\"key\":\"half";
    StartRelay();
    m_asked.clear();
    Open();
    m_form->nbitemtimeline->click();
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_TRUE(m_asked[0].text.startsWith("发件箱中有1条微博无法读取，已保留原文件："))
        << m_asked[0].text.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return List().Outbox()->Entries().empty(); }));
    EXPECT_EQ(OnRelay("survives"), 1);
}

} // namespace
} // namespace quillet::test

// The composer posting to several accounts at once against the demo relay: the toggles, the
// tightest limit, the result per account and a retry of only what failed.
#include "ui/MultiPost.h"

#include "service/RelayApi.h"
#include "tests/support/FindControl.h"
#include "tests/support/TestStore.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/AccountChooser.h"
#include "ui/Draft.h"

#include <QFile>
#include <QTest>
#include <condition_variable>
#include <mutex>

namespace quillet::test {
namespace {

class MultiPostTest : public ScriptedTest {
protected:
    TMainForm& OpenWithThreeAccounts() {
        TMainForm& form = Open();
        SignIn(form.LoginSina);
        SignIn(form.LoginTwitter);
        SignIn(form.LoginFacebook);
        EXPECT_EQ(CurrentUser->TotalAccountCount(), 3);
        Find<TTimelinePage>(form, "TimelinePage")->btnUpdateStatus->click();
        return form;
    }

    long Statuses(const std::string& network, const std::string& text) const {
        return std::stol(
            QueryStore(m_relay->Store(), "SELECT count(*) FROM sandbox_statuses WHERE network = '" +
                                             network + "' AND text = '" + text + "'")[0][0]);
    }

    int Logged(const std::string& needle) const {
        const std::string log = m_relay->ReadLog();
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    static std::vector<QString> Results(const TMultiPost& post) {
        std::vector<QString> lines;
        for (int i = 0; i < post.lstResults->count(); ++i)
            lines.push_back(post.lstResults->item(i)->text());
        return lines;
    }
};

TEST_F(MultiPostTest, ThreeNetworksOneRefusedOnlyItIsRetriedOnce) {
    TMainForm& form = OpenWithThreeAccounts();
    TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
    const auto& toggles = page.AccountChooser->Toggles();
    ASSERT_EQ(toggles.size(), 3u);
    // The current account is chosen until the person chooses otherwise.
    EXPECT_EQ(page.AccountChooser->Chosen(), std::vector<TAccount*>{CurrentAccount});
    for (QCheckBox* toggle : toggles) {
        EXPECT_FALSE(toggle->accessibleName().isEmpty());
        EXPECT_EQ(toggle->focusPolicy(), Qt::StrongFocus);
        toggle->setChecked(true);
    }

    // Twitter's store refuses the status for now; facebook has it already.
    const std::string text = "to every network";
    ASSERT_EQ(PostStatus(*CurrentUser->GetAccount(atFacebook, 0), {.Text = text}).Result,
              TPostResult::Posted);
    WriteStore(m_relay->Store(),
               "CREATE TRIGGER refuse_twitter BEFORE INSERT ON sandbox_statuses "
               "WHEN NEW.network = 'twitter' BEGIN SELECT RAISE(ABORT, 'down'); END");
    page.frmUpdateStatus->reUpdateStatus->setPlainText(QString::fromStdString(text));
    QTest::qWait(TDraft::DelayMs * 2); // the draft is written
    const QString draft = DraftPath(CurrentUser->ID, CurrentAccount->AccountType,
                                    CurrentAccount->AccountName, QStringLiteral("status"));
    ASSERT_TRUE(QFile::exists(draft));
    m_asked.clear();
    page.frmUpdateStatus->btnUpdateStatusOK->click();
    ASSERT_TRUE(ProcessUntil([&] { return !page.MultiPost->Sending(); }));

    const std::vector<QString> results = Results(*page.MultiPost);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], "新浪微博 demo：已发表");
    EXPECT_TRUE(results[1].startsWith("twitter demo：被拒绝：")) << results[1].toStdString();
    EXPECT_TRUE(results[2].startsWith("facebook demo：重复：")) << results[2].toStdString();
    EXPECT_TRUE(m_asked.empty()) << "the results are shown in place, not in boxes";
    EXPECT_FALSE(page.MultiPost->btnRetry->isHidden());
    EXPECT_EQ(page.frmUpdateStatus->Text(), QString::fromStdString(text));
    EXPECT_TRUE(QFile::exists(draft)) << "twitter does not have it yet";
    EXPECT_EQ(Logged("category=update_status"), 4);
    const std::string twitterKey = page.MultiPost->Targets()[1].Key;

    WriteStore(m_relay->Store(), "DROP TRIGGER refuse_twitter");
    page.MultiPost->btnRetry->click();
    ASSERT_TRUE(ProcessUntil([&] { return !page.MultiPost->Sending(); }));
    EXPECT_EQ(Logged("category=update_status"), 5) << "only twitter is sent again";
    EXPECT_EQ(page.MultiPost->Targets()[1].Key, twitterKey);
    EXPECT_EQ(Results(*page.MultiPost)[1], "twitter demo：已发表");
    EXPECT_TRUE(page.MultiPost->btnRetry->isHidden());
    for (const std::string network : {"sina", "twitter", "facebook"})
        EXPECT_EQ(Statuses(network, text), 1) << network;

    // Every account has it now: the draft is gone, and the choice comes back with the composer.
    EXPECT_FALSE(QFile::exists(draft));
    page.ShowComposer(false);
    page.ShowComposer(true);
    EXPECT_EQ(page.frmUpdateStatus->Text(), "");
    EXPECT_EQ(page.AccountChooser->Chosen().size(), 3u);
}

TEST_F(MultiPostTest, TheCounterFollowsTheTightestChosenNetwork) {
    TMainForm& form = OpenWithThreeAccounts();
    TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
    TFrameInput& frame = *page.frmUpdateStatus;
    page.AccountChooser->Choose(
        {"facebook:" + CurrentUser->GetAccount(atFacebook, 0)->AccountName});
    page.frmUpdateStatus->reUpdateStatus->setPlainText("0123456789");
    EXPECT_EQ(frame.lblWordCount->text(), "4086/4096");
    EXPECT_TRUE(frame.lblLimitNetwork->isHidden());

    page.AccountChooser->Toggles()[0]->setChecked(true); // sina, 140
    EXPECT_EQ(frame.lblWordCount->text(), "130/140");
    EXPECT_FALSE(frame.lblLimitNetwork->isHidden());
    EXPECT_EQ(frame.lblLimitNetwork->text(), "以新浪微博为准");

    frame.reUpdateStatus->setPlainText(QString(141, QChar(0x4E2D)));
    EXPECT_EQ(frame.lblWordCount->text(), "-1/140");
    m_asked.clear();
    frame.btnUpdateStatusOK->click();
    ProcessPending();
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(m_asked[0].text, "字数超出限制！\n新浪微博最多140字。");
    EXPECT_EQ(Logged("category=update_status"), 0);
    EXPECT_TRUE(page.MultiPost->isHidden());
}

// The three posts are on their way together: the server answers none before all three came.
TEST_F(MultiPostTest, ThePostsToSeveralAccountsWaitTogether) {
    TMainForm& form = OpenWithThreeAccounts();
    TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
    for (QCheckBox* toggle : page.AccountChooser->Toggles())
        toggle->setChecked(true);
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    std::vector<int> seenByEach; // how many were waiting when each got its answer
    std::vector<std::string> targets;
    m_server.Answer([&](const std::string& target) {
        std::unique_lock lock(mutex);
        targets.push_back(target.substr(0, 60));
        ++waiting;
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(3), [&] { return waiting >= 3; });
        seenByEach.push_back(waiting);
        ScriptedReply reply;
        reply.body = "<reply><id type=\"str\">7</id><text type=\"str\">together</text></reply>";
        return reply;
    });
    UseScriptedServer();
    page.frmUpdateStatus->reUpdateStatus->setPlainText("together");
    page.frmUpdateStatus->btnUpdateStatusOK->click();
    ASSERT_TRUE(ProcessUntil([&] { return !page.MultiPost->Sending(); }));
    EXPECT_EQ(seenByEach, (std::vector<int>{3, 3, 3})) << ::testing::PrintToString(targets);
    for (const TMultiPost::TTarget& target : page.MultiPost->Targets())
        EXPECT_EQ(target.State, TMultiPost::TState::Posted) << target.Account;
    m_server.Answer({}); // its captures end here
}

// A sign-out while the first of three posts waits for the relay: the posts not begun yet stay
// unsent, and the results, which belong to nobody now, go without touching the released user.
TEST_F(MultiPostTest, ASignOutDuringTheSendsDropsTheResults) {
    TMainForm& form = OpenWithThreeAccounts();
    TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
    for (QCheckBox* toggle : page.AccountChooser->Toggles())
        toggle->setChecked(true);
    // The first post's answer is held until the window has signed out, so its wait is surely
    // where the sign-out comes, however quickly the answer could have come.
    std::mutex mutex;
    std::condition_variable changed;
    bool signedOut = false;
    int posts = 0;
    m_server.Answer([&](const std::string& target) {
        std::unique_lock lock(mutex);
        if (target.find("category=update_status") != std::string::npos)
            ++posts;
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return signedOut; });
        ScriptedReply reply;
        reply.body = "<reply><id type=\"str\">7</id><text type=\"str\">x</text></reply>";
        return reply;
    });
    UseScriptedServer();
    page.frmUpdateStatus->reUpdateStatus->setPlainText("signed out meanwhile");
    m_answers = {IDYES};
    page.frmUpdateStatus->btnUpdateStatusOK->click();
    // Queued after the first send: it runs while that one waits.
    bool waiting = false;
    QTimer::singleShot(0, &form, [&] {
        waiting = page.MultiPost->Sending() && Session().Waiting();
        form.nbitemlogin->click();
        std::lock_guard lock(mutex);
        signedOut = true;
        changed.notify_all();
    });
    ASSERT_TRUE(ProcessUntil([&] { return !form.SignedIn && !page.MultiPost->Sending(); }));
    ProcessPending();
    EXPECT_TRUE(waiting);
    ExpectSignedOut(form);
    EXPECT_TRUE(page.MultiPost->Targets().empty());
    EXPECT_EQ(page.MultiPost->lstResults->count(), 0);
    EXPECT_TRUE(page.MultiPost->isHidden());
    // The sign-out came while the first post waited, before the others began: they never leave.
    m_server.Answer({}); // its captures end here
    std::lock_guard lock(mutex);
    EXPECT_EQ(posts, 1);
}

} // namespace
} // namespace quillet::test

// A window started while the relay cannot be reached: the remembered user signed in from the
// cache, the kept home timelines and pictures of both accounts drawn and marked offline, an
// action needing the relay saying so, and the mark gone once the relay answers a refresh. A first
// start without a cache, and cache files cut short, fall back plainly.
#include "service/OfflineStore.h"
#include "tests/support/FindControl.h"
#include "tests/support/TestStore.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/MergedPage.h"
#include "ui/OfflineMark.h"
#include "ui/OfflineMode.h"
#include "ui/OutboxList.h"
#include "views/MergedView.h"
#include "widgets/RichView.h"

#include <QRegularExpression>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

// A demo relay on a port it can come back on, and the window signed in on sina and twitter
// with both home timelines and their pictures loaded once, so the cache keeps them.
class OfflineStartTest : public ReturningRelayTest {
protected:
    OfflineStartTest() : ReturningRelayTest("quillet-offline") {}

    TTimelinePage& Page() { return *Find<TTimelinePage>(*m_form, "TimelinePage"); }

    // Waits for a fill of Tab ("全部" or the account's) and for every picture it asked for.
    void WaitForTab(bool merged) {
        TTimelinePage& page = Page();
        page.pgHome->setCurrentWidget(merged ? static_cast<QWidget*>(page.MergedPage)
                                             : page.tabAccountHome);
        TCustomViewer& viewer =
            merged ? static_cast<TCustomViewer&>(*page.MergedPage->Viewer) : *page.TimelineViewer;
        ASSERT_TRUE(WaitUntil([&] {
            return !viewer.Contexts.empty() && !page.MergedPage->Refreshing() &&
                   m_form->GifStatus->isHidden() && viewer.PendingPictures() == 0;
        })) << m_form->StatusBar->text().toStdString();
    }

    // Signs in on two networks, loads both tabs, and closes the window with the relay stopped.
    void LoadOnlineThenStopRelay() {
        Open();
        m_form->LoginSina->click();
        ASSERT_TRUE(WaitUntil([&] { return m_form->SignedIn; }));
        m_form->LoginTwitter->click();
        ASSERT_TRUE(WaitUntil([&] { return CurrentUser->TotalAccountCount() == 2; }));
        m_form->ShowPage(m_form->tabManagement);
        Find<QCheckBox>(*m_form, "ckbRememberLogin")->click();
        ASSERT_EQ(LoadUser(), CurrentUser->ID);
        m_form->ShowPage(m_form->tabTimeline);
        WaitForTab(false);
        m_accountRows = Page().TimelineViewer->Contexts.size();
        WaitForTab(true);
        m_mergedRows = Page().MergedPage->Viewer->Contexts.size();
        m_userID = CurrentUser->ID;
        m_form.reset();
        StopRelay();
        m_asked.clear();
    }

    // The kept files of the user's cache whose path holds Part.
    std::vector<fs::path> KeptFiles(const std::string& name, const std::string& part = "") const {
        std::vector<fs::path> files;
        Cache().Settle();
        for (const auto& entry : fs::recursive_directory_iterator("Cache"))
            if (entry.path().filename() == name &&
                entry.path().string().find(part) != std::string::npos)
                files.push_back(entry.path());
        return files;
    }

    static int PictureItems(const TCustomViewer& viewer) {
        int pictures = 0;
        for (int row = 0; row < int(viewer.Contexts.size()); ++row) {
            const TRVDocument& cell = viewer.Table->Cell(row, 0);
            for (int i = 0; i < cell.ItemCount(); ++i)
                pictures += TagText(cell.Item(i).Tag).rfind("image", 0) == 0;
        }
        return pictures;
    }

    std::string m_userID;
    size_t m_accountRows = 0;
    size_t m_mergedRows = 0;
};

TEST_F(OfflineStartTest, KeptTimelinesAndPicturesDrawnMarkedOfflineUntilTheRelayAnswers) {
    LoadOnlineThenStopRelay();

    TMainForm& form = Open();
    ASSERT_TRUE(form.SignedIn);
    EXPECT_TRUE(form.Offline());
    EXPECT_TRUE(m_asked.empty()) << "an offline start asks nothing";
    ASSERT_EQ(CurrentUser->ID, m_userID);
    EXPECT_EQ(CurrentUser->AccountCount(atSina), 1);
    EXPECT_EQ(CurrentUser->AccountCount(atTwitter), 1);
    EXPECT_TRUE(CurrentAccount->Kept);
    EXPECT_EQ(form.lblAccountName->text(), "demo");

    // The account's own tab, then the merged one: every row, every picture from the cache (none
    // left waiting for a download), the mark with the fetch times.
    const QRegularExpression fetched(QStringLiteral("\\d+月\\d+日 \\d\\d:\\d\\d 获取"));
    WaitForTab(false);
    TTimelinePage& page = Page();
    EXPECT_EQ(page.TimelineViewer->Contexts.size(), m_accountRows);
    EXPECT_GT(PictureItems(*page.TimelineViewer), 0);
    ASSERT_FALSE(page.OfflineMark->isHidden());
    EXPECT_TRUE(page.OfflineMark->text().startsWith("离线 · "))
        << page.OfflineMark->text().toStdString();
    EXPECT_TRUE(page.OfflineMark->text().contains(fetched));
    EXPECT_TRUE(form.StatusBar->text().startsWith("离线")) << form.StatusBar->text().toStdString();

    WaitForTab(true);
    const TMergedViewer& merged = *page.MergedPage->Viewer;
    EXPECT_EQ(merged.Contexts.size(), m_mergedRows);
    EXPECT_GT(PictureItems(merged), 0);
    EXPECT_TRUE(page.MergedPage->HealthBar->isHidden());
    const QString mark = page.OfflineMark->text();
    EXPECT_TRUE(mark.contains("新浪微博·demo") && mark.contains("twitter·demo"))
        << mark.toStdString();
    int times = 0;
    for (auto match = fetched.globalMatch(mark); match.hasNext(); match.next())
        ++times;
    EXPECT_EQ(times, 2);

    // Another account made current: its own kept timeline, its pictures found though the other
    // account's fill downloaded them.
    form.ShowPage(form.tabManagement);
    Find<QListWidget>(form, "lvManageTwitter")->setCurrentRow(0);
    Find<TAccountsPage>(form, "AccountsPage")->btnSetCurrentClick();
    ASSERT_EQ(CurrentAccount->AccountType, atTwitter);
    form.ShowPage(form.tabTimeline);
    WaitForTab(false);
    EXPECT_GT(PictureItems(*page.TimelineViewer), 0);
    for (const auto& row : page.TimelineViewer->Contexts)
        EXPECT_EQ(static_cast<const TSNSContext&>(*row).AccountType, atTwitter);
    EXPECT_TRUE(page.OfflineMark->text().contains(fetched));

    // A post written offline waits in the outbox; the composer empties.
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    auto* composer = Find<TFrameInput>(form, "frmUpdateStatus");
    composer->reUpdateStatus->setPlainText(QStringLiteral("离线写的"));
    composer->btnUpdateStatusOK->click();
    auto& outbox = *Find<TOutboxList>(form, "OutboxList");
    ASSERT_TRUE(
        WaitUntil([&] { return outbox.Outbox() && outbox.Outbox()->Entries().size() == 1; }));
    EXPECT_EQ(outbox.Outbox()->Entries()[0].Text, "离线写的");
    EXPECT_EQ(composer->Text(), QString());
    EXPECT_TRUE(form.GifStatus->isHidden());
    EXPECT_TRUE(form.SignedIn);
    // An action needing the relay: said plainly, no busy status left.
    page.TimelineViewer->OnSNSLinkClick(page.TimelineViewer, "mention", "bob");
    ASSERT_TRUE(WaitUntil([&] { return !m_asked.empty(); }));
    EXPECT_TRUE(m_asked.front().text.startsWith("离线")) << m_asked.front().text.toStdString();
    EXPECT_TRUE(form.GifStatus->isHidden());
    EXPECT_TRUE(form.SignedIn);
    form.ShowPage(form.tabTimeline);

    // Back: a refresh asks the relay, signs the user in anew, and the mark goes.
    StartRelay();
    m_asked.clear();
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(WaitUntil([&] {
        return !form.Offline() && form.GifStatus->isHidden() &&
               !page.TimelineViewer->Contexts.empty();
    })) << form.StatusBar->text().toStdString();
    EXPECT_EQ(form.StatusBar->text(), "更新成功！");
    EXPECT_FALSE(CurrentAccount->Kept);
    EXPECT_TRUE(page.OfflineMark->isHidden());
    WaitForTab(true);
    EXPECT_TRUE(page.OfflineMark->isHidden());
    EXPECT_TRUE(page.MergedPage->Fetched().empty()) << "the rows are the relay's again";
    EXPECT_TRUE(page.MergedPage->HealthBar->isHidden());
    EXPECT_EQ(form.StatusBar->text(), "更新成功！");
    EXPECT_FALSE(Find<QTimer>(form, "tmrReconnect")->isActive());
    // The post written offline has gone out, once, through the account it was written for.
    ASSERT_TRUE(WaitUntil([&] { return outbox.Outbox()->Entries().empty(); }));
    EXPECT_EQ(QueryStore(m_relay->Store(), "SELECT network, count(*) FROM sandbox_statuses"
                                           " WHERE text = '离线写的' GROUP BY network"),
              (std::vector<std::vector<std::string>>{{"twitter", "1"}}));
    EXPECT_TRUE(m_asked.empty());
}

// While offline the quiet retry brings the window back once the relay answers, unasked.
TEST_F(OfflineStartTest, TheQuietRetryReconnects) {
    LoadOnlineThenStopRelay();
    TMainForm& form = Open();
    ASSERT_TRUE(form.Offline());
    auto* retry = Find<QTimer>(form, "tmrReconnect");
    ASSERT_TRUE(retry->isActive());
    retry->setInterval(50);
    // Still gone: the retries fail quietly.
    int tries = 0;
    QObject::connect(retry, &QTimer::timeout, [&] { ++tries; });
    ASSERT_TRUE(WaitUntil([&] { return tries >= 3; }));
    EXPECT_TRUE(form.Offline());
    EXPECT_TRUE(m_asked.empty());
    StartRelay();
    ASSERT_TRUE(WaitUntil([&] { return !form.Offline(); }));
    EXPECT_TRUE(form.SignedIn);
    EXPECT_FALSE(CurrentAccount->Kept);
    EXPECT_TRUE(m_asked.empty());
}

// A first start with the relay gone: nothing kept, so the window says so and stays signed out;
// the sign-in works once the relay is there.
TEST_F(OfflineStartTest, FirstStartWithoutCacheSaysSoAndKeepsSignIn) {
    LoadOnlineThenStopRelay();
    Cache().Settle();
    fs::remove_all("Cache");
    TMainForm& form = Open();
    ExpectSignedOut(form);
    EXPECT_FALSE(form.Offline());
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_TRUE(m_asked.front().text.startsWith("网络连接失败"))
        << m_asked.front().text.toStdString();
    EXPECT_EQ(form.StatusBar->text(), "无法连接服务器，也没有保存的账号：请稍后再登录。");
    EXPECT_TRUE(form.GifStatus->isHidden());

    StartRelay();
    form.LoginSina->click();
    ASSERT_TRUE(WaitUntil([&] { return form.SignedIn; }));
    EXPECT_FALSE(form.Offline());
}

// Kept files cut short: a timeline cut short leaves that account marked and the other's rows
// shown; an account list cut short leaves the window signed out with the reason. Neither file
// is removed or rewritten.
TEST_F(OfflineStartTest, KeptFilesCutShortFallBackAndStay) {
    LoadOnlineThenStopRelay();
    const std::vector<fs::path> twitter = KeptFiles("home.kept", "/twitter/");
    ASSERT_EQ(twitter.size(), 1u);
    const std::string whole = ReadFileBytes(twitter.front().string());
    const std::string cut = whole.substr(0, whole.size() / 2);
    std::ofstream(twitter.front(), std::ios::trunc) << cut;

    {
        TMainForm& form = Open();
        ASSERT_TRUE(form.Offline());
        WaitForTab(true);
        TTimelinePage& page = Page();
        EXPECT_FALSE(page.MergedPage->HealthBar->isHidden());
        const auto* trouble = Find<QLabel>(*page.MergedPage->HealthBar, "lblAccountTrouble");
        EXPECT_TRUE(trouble->text().contains("twitter·demo") &&
                    trouble->text().contains("没有保存的时间线"))
            << trouble->text().toStdString();
        EXPECT_LT(page.MergedPage->Viewer->Contexts.size(), m_mergedRows);
        for (const auto& row : page.MergedPage->Viewer->Contexts)
            EXPECT_EQ(static_cast<const TMergedContext&>(*row).AccountType, atSina);
        EXPECT_EQ(ReadFileBytes(twitter.front().string()), cut);
    }

    const std::vector<fs::path> accounts = KeptFiles("Accounts");
    ASSERT_EQ(accounts.size(), 1u);
    const std::string list = ReadFileBytes(accounts.front().string());
    std::ofstream(accounts.front(), std::ios::trunc) << list.substr(0, list.size() - 10);
    m_asked.clear();
    TMainForm& form = Open();
    ExpectSignedOut(form);
    EXPECT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(form.StatusBar->text(), "无法连接服务器，也没有保存的账号：请稍后再登录。");
    EXPECT_EQ(ReadFileBytes(accounts.front().string()), list.substr(0, list.size() - 10));
}

// What is kept holds no credential, and every file and folder is private.
TEST_F(OfflineStartTest, KeptFilesArePrivateAndHoldNoSecret) {
    Open();
    m_form->LoginSina->click();
    ASSERT_TRUE(WaitUntil([&] { return m_form->SignedIn; }));
    m_form->ShowPage(m_form->tabTimeline);
    WaitForTab(false);
    const std::string token = CurrentAccount->AccessToken;
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(KeptFiles("Accounts").size(), 1u);
    ASSERT_EQ(KeptFiles("home.kept").size(), 1u);
    for (const auto& entry : fs::recursive_directory_iterator("Cache")) {
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_EQ(ReadFileBytes(entry.path().string()).find(token), std::string::npos)
                << entry.path();
        }
    }
}

} // namespace
} // namespace quillet::test

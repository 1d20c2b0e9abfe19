// The merged home timeline ("全部") of accounts on two networks against the demo relay: order,
// one row per status with the badges of the accounts that brought it, buttons through the row's
// account, a sick account marked while the others fill, and the reading position.
#include "service/MergedTimeline.h"

#include "service/RelayApi.h"
#include "tests/support/FindControl.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/AccountChooser.h"
#include "ui/Conversation.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmReply.h"
#include "ui/FrmRetweet.h"
#include "ui/MergedPage.h"
#include "ui/MultiPost.h"
#include "ui/ReadingPosition.h"
#include "views/CommentView.h"
#include "views/MergedView.h"
#include "views/NodeRead.h"
#include "views/ViewerClasses.h"
#include "widgets/RichView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <algorithm>
#include <map>
#include <set>

namespace quillet::test {
namespace {

class MergedTimelineTest : public SignedInTest {
protected:
    // Shows the home page and its merged tab, which fills itself the first time.
    TTimelinePage& ShowMerged(TMainForm& form) {
        form.ShowPage(form.tabTimeline);
        TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
        EXPECT_TRUE(ProcessUntil(
            [&] { return !page.TimelineViewer->Contexts.empty() && form.GifStatus->isHidden(); }));
        page.pgHome->setCurrentWidget(page.MergedPage);
        EXPECT_TRUE(ProcessUntil([&] {
            return page.MergedPage->Filled() && !page.MergedPage->Refreshing() &&
                   form.GifStatus->isHidden();
        }));
        return page;
    }

    // Every account's own home timeline as the relay gives it: status key -> the screen names
    // of the accounts whose timeline holds it, in the order of the accounts.
    static std::map<std::string, std::vector<std::string>> AskEachAccount() {
        std::map<std::string, std::vector<std::string>> brought;
        for (int type = 0; type < AccountTypeCount; ++type) {
            for (int i = 0; i < CurrentUser->AccountCount(TAccount_Type(type)); ++i) {
                TAccount& account = *CurrentUser->GetAccount(TAccount_Type(type), i);
                const TRelayAnswer answer = FreshHomeTimeline(account);
                const TNodeList* result = ListAt(answer.Reply.get(), "result");
                for (int n = 1; result && n <= result->Count(); ++n)
                    brought[StatusKey(account.AccountType, TextAt(result->GetItem(n), "id"))]
                        .push_back(account.AccountInfo.ScreenName);
            }
        }
        return brought;
    }

    static const TMergedContext& RowOf(const TMergedViewer& viewer, size_t row) {
        return static_cast<const TMergedContext&>(*viewer.Contexts.at(row));
    }

    // The first row only alice's timeline brought; past the end when there is none.
    static size_t RowOnlyAliceBrought(const TMergedViewer& viewer) {
        for (size_t row = 0; row < viewer.Contexts.size(); ++row) {
            const TMergedContext& status = RowOf(viewer, row);
            if (status.Badges.size() == 1 && status.Badges[0].ScreenName == "alice")
                return row;
        }
        return viewer.Contexts.size();
    }

    static QString CellText(const TMergedViewer& viewer, int row) {
        QString text;
        const TRVDocument& cell = viewer.Table->Cell(row, 0);
        for (int i = 0; i < cell.ItemCount(); ++i)
            text += cell.Item(i).Text;
        return text;
    }
};

TEST_F(MergedTimelineTest, EveryAccountNewestFirstOneRowPerStatusWithTheBadgesOfItsAccounts) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginSina, "alice");
    SignIn(form.LoginTwitter);
    ASSERT_EQ(CurrentUser->TotalAccountCount(), 3);
    TTimelinePage& page = ShowMerged(form);
    EXPECT_EQ(page.pgHome->tabText(0), "全部");
    EXPECT_TRUE(page.MergedPage->HealthBar->isHidden());

    const auto brought = AskEachAccount();
    const TMergedViewer& viewer = *page.MergedPage->Viewer;
    ASSERT_EQ(viewer.Contexts.size(), brought.size());
    std::set<std::string> seen;
    std::optional<std::int64_t> previous;
    int shared = 0;
    int twitter = 0;
    for (size_t row = 0; row < viewer.Contexts.size(); ++row) {
        const TMergedContext& status = RowOf(viewer, row);
        const std::string key = StatusKey(status.AccountType, status.ID);
        SCOPED_TRACE(key);
        EXPECT_TRUE(seen.insert(key).second);
        const auto time = ServiceTimeSeconds(EntryText(status.Node.get(), "time"));
        ASSERT_TRUE(time.has_value());
        if (previous) {
            EXPECT_LE(*time, *previous);
        }
        previous = time;
        std::vector<std::string> badges;
        for (const TAccountBadge& badge : status.Badges) {
            badges.push_back(badge.ScreenName);
            EXPECT_TRUE(CellText(viewer, int(row)).contains(BadgeText(badge)));
        }
        ASSERT_EQ(brought.count(key), 1u);
        EXPECT_EQ(badges, brought.at(key));
        shared += badges.size() == 2;
        twitter += status.AccountType == atTwitter;
    }
    // demo and alice both follow bob and the news account: their statuses are shown once.
    EXPECT_GT(shared, 10);
    EXPECT_GT(twitter, 10);
}

TEST_F(MergedTimelineTest, ARowsRepostGoesThroughTheAccountTheRowCameFrom) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginSina, "alice");
    SignIn(form.LoginTwitter);
    TAccount* demo = CurrentUser->GetAccount(atSina, 0);
    TAccount* alice = CurrentUser->GetAccount(atSina, 1);
    ASSERT_EQ(alice->AccountInfo.ScreenName, "alice");
    ASSERT_EQ(CurrentAccount, demo);
    TTimelinePage& page = ShowMerged(form);
    TMergedViewer& viewer = *page.MergedPage->Viewer;

    // A row only alice brought, drawn before rows were placed above it: the row number its
    // buttons were drawn with is no longer its own.
    int row = -1;
    int jump = -1;
    for (size_t r = 0; r < viewer.Contexts.size() && jump < 0; ++r) {
        const TMergedContext& status = RowOf(viewer, r);
        if (status.Badges.size() != 1 || status.Badges[0].ScreenName != "alice")
            continue;
        const TRVDocument& cell = viewer.Table->Cell(int(r), 0);
        for (int i = cell.ItemCount() - 1; i >= 0; --i) {
            const std::string tag = TagText(cell.Item(i).Tag);
            if (tag.rfind("2_", 0) != 0)
                continue;
            if (ParseButtonTag(tag).Row != int(r))
                jump = viewer.reText->JumpIdOf(&cell, i), row = int(r);
            break;
        }
    }
    ASSERT_GE(jump, 0) << "no row of alice's moved down";
    const std::string statusID = RowOf(viewer, size_t(row)).ID;
    const QString text = QStringLiteral("经由 alice 转发 ") + QString::fromStdString(statusID);

    int chosenType = -1;
    QString chosenName;
    QString shown;
    QTimer::singleShot(100, &form, [&] {
        auto* dialog = qobject_cast<TRetweetForm*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        chosenType = dialog->cbAccountType->currentIndex();
        chosenName = dialog->cbAccountName->currentText();
        shown = dialog->frmInput->Text();
        dialog->frmInput->reUpdateStatus->setPlainText(text);
        dialog->frmInput->btnUpdateStatusOK->click();
        dialog->reject();
    });
    m_asked.clear();
    viewer.reTextJump(jump);
    EXPECT_EQ(chosenType, int(atSina));
    EXPECT_EQ(chosenName, "alice");
    EXPECT_EQ(shown.toStdString(),
              TextAt(DictAt(RowOf(viewer, size_t(row)).Node.get(), "text"), "text"));
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});

    // On the relay: the newest status of alice's timeline is the repost, and it is hers.
    const TRelayAnswer home = FreshHomeTimeline(*alice);
    const TNode* newest = ListAt(home.Reply.get(), "result")->GetItem(1);
    EXPECT_EQ(TextAt(DictAt(newest, "user"), "screen_name"), "alice");
    EXPECT_EQ(TextAt(DictAt(newest, "text"), "text"), text.toStdString());
    EXPECT_EQ(CurrentAccount, demo);
}

// "赞" on a row only alice brought likes it as alice, though demo is the current account.
TEST_F(MergedTimelineTest, ARowsLikeGoesThroughTheAccountTheRowCameFrom) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginSina, "alice");
    TAccount* demo = CurrentUser->GetAccount(atSina, 0);
    TAccount* alice = CurrentUser->GetAccount(atSina, 1);
    TTimelinePage& page = ShowMerged(form);
    TMergedViewer& viewer = *page.MergedPage->Viewer;
    const size_t row = RowOnlyAliceBrought(viewer);
    ASSERT_LT(row, viewer.Contexts.size()) << "no row only alice brought";
    const std::string statusID = RowOf(viewer, row).ID;
    const std::int32_t before = RowOf(viewer, row).GoodCount;

    viewer.OnSNSButtonClick(&viewer, btGood, RowOf(viewer, row).Node.get());
    EXPECT_TRUE(RowOf(viewer, row).Liked);
    EXPECT_EQ(RowOf(viewer, row).GoodCount, before + 1);
    EXPECT_EQ(CurrentAccount, demo);

    // alice has it already (a like twice counts once); demo has not.
    const TRelayAnswer again = Like(*alice, statusID, false);
    EXPECT_EQ(EntryCount(again.Reply.get(), "good_count"), before + 1);
    const TRelayAnswer byDemo = Like(*demo, statusID, false);
    EXPECT_EQ(EntryCount(byDemo.Reply.get(), "good_count"), before + 2);
}

// A post from the composer joins the merged rows at once, with the badge of each account it went
// through; a refresh afterwards shows each of them once still.
TEST_F(MergedTimelineTest, APostFromTheComposerJoinsTheMergedRowsWithoutARefresh) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginTwitter);
    ASSERT_EQ(CurrentAccount->AccountType, atSina);
    TTimelinePage& page = ShowMerged(form);
    TMergedViewer& viewer = *page.MergedPage->Viewer;
    const size_t rows = viewer.Contexts.size();
    const auto shown = [&viewer](const std::string& text) {
        std::vector<TAccount_Type> networks;
        for (size_t row = 0; row < viewer.Contexts.size(); ++row)
            if (EntryText(RowOf(viewer, row).Node.get(), "text/text") == text)
                networks.push_back(RowOf(viewer, row).AccountType);
        std::sort(networks.begin(), networks.end());
        return networks;
    };
    page.ShowComposer(true);

    m_asked.clear();
    page.frmUpdateStatus->reUpdateStatus->setPlainText("只发新浪");
    page.frmUpdateStatus->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});
    ASSERT_EQ(viewer.Contexts.size(), rows + 1);
    EXPECT_EQ(EntryText(RowOf(viewer, 0).Node.get(), "text/text"), "只发新浪");
    ASSERT_EQ(RowOf(viewer, 0).Badges.size(), 1u);
    EXPECT_EQ(RowOf(viewer, 0).Badges[0].Network, atSina);

    for (QCheckBox* toggle : page.AccountChooser->Toggles())
        toggle->setChecked(true);
    page.frmUpdateStatus->reUpdateStatus->setPlainText("两边都发");
    page.frmUpdateStatus->btnUpdateStatusOK->click();
    ASSERT_TRUE(ProcessUntil([&] { return !page.MultiPost->Sending(); }));
    EXPECT_EQ(viewer.Contexts.size(), rows + 3);
    EXPECT_EQ(shown("两边都发"), (std::vector<TAccount_Type>{atSina, atTwitter}));

    page.MergedPage->Refresh();
    EXPECT_EQ(shown("只发新浪"), std::vector<TAccount_Type>{atSina});
    EXPECT_EQ(shown("两边都发"), (std::vector<TAccount_Type>{atSina, atTwitter}));
}

// The thread of a row only alice brought is answered as alice, though demo is current.
TEST_F(MergedTimelineTest, AThreadOpenedFromARowAnswersAsTheAccountTheRowCameFrom) {
    // The thread's tab is made by its class name.
    struct Classes {
        Classes() { RegisterViewerClasses(); }
        ~Classes() { UnregisterViewerClasses(); }
    } classes;
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginSina, "alice");
    TAccount* demo = CurrentUser->GetAccount(atSina, 0);
    ASSERT_EQ(CurrentAccount, demo);
    TTimelinePage& page = ShowMerged(form);
    TMergedViewer& viewer = *page.MergedPage->Viewer;
    const size_t row = RowOnlyAliceBrought(viewer);
    ASSERT_LT(row, viewer.Contexts.size()) << "no row only alice brought";
    // A comment to answer, by demo.
    const std::string statusID = RowOf(viewer, row).ID;
    ASSERT_FALSE(PostComment(*demo, statusID, "", "先说一句").Refused);

    viewer.OnSNSButtonClick(&viewer, btComment, RowOf(viewer, row).Node.get());
    auto* thread = form.ExtraTabs().pgExtra->currentWidget()->findChild<TCommentViewer*>();
    ASSERT_NE(thread, nullptr);
    TSNSViewer& comments = *thread->innerViewer;
    const size_t rows = comments.Contexts.size();
    ASSERT_GE(rows, 2u);
    QTimer::singleShot(0, &form, [&form] {
        TReplyForm* reply = form.ExtraTabs().Conversation().OpenReplyForm();
        if (!reply) {
            ADD_FAILURE() << "no reply composer open";
            return;
        }
        reply->frmInput->reUpdateStatus->setPlainText("alice 的回复");
        reply->frmInput->btnUpdateStatusOK->click();
    });
    const TSNSButtonClick handler = comments.OnSNSButtonClick;
    handler(&comments, btReply, static_cast<TSNSContext&>(*comments.Contexts.back()).Node.get());

    ASSERT_EQ(comments.Contexts.size(), rows + 1);
    const auto& answer = static_cast<const TSNSContext&>(*comments.Contexts.back());
    EXPECT_EQ(answer.User.ScreenName, "alice");
    EXPECT_EQ(CurrentAccount, demo);
}

// Tokens that live four seconds: one account is signed in long enough before the other to
// have expired when the merged tab asks.
class ExpiringMergedTest : public MergedTimelineTest {
protected:
    ExpiringMergedTest() { m_relayArgs = {"--demo", "--token-lifetime", "4"}; }
};

TEST_F(ExpiringMergedTest, AnExpiredAccountIsMarkedTheOthersFillAndOneClickSignsItInAgain) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    // A notification poll through the expired account would sign the window out.
    form.NotifyPage().StopPolling();
    std::this_thread::sleep_for(std::chrono::milliseconds(4300));
    SignIn(form.LoginTwitter);
    TAccount* sina = CurrentUser->GetAccount(atSina, 0);
    // Acting through the expired account signs out; the fresh one is current meanwhile.
    form.SelectAccount(CurrentUser->GetAccount(atTwitter, 0));
    m_asked.clear();
    TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
    page.MergedPage->Refresh();

    TMergedViewer& viewer = *page.MergedPage->Viewer;
    ASSERT_FALSE(viewer.Contexts.empty());
    for (size_t row = 0; row < viewer.Contexts.size(); ++row)
        EXPECT_EQ(RowOf(viewer, row).AccountType, atTwitter);
    EXPECT_TRUE(form.SignedIn);
    EXPECT_TRUE(m_asked.empty());
    EXPECT_EQ(form.StatusBar->text(), "更新完成，有的账号没有读到。");
    ASSERT_FALSE(page.MergedPage->HealthBar->isHidden());
    const auto labels = page.MergedPage->HealthBar->findChildren<QLabel*>("lblAccountTrouble");
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "⚠ 新浪微博·demo：授权已过期");
    ProcessPending();
    EXPECT_EQ(ListCaptions(atSina), std::vector<QString>{"demo\n⚠ 授权已过期"});
    EXPECT_EQ(ListCaptions(atTwitter), std::vector<QString>{"demo"});
    Find<QListWidget>(form, "lvManageSina")->setCurrentRow(0);
    EXPECT_TRUE(Find<QPushButton>(form, "btnReauthorize")->isEnabled());

    auto* again = page.MergedPage->HealthBar->findChild<QPushButton*>("btnReauthorizeRow");
    ASSERT_NE(again, nullptr);
    const std::string expiredToken = sina->AccessToken;
    const int dialogs = m_dialogs;
    again->click();
    ASSERT_TRUE(ProcessUntil([&] { return page.MergedPage->HealthBar->isHidden(); }));
    EXPECT_EQ(m_dialogs, dialogs + 1);
    EXPECT_TRUE(m_asked.empty());
    // The same account in the same place, with a token that works.
    EXPECT_EQ(CurrentUser->GetAccount(atSina, 0), sina);
    EXPECT_NE(sina->AccessToken, expiredToken);
    EXPECT_EQ(ListCaptions(atSina), std::vector<QString>{"demo"});
    EXPECT_FALSE(FreshHomeTimeline(*sina).Refused);
}

TEST_F(MergedTimelineTest, TheReadingPositionOutlivesTheWindowAndNewerStatusesAreCounted) {
    TMainForm& form = Open();
    form.resize(900, 700);
    form.show();
    SignIn(form.LoginSina);
    SignIn(form.LoginTwitter);
    TTimelinePage& page = ShowMerged(form);
    TMergedViewer& viewer = *page.MergedPage->Viewer;
    ASSERT_GT(viewer.Contexts.size(), 60u);
    EXPECT_EQ(page.pgHome->tabText(0), "全部");
    viewer.reText->ScrollToRow(20);
    ProcessPending();
    ASSERT_EQ(viewer.reText->TopRow(), 20);
    const TMergedContext& read = RowOf(viewer, 20);
    const std::string readKey = StatusKey(read.AccountType, read.ID);
    EXPECT_EQ(page.pgHome->tabText(0), "全部 (20)");
    EXPECT_EQ(page.MergedPage->Reading->NewBar->text(), "20 条新微博");
    EXPECT_FALSE(page.MergedPage->Reading->NewBar->isHidden());

    page.pgHome->setCurrentWidget(page.tabAccountHome);
    ProcessPending();
    page.TimelineViewer->reText->ScrollToRow(7);
    ProcessPending();
    ASSERT_EQ(page.TimelineViewer->reText->TopRow(), 7);
    const auto& home = static_cast<const TSNSContext&>(*page.TimelineViewer->Contexts[7]);
    const std::string homeKey = StatusKey(home.AccountType, home.ID);
    EXPECT_EQ(page.pgHome->tabText(1), "主页 (7)");

    // Two statuses newer than both positions, then the window closes at once.
    for (const char* text : {"新的一条", "又一条"})
        ASSERT_EQ(PostStatus(*CurrentAccount, {.Text = text}).Result, TPostResult::Posted);
    m_form.reset();

    TMainForm& reopened = Open();
    reopened.resize(900, 700);
    reopened.show();
    SignIn(reopened.LoginSina); // the account's owner: the same relay user
    TTimelinePage& again = ShowMerged(reopened);
    TMergedViewer& merged = *again.MergedPage->Viewer;
    ASSERT_EQ(merged.reText->TopRow(), 22);
    EXPECT_EQ(StatusKey(RowOf(merged, 22).AccountType, RowOf(merged, 22).ID), readKey);
    EXPECT_EQ(again.pgHome->tabText(0), "全部 (22)");
    EXPECT_EQ(again.MergedPage->Reading->NewBar->text(), "22 条新微博");

    // The bar jumps to the newest; nothing is newer than the top then.
    again.MergedPage->Reading->NewBar->click();
    ProcessPending();
    EXPECT_EQ(merged.reText->TopRow(), 0);
    EXPECT_EQ(again.pgHome->tabText(0), "全部");
    EXPECT_TRUE(again.MergedPage->Reading->NewBar->isHidden());

    again.pgHome->setCurrentWidget(again.tabAccountHome);
    again.RefreshTimeline();
    ProcessPending();
    const int top = again.TimelineViewer->reText->TopRow();
    ASSERT_EQ(top, 9);
    const auto& homeAgain = static_cast<const TSNSContext&>(*again.TimelineViewer->Contexts[9]);
    EXPECT_EQ(StatusKey(homeAgain.AccountType, homeAgain.ID), homeKey);
    EXPECT_EQ(again.pgHome->tabText(1), "主页 (9)");
}

} // namespace
} // namespace quillet::test

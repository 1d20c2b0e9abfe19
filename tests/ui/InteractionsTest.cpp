/*
 * Exercises the main window's interactions through gtest: tabs opened from timeline buttons and
 * links, keyboard shortcuts, notification polling, the repost dialog and composer drafts. Each
 * test signs in through the SignedIn helper, drives viewers by calling their click handlers
 * directly and checks tabs by object names such as comment_<ID> or user_<ID>. Tests that need
 * delays or refusals point IntfSmartURL at the fixture's scripted server and push replies, while
 * single-shot timers act as a handler still waits for its reply. Messages the window shows are
 * collected in m_asked and read back through Texts().
 */
#include "service/ClientSession.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/Draft.h"
#include "ui/FrmRetweet.h"
#include "views/CommentView.h"
#include "views/CustomViewFrame.h"
#include "views/NotifyView.h"
#include "views/StatusView.h"
#include "views/ViewerClasses.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QTextCursor>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace quillet::test {
namespace {

// Registers the viewer classes before the base fixture's SetUp and unregisters them only after its
// TearDown, so everything the base fixture does in between runs with them registered.
class InteractionsTest : public ScriptedTest {
protected:
    void SetUp() override {
        RegisterViewerClasses();
        ScriptedTest::SetUp();
    }
    void TearDown() override {
        ScriptedTest::TearDown();
        UnregisterViewerClasses();
    }

    // Signs in at each network in turn, makes the last one current and fills the timeline.
    TMainForm& SignedIn(std::initializer_list<QPushButton * TMainForm::*> pictures) {
        TMainForm& form = Open();
        for (auto picture : pictures)
            SignIn(form.*picture);
        // The last button's "tag" property holds the account type it signs in to, and rbegin gives
        // the last entry, so SignedIn({&TMainForm::LoginFacebook, &TMainForm::LoginSina}) ends
        // with sina current.
        const auto last = TAccount_Type((form.*(*std::rbegin(pictures)))->property("tag").toInt());
        MakeCurrent(form, last);
        EXPECT_EQ(CurrentAccount->AccountType, last);
        form.nbitemtimeline->click();
        Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
        EXPECT_FALSE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
        // Messages from signing in are dropped, so each test sees only the ones its own steps
        // caused.
        m_asked.clear();
        return form;
    }

    TSNSContext& Row(TSNSViewer& viewer, size_t index) {
        // at() throws for an index past the end; the cast takes every timeline row to be a
        // TSNSContext.
        return static_cast<TSNSContext&>(*viewer.Contexts.at(index));
    }

    // The first timeline row with comments, or the first row when none has any.
    TSNSContext& CommentedRow(TSNSViewer& viewer) {
        for (size_t i = 0; i < viewer.Contexts.size(); ++i)
            if (Row(viewer, i).CommentCount > 0)
                return Row(viewer, i);
        return Row(viewer, 0);
    }

    std::vector<QString> TabNames() const {
        // Object names of the extension tabs in tab order, which tests compare with names such as
        // comment_<ID>.
        std::vector<QString> names;
        for (int i = 0; i < Find<QTabWidget>(*m_form, "pgExtra")->count(); ++i)
            names.push_back(Find<QTabWidget>(*m_form, "pgExtra")->widget(i)->objectName());
        return names;
    }

    QString CurrentCaption() const {
        return Find<QTabWidget>(*m_form, "pgExtra")
            ->tabText(Find<QTabWidget>(*m_form, "pgExtra")->currentIndex());
    }

    // Selects the first account of Type on the accounts page; Set Current then makes it current.
    static void SelectFirst(TMainForm& form, TAccount_Type type) {
        // Other networks' selections are cleared first, so this list's first row is the only
        // selection when Set Current is clicked.
        Find<TAccountsPage>(form, "AccountsPage")->ClearOtherAccountSelections(type);
        Find<TAccountsPage>(form, "AccountsPage")->AccountListView(type)->setCurrentRow(0);
    }
    static void MakeCurrent(TMainForm& form, TAccount_Type type) {
        SelectFirst(form, type);
        Find<QPushButton>(form, "btnSetCurrent")->click();
    }

    // Shortcuts reach only the active window.
    static void ShowActive(QWidget& window) {
        window.show();
        window.activateWindow();
        // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
        // running after a failure here.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Both call the viewer's handlers directly with the viewer as sender, so no rendering or
    // hit-testing is involved.
    void Click(TSNSViewer& viewer, TreButtonTypeElement button, TNode* node) {
        viewer.OnSNSButtonClick(&viewer, button, node);
    }
    void Link(TSNSViewer& viewer, const std::string& category, const std::string& extra) {
        viewer.OnSNSLinkClick(&viewer, category, extra);
    }
};

// A delete click opens nothing. A comment click opens one tab named comment_<ID>, captioned with
// the author's screen name and holding the status plus each comment. A second click after
// returning to the timeline only reselects that tab.
TEST_F(InteractionsTest, CommentOpensOneTabPerStatusAndDeleteDoesNothing) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    TSNSContext& status = CommentedRow(*Find<TSNSViewer>(form, "TimelineViewer"));
    ASSERT_GT(status.CommentCount, 0);
    const QString name = QString::fromStdString("comment_" + status.ID);

    Click(*Find<TSNSViewer>(form, "TimelineViewer"), btDelete, status.Node.get());
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 0);
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabTimeline);

    Click(*Find<TSNSViewer>(form, "TimelineViewer"), btComment, status.Node.get());
    ASSERT_EQ(TabNames(), std::vector<QString>{name});
    EXPECT_EQ(CurrentCaption(), QString::fromStdString(status.User.ScreenName) + "的微博");
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabExtra});
    auto* thread = Find<QTabWidget>(form, "pgExtra")->currentWidget()->findChild<TCommentViewer*>();
    ASSERT_NE(thread, nullptr);
    // The status, then each fetched comment.
    EXPECT_EQ(thread->innerViewer->Contexts.size(), size_t(status.CommentCount) + 1);

    // The second click only brings the same tab back.
    form.nbitemtimeline->click();
    Click(*Find<TSNSViewer>(form, "TimelineViewer"), btComment, status.Node.get());
    EXPECT_EQ(TabNames(), std::vector<QString>{name});
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->currentWidget()->findChild<TCommentViewer*>(),
              thread);
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabExtra);
    EXPECT_TRUE(m_asked.empty());
}

// With no thread to fetch, the tab shows only the timeline's own copy of the status: one row whose
// ID matches.
TEST_F(InteractionsTest, WithoutAThreadTheTimelinesStatusIsShown) {
    // The relay has no comment threads on twitter and answers "None".
    TMainForm& form = SignedIn({&TMainForm::LoginTwitter});
    TSNSContext& status = Row(*Find<TSNSViewer>(form, "TimelineViewer"), 0);
    Click(*Find<TSNSViewer>(form, "TimelineViewer"), btComment, status.Node.get());
    ASSERT_EQ(TabNames(), std::vector<QString>{QString::fromStdString("comment_" + status.ID)});
    auto* thread = Find<QTabWidget>(form, "pgExtra")->currentWidget()->findChild<TCommentViewer*>();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(thread->innerViewer->Contexts.size(), 1u);
    EXPECT_EQ(Row(*thread->innerViewer, 0).ID, status.ID);
    EXPECT_TRUE(m_asked.empty());
}

// A close request destroys its page at once, which the QPointer sees as null; closing the last tab
// with Ctrl+W leaves only the timeline page visible.
TEST_F(InteractionsTest, ClosingTabsDestroysThemAndTheLastShowsTheTimeline) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    Click(*Find<TSNSViewer>(form, "TimelineViewer"), btComment,
          Row(*Find<TSNSViewer>(form, "TimelineViewer"), 0).Node.get());
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention", "alice");
    ASSERT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 2);
    QPointer<QWidget> first = Find<QTabWidget>(form, "pgExtra")->widget(0);

    emit Find<QTabWidget>(form, "pgExtra")->tabCloseRequested(0);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 1);
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabExtra);

    // Ctrl+W closes the current one, the last: the timeline comes back.
    ShowActive(form);
    QTest::keyClick(Find<QTabWidget>(form, "pgExtra")->currentWidget(), Qt::Key_W,
                    Qt::ControlModifier);
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 0);
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabTimeline});
}

// url links go to OpenUrl, replaced here so no browser starts, and a non-web URL is refused with
// one message naming it. Other categories switch to the extension page without opening a tab. A
// mention is looked up by screen name while sina is current and by ID otherwise, which the
// scripted server's request bodies confirm.
TEST_F(InteractionsTest, LinksOpenTheBrowserOrAProfileLookedUpPerNetwork) {
    TMainForm& form = SignedIn({&TMainForm::LoginFacebook, &TMainForm::LoginSina});
    std::vector<QUrl> opened;
    // Recorded instead of opened; opened lives for the whole test, which the captured reference
    // needs.
    Find<TExtraTabs>(form, "ExtraTabs")->OpenUrl = [&](const QUrl& url) { opened.push_back(url); };
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "url", "https://example.com/a?b=1");
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.com/a?b=1")});
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabTimeline});
    // Nothing but the web is opened from a status: the rest is refused with a word why.
    EXPECT_TRUE(m_asked.empty());
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "url", "file:///etc/passwd");
    EXPECT_EQ(opened.size(), 1u);
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_TRUE(m_asked[0].text.contains("file:///etc/passwd"));
    m_asked.clear();

    // Other categories show the extension page and nothing more.
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "trend", "天气");
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabExtra);
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 0);

    // On sina by screen name.
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention", "alice");
    ASSERT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 1);
    EXPECT_EQ(CurrentCaption(), "alice");
    EXPECT_NE(Find<QTabWidget>(form, "pgExtra")->currentWidget()->findChild<TUserViewer*>(),
              nullptr);
    EXPECT_TRUE(Find<QTabWidget>(form, "pgExtra")->widget(0)->objectName().startsWith("user_"));

    // Elsewhere by id.
    MakeCurrent(form, atFacebook);
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 0);
    // The timeline is refilled for facebook so alice's ID can be read from her rows; if several
    // rows are hers, the last one's ID is kept.
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    std::string aliceID;
    for (size_t i = 0; i < Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size(); ++i)
        if (Row(*Find<TSNSViewer>(form, "TimelineViewer"), i).User.ScreenName == "alice")
            aliceID = Row(*Find<TSNSViewer>(form, "TimelineViewer"), i).User.ID;
    ASSERT_FALSE(aliceID.empty());
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention", aliceID);
    ASSERT_EQ(TabNames(), std::vector<QString>{QString::fromStdString("user_" + aliceID)});
    EXPECT_EQ(CurrentCaption(), "alice");
    // A header link of the same author only activates that tab.
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "header", aliceID);
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 1);
    EXPECT_TRUE(m_asked.empty());

    // The requests themselves: by "ID" here, by "screen_name" on sina; a refusal opens no tab.
    UseScriptedServer();
    // One refusal is pushed; both mention requests below end refused, each leaving one message and
    // no tab.
    m_server.Push({200, "<reply><_error type=\"str\">没有这个用户</_error></reply>"});
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention", "bob");
    MakeCurrent(form, atSina);
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention", "bob");
    // The request bodies in order: the facebook lookup first, the sina one second.
    const std::vector<std::string> targets = m_server.Bodies();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0].find("ID=bob"), std::string::npos) << targets[0];
    EXPECT_NE(targets[1].find("screen_name=bob"), std::string::npos) << targets[1];
    // The relay's own text is unknown to the client: its words, the relay's beneath.
    const QString refused = "服务器拒绝了这个请求。\r\n（服务器的说明：没有这个用户）";
    EXPECT_EQ(Texts(), (std::vector<QString>{refused, refused}));
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 0);
}

// For each of the two link kinds a profile tab opens, and inside it the comment button and mention
// links behave as they do on the timeline.
TEST_F(InteractionsTest, ButtonsInAProfileTabWorkLikeTheTimelines) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    // Each literal is copied into a std::string, so the comparison with "mention" below compares
    // text, not pointers.
    for (const std::string category : {"mention", "header"}) {
        SCOPED_TRACE(category);
        const TSNSContext& author = Row(*Find<TSNSViewer>(form, "TimelineViewer"), 0);
        Link(*Find<TSNSViewer>(form, "TimelineViewer"), category,
             category == "mention" ? author.User.ScreenName : author.User.ID);
        auto* profile =
            Find<QTabWidget>(form, "pgExtra")->currentWidget()->findChild<TUserViewer*>();
        ASSERT_NE(profile, nullptr);
        ASSERT_FALSE(profile->TimelineViewer->Contexts.empty());
        TSNSContext& status = Row(*profile->TimelineViewer, 0);
        Click(*profile->TimelineViewer, btComment, status.Node.get());
        EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->currentWidget()->objectName(),
                  QString::fromStdString("comment_" + status.ID));
        // And links in it open further profiles.
        Link(*profile->TimelineViewer, "mention", "bob");
        EXPECT_EQ(CurrentCaption(), "bob");
        // Tabs are closed from the last index down, so each close leaves the lower indices valid.
        for (int i = Find<QTabWidget>(form, "pgExtra")->count() - 1; i >= 0; --i)
            emit Find<QTabWidget>(form, "pgExtra")->tabCloseRequested(i);
    }
    EXPECT_TRUE(m_asked.empty());
}

// Each tooltip names its key, and the key does the work: F5 refreshes, Ctrl+Return posts and adds
// one row, and Esc hides the composer. In the repost dialog, Ctrl with the keypad Enter key posts
// too.
TEST_F(InteractionsTest, EachShortcutTriggersItsAction) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    ShowActive(form);
    EXPECT_EQ(Find<QPushButton>(form, "btnTimelineRefresh")->toolTip(), "刷新（F5）");
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->toolTip(),
              "发表（Ctrl+Enter）");
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusCancel->toolTip(),
              "取消（Esc）");

    // Rows and status are cleared first, so only the F5 refresh can fill them and set the success
    // text.
    Find<TSNSViewer>(form, "TimelineViewer")->ClearContexts();
    form.SetStatus("", false);
    QTest::keyClick(&form, Qt::Key_F5);
    ASSERT_TRUE(ProcessUntil([&] { return form.StatusBar->text() == "更新成功！"; }));
    EXPECT_FALSE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());

    Find<QPushButton>(form, "btnUpdateStatus")->click();
    QTest::keyClicks(Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus, "shortcut post");
    const size_t rows = Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size();
    QTest::keyClick(Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus, Qt::Key_Return,
                    Qt::ControlModifier);
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});
    // The posted status shows up as one extra row with no further refresh.
    EXPECT_EQ(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size(), rows + 1);
    QTest::keyClick(Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus, Qt::Key_Escape);
    EXPECT_TRUE(Find<TFrameInput>(form, "frmUpdateStatus")->isHidden());

    // In the repost dialog Ctrl+Enter posts as well.
    TRetweetForm dialog;
    dialog.SetText("shortcut repost");
    ShowActive(dialog);
    // Cleared here because the window's own post above is already in m_asked.
    m_asked.clear();
    QTest::keyClick(dialog.frmInput->reUpdateStatus, Qt::Key_Enter, Qt::ControlModifier);
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});
    QTest::keyClick(dialog.frmInput->reUpdateStatus, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
}

// First, the comment request waits 600 ms on the scripted server while a timer closes the profile
// tab after 200 ms, with the profile viewer that sent the click still inside its handler. Then an
// account switch fires while a profile tab for bob is being built, and no tab of the old account
// appears.
TEST_F(InteractionsTest, ClosingATabWhileItsClickWaitsAndAnAccountSwitchDuringABuild) {
    TMainForm& form = SignedIn({&TMainForm::LoginTwitter, &TMainForm::LoginSina});
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention",
         Row(*Find<TSNSViewer>(form, "TimelineViewer"), 0).User.ScreenName);
    auto* profile = Find<QTabWidget>(form, "pgExtra")->currentWidget()->findChild<TUserViewer*>();
    ASSERT_NE(profile, nullptr);
    ASSERT_FALSE(profile->TimelineViewer->Contexts.empty());
    // Watches the profile page, which must be destroyed once the waiting click has returned.
    QPointer<QWidget> page = Find<QTabWidget>(form, "pgExtra")->currentWidget();

    // The comment request waits; the profile tab, whose viewer sent the click, is closed.
    const std::string relay = IntfSmartURL;
    UseScriptedServer();
    // A 600 ms delay and the same None error a network without threads gives, so the tab opens
    // with the status alone.
    m_server.Push(
        {200, "<reply><_error type=\"str\">None</_error></reply>", "text/xml; charset=utf-8", 600});
    QTimer::singleShot(200, &form,
                       [&] { emit Find<QTabWidget>(form, "pgExtra")->tabCloseRequested(0); });
    TSNSContext& status = Row(*profile->TimelineViewer, 0);
    // Copied now: the row belongs to the profile viewer, which the timer destroys before Click
    // returns.
    const std::string id = status.ID;
    Click(*profile->TimelineViewer, btComment, status.Node.get());
    // The thread opened from the copy of the status; the closed page is gone once nothing waits.
    EXPECT_EQ(TabNames(), std::vector<QString>{QString::fromStdString("comment_" + id)});
    EXPECT_TRUE(page.isNull());

    // An account switch while a profile tab is built: no tab of the old account appears.
    IntfSmartURL = relay;
    // A zero-delay timer runs only when events are processed, which happens while the link handler
    // waits for its lookup, so the switch lands mid-build.
    QTimer::singleShot(0, &form, [&] { MakeCurrent(form, atTwitter); });
    Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention", "bob");
    EXPECT_EQ(CurrentAccount->AccountType, atTwitter);
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 0);
    EXPECT_TRUE(m_asked.empty());
}

// Random clicks, links, tab closes, polls, reposts and account switches, many of them started
// while another waits for the relay. The window must come out sound: run it under ASan too.
TEST_F(InteractionsTest, RandomActionsDuringWaitsLeaveASoundWindow) {
    // Fires 80 actions of nine kinds from timers 0..29 ms apart, often while others wait: comment
    // clicks, mention and header links, tab closes, polls, account switches, refreshes,
    // notification jumps and reposts. Afterwards the user must still be signed in, no tab name may
    // repeat, every tab must hold a viewer frame and one more thread must open.
    TMainForm& form =
        SignedIn({&TMainForm::LoginTwitter, &TMainForm::LoginFacebook, &TMainForm::LoginSina});
    // Stopped so that polls come only from kind 4.
    Find<QTimer>(form, "tmrNotify")->stop();
    // A fixed seed, so the same kinds, rows and delays are chosen on every run.
    std::mt19937 random(20261212);
    // Takes the raw draw modulo n, so n must be at least 1; row and the tab-close and jump cases
    // check for emptiness before calling.
    auto pick = [&](size_t n) { return size_t(random() % n); };
    auto row = [&](TSNSViewer& viewer) -> TSNSContext* {
        return viewer.Contexts.empty() ? nullptr : &Row(viewer, pick(viewer.Contexts.size()));
    };
    // Counts actions scheduled but not yet finished; each timer lowers it after its action, even
    // one that threw.
    int pending = 0;
    auto action = [&](int kind) {
        switch (kind) {
        case 0:
            if (TSNSContext* status = row(*Find<TSNSViewer>(form, "TimelineViewer")))
                Click(*Find<TSNSViewer>(form, "TimelineViewer"), btComment, status->Node.get());
            return;
        case 1:
            Link(*Find<TSNSViewer>(form, "TimelineViewer"), "mention", pick(2) ? "alice" : "bob");
            return;
        case 2:
            if (TSNSContext* status = row(*Find<TSNSViewer>(form, "TimelineViewer")))
                Link(*Find<TSNSViewer>(form, "TimelineViewer"), "header", status->User.ID);
            return;
        case 3:
            if (Find<QTabWidget>(form, "pgExtra")->count() > 0)
                emit Find<QTabWidget>(form, "pgExtra")
                    ->tabCloseRequested(
                        int(pick(size_t(Find<QTabWidget>(form, "pgExtra")->count()))));
            return;
        case 4:
            Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
            return;
        case 5:
            MakeCurrent(form, TAccount_Type(pick(3)));
            return;
        case 6:
            Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
            return;
        case 7:
            if (!Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.empty())
                Find<TNotifyViewer>(form, "NotifyViewer")
                    ->reTextJump(
                        int(pick(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size())));
            return;
        case 8:
            if (TSNSContext* status = row(*Find<TSNSViewer>(form, "TimelineViewer"))) {
                // The repost click opens a modal dialog and waits; this timer, 0..39 ms later,
                // rejects the dialog if it is the active modal widget by then.
                QTimer::singleShot(int(pick(40)), &form, [] {
                    if (auto* dialog =
                            qobject_cast<TRetweetForm*>(QApplication::activeModalWidget()))
                        dialog->reject();
                });
                Click(*Find<TSNSViewer>(form, "TimelineViewer"), btRetweet, status->Node.get());
            }
            return;
        }
    };
    for (int step = 0; step < 80; ++step) {
        const int kind = int(pick(9));
        ++pending;
        QTimer::singleShot(int(pick(30)), &form, [&, kind] {
            // An exception goes to HandleApplicationException, so one failing action neither
            // escapes the timer callback nor leaves pending raised.
            try {
                action(kind);
            } catch (...) {
                HandleApplicationException(std::current_exception());
            }
            --pending;
        });
        // One step in three waits 0..19 ms, letting earlier timers fire between schedulings.
        if (pick(3) == 0)
            QTest::qWait(int(pick(20)));
    }
    // Up to 60 s for every action to finish; the 50 ms after it lets events those actions queued
    // run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending == 0; }, 60000));
    QTest::qWait(50);

    EXPECT_TRUE(form.SignedIn);
    ASSERT_NE(CurrentAccount, nullptr);
    std::vector<QString> names = TabNames();
    // Sorted so that adjacent_find reports any name present twice.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";
    for (int i = 0; i < Find<QTabWidget>(form, "pgExtra")->count(); ++i)
        EXPECT_NE(Find<QTabWidget>(form, "pgExtra")->widget(i)->findChild<TCustomViewerFrame*>(),
                  nullptr);
    // The window still answers: one more thread opens.
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    if (TSNSContext* status = row(*Find<TSNSViewer>(form, "TimelineViewer"))) {
        Click(*Find<TSNSViewer>(form, "TimelineViewer"), btComment, status->Node.get());
        EXPECT_EQ(form.PageControl->currentWidget(), form.tabExtra);
    }
}

// ---- notifications ----

std::string NotifyReply(int count, int firstId = 1) {
    // Builds a poll reply whose count field is count and whose list holds count mention_status
    // notifications numbered from firstId: NotifyReply(2, 10) gives count 2, texts n10 and n11,
    // and object ids 10 and 11.
    std::string xml = "<reply><counts type=\"dict\"><count type=\"int\">" + std::to_string(count) +
                      "</count></counts><notifies type=\"list\">";
    for (int i = firstId; i < firstId + count; ++i)
        xml += "<notify type=\"dict\"><text type=\"str\">n" + std::to_string(i) +
               "</text><type type=\"str\">mention_status</type><object_id type=\"str\">" +
               std::to_string(i) + "</object_id></notify>";
    return xml + "</notifies></reply>";
}

std::string NotifyText(const TCustomContext& context) {
    return TextAt(static_cast<const TNotifyContext&>(context).Node.get(), "text");
}

// Polls add rows and put the count in the nav caption; a second poll adds no rows and shows 0, and
// opening the page drops the number. Clicking each notification kind twice opens one tab per kind,
// named <type>_<object_id>, and a mention's repost button fills the dialog with the status text.
// Last, the timer itself polls at 20 ms.
TEST_F(InteractionsTest, PollsAppendAndCountAndClicksOpenSharedTabs) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    EXPECT_TRUE(Find<QTimer>(form, "tmrNotify")->isActive());
    EXPECT_EQ(Find<QTimer>(form, "tmrNotify")->interval(), 5000);
    EXPECT_FALSE(form.nbitemNotify->isHidden());
    // Empty, the page says so rather than nothing.
    form.nbitemNotify->click();
    EXPECT_FALSE(Find<QLabel>(form, "lblNotifyEmpty")->isHidden());
    EXPECT_TRUE(Find<QLabel>(form, "lblNotifyEmpty")->text().startsWith("暂时没有新消息。"));

    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    EXPECT_TRUE(Find<QLabel>(form, "lblNotifyEmpty")->isHidden());
    const size_t first = Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size();
    ASSERT_GT(first, 0u);
    EXPECT_EQ(form.nbitemNotify->Caption(), QString("消息(%1)").arg(first));
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    EXPECT_EQ(form.nbitemNotify->Caption(), "消息(0)");
    EXPECT_EQ(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size(), first);

    form.nbitemNotify->click();
    EXPECT_EQ(form.nbitemNotify->Caption(), "消息");
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabNotify);
    EXPECT_EQ(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size(), first);

    // Each kind twice: one tab each, named as the timeline's buttons name theirs.
    for (const std::string type : {"mention_status", "comment"}) {
        for (int twice = 0; twice < 2; ++twice) {
            // Finds the first row of this kind; because of the break, the second pass clicks the
            // same row, which must reuse its tab.
            for (auto& row : Find<TNotifyViewer>(form, "NotifyViewer")->Contexts) {
                const TNodeDict* node = static_cast<TNotifyContext&>(*row).Node.get();
                if (TextAt(node, "type") != type)
                    continue;
                Find<TNotifyViewer>(form, "NotifyViewer")
                    ->OnNotifyClick(Find<TNotifyViewer>(form, "NotifyViewer"),
                                    node->GetByKey("object"), TextAt(node, "object_id"), type);
                EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->currentWidget()->objectName(),
                          QString::fromStdString(type + "_" + TextAt(node, "object_id")));
                break;
            }
        }
    }
    EXPECT_EQ(Find<QTabWidget>(form, "pgExtra")->count(), 2);
    auto* mention = Find<QTabWidget>(form, "pgExtra")->widget(0)->findChild<TStatusViewer*>();
    ASSERT_NE(mention, nullptr);
    EXPECT_NE(Find<QTabWidget>(form, "pgExtra")->widget(1)->findChild<TCommentViewer*>(), nullptr);
    EXPECT_TRUE(m_asked.empty());

    // The mention's buttons work as the timeline's do: 转发 opens the dialog with its text.
    TSNSContext& mentioned = Row(*mention->innerViewer, 0);
    QString reposting;
    // The repost click blocks on the modal dialog, so this timer reads the dialog's text and
    // closes it with Esc.
    QTimer::singleShot(100, &form, [&] {
        auto* dialog = qobject_cast<TRetweetForm*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        reposting = dialog->frmInput->Text();
        QTest::keyClick(dialog->frmInput->reUpdateStatus, Qt::Key_Escape);
    });
    Click(*mention->innerViewer, btRetweet, mentioned.Node.get());
    EXPECT_EQ(reposting.toStdString(), TextAt(DictAt(mentioned.Node.get(), "text"), "text"));

    // The timer itself polls.
    UseScriptedServer();
    m_server.Push({200, NotifyReply(3)});
    // With a 20 ms interval the next tick comes quickly and takes the pushed reply of three.
    Find<QTimer>(form, "tmrNotify")->setInterval(20);
    Find<QTimer>(form, "tmrNotify")->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.nbitemNotify->Caption() == "消息(3)"; }, 5000));
}

// On twitter the notify button is hidden and the timer idle; a manual tick, and another after
// signing out, send no request to the scripted server and add no rows.
TEST_F(InteractionsTest, NoPollWithTwitterOrWithoutAnAccount) {
    TMainForm& form = SignedIn({&TMainForm::LoginTwitter});
    UseScriptedServer();
    m_server.Push({200, NotifyReply(3)});
    EXPECT_TRUE(form.nbitemNotify->isHidden());
    EXPECT_FALSE(Find<QTimer>(form, "tmrNotify")->isActive());
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    form.SignOut();
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    EXPECT_EQ(m_server.RequestCount(), 0);
    EXPECT_TRUE(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.empty());
}

// The first poll waits 800 ms. A tick 200 ms in is skipped rather than sending a second request,
// and a nav click in the same callback still switches pages. Then the account switches to facebook
// while the next poll waits, and that poll's rows and count are dropped, leaving the two rows and
// the caption of the first poll.
TEST_F(InteractionsTest, AWaitingPollSkipsTicksKeepsTheWindowLiveAndAnAccountSwitchDropsIt) {
    TMainForm& form = SignedIn({&TMainForm::LoginFacebook, &TMainForm::LoginSina});
    Find<QTimer>(form, "tmrNotify")->stop();
    UseScriptedServer();
    m_server.Push({200, NotifyReply(2), "text/xml; charset=utf-8", 800});
    m_server.Push({200, NotifyReply(2, 10), "text/xml; charset=utf-8", 800});
    bool clicked = false;
    QTimer::singleShot(200, &form, [&] {
        Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer(); // skipped
        form.nbitemmanage->click();
        clicked = form.PageControl->currentWidget() == form.tabManagement;
    });
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(m_server.RequestCount(), 1);
    EXPECT_EQ(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size(), 2u);

    // The account changes while the poll waits: its rows are not the new account's.
    SelectFirst(form, atFacebook);
    // Selected now and made current 200 ms into the poll below.
    QTimer::singleShot(200, &form, [&] { Find<QPushButton>(form, "btnSetCurrent")->click(); });
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    EXPECT_EQ(CurrentAccount->AccountType, atFacebook);
    EXPECT_EQ(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size(), 2u);
    EXPECT_EQ(form.nbitemNotify->Caption(), "消息(2)");
}

// Two polls of 300 make 600 rows, and the list keeps MaxNotifyRows of the newest. With 500, the
// oldest 100 go and the list runs from n101 to n600. The caption shows the last reply's count,
// 300.
TEST_F(InteractionsTest, TheListKeepsTheNewest500Rows) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    Find<QTimer>(form, "tmrNotify")->stop();
    UseScriptedServer();
    m_server.Push({200, NotifyReply(300, 1)});
    m_server.Push({200, NotifyReply(300, 301)});
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    ASSERT_EQ(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size(), size_t(MaxNotifyRows));
    EXPECT_EQ(NotifyText(*Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.front()), "n101");
    EXPECT_EQ(NotifyText(*Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.back()), "n600");
    EXPECT_EQ(form.nbitemNotify->Caption(), "消息(300)");
}

// A reply that promises three rows but carries two, and one with no count at all, both throw
// EConvertError from the tick; the two rows already added stay, and the caption keeps no number.
TEST_F(InteractionsTest, AShortOrCountlessReplyKeepsWhatWasAddedAndTheCaption) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    Find<QTimer>(form, "tmrNotify")->stop();
    UseScriptedServer();
    std::string shortReply = NotifyReply(2);
    // 19 is the length of <count type="int">2, so only the count's digit changes from 2 to 3.
    shortReply.replace(shortReply.find("<count type=\"int\">2"), 19, "<count type=\"int\">3");
    m_server.Push({200, shortReply});
    m_server.Push({200, "<reply><notifies type=\"list\"/></reply>"});
    // The window's handler ends such a poll without a message.
    EXPECT_THROW(Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer(), EConvertError);
    EXPECT_EQ(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size(), 2u);
    EXPECT_EQ(form.nbitemNotify->Caption(), "消息");
    EXPECT_THROW(Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer(), EConvertError);
    EXPECT_EQ(form.nbitemNotify->Caption(), "消息");
    EXPECT_TRUE(m_asked.empty());
}

// ---- the repost dialog ----

const QString DraftText = QStringLiteral("草稿 kill -9 之前");

QString ComposerDraft() {
    // Path of the composer's draft for the current user and account; CurrentUser and
    // CurrentAccount must both be set.
    return DraftPath(CurrentUser->ID, CurrentAccount->AccountType, CurrentAccount->AccountName,
                     QStringLiteral("status"));
}

// Waits long enough for a draft typed just now to be written.
void WaitForDraftWrite() {
    QTest::qWait(TDraft::DelayMs * 2);
}

// A repost shows the status text. Closing with Esc after an edit keeps the edit as a draft, which
// the next repost shows. A successful post removes the draft, so the third repost shows the
// original text again.
TEST_F(InteractionsTest, TheRepostButtonOpensTheDialogWithTheStatusTextOrItsDraft) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    TSNSContext& status = Row(*Find<TSNSViewer>(form, "TimelineViewer"), 0);
    const QString text = QString::fromStdString(TextAt(DictAt(status.Node.get(), "text"), "text"));
    ASSERT_FALSE(text.isEmpty());
    // Runs Act on the open dialog, then closes it with Esc; gives the text it showed.
    auto repost = [&](std::function<void(TRetweetForm&)> act) {
        QString shown;
        QTimer::singleShot(100, &form, [&] {
            auto* dialog = qobject_cast<TRetweetForm*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            shown = dialog->frmInput->Text();
            act(*dialog);
            QTest::keyClick(dialog->frmInput->reUpdateStatus, Qt::Key_Escape);
        });
        Click(*Find<TSNSViewer>(form, "TimelineViewer"), btRetweet, status.Node.get());
        // Click returns only after the dialog has closed, so no modal widget may be left.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        return shown;
    };
    EXPECT_EQ(repost([](TRetweetForm& dialog) {
                  dialog.frmInput->reUpdateStatus->moveCursor(QTextCursor::End);
                  dialog.frmInput->reUpdateStatus->insertPlainText(" 同意");
                  WaitForDraftWrite();
              }),
              text);
    // The edited text comes back; posted, it is gone.
    EXPECT_EQ(repost([](TRetweetForm& dialog) { dialog.frmInput->btnUpdateStatusOK->click(); }),
              text + " 同意");
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});
    EXPECT_EQ(repost([](TRetweetForm&) {}), text);
}

// The dialog's two lists are labelled for the eye and for screen readers.
TEST_F(InteractionsTest, TheRepostDialogsListsHaveLabels) {
    // Each combo box must be the buddy of a label, whose & marks the mnemonic.
    SignedIn({&TMainForm::LoginSina});
    TRetweetForm dialog;
    std::vector<QString> labelled;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->buddy() == dialog.cbAccountType || label->buddy() == dialog.cbAccountName)
            labelled.push_back(label->text());
    }
    EXPECT_EQ(labelled, (std::vector<QString>{"网络(&N)：", "账号(&A)："}));
}

TEST_F(InteractionsTest, TheDialogListsAccountsPerNetworkAndChecksInOrder) {
    // The dialog opens on the current network, twitter here, with its one account selected and a
    // limit of 140. A 200-character text is refused on sina and twitter and fits bluesky's 300 and
    // facebook's 4096. It posts once on facebook, a second identical post is refused with the text
    // kept, and an empty text gets its own message.
    SignedIn({&TMainForm::LoginSina, &TMainForm::LoginFacebook, &TMainForm::LoginTwitter});
    TRetweetForm dialog;
    EXPECT_EQ(dialog.cbAccountType->currentIndex(), int(atTwitter));
    ASSERT_EQ(dialog.cbAccountName->count(), 1);
    EXPECT_EQ(dialog.cbAccountName->currentIndex(), 0);
    EXPECT_EQ(dialog.cbAccountName->itemText(0),
              QString::fromStdString(CurrentAccount->AccountInfo.ScreenName));
    EXPECT_EQ(dialog.frmInput->MaxCount, 140);

    // 200 characters: too many for sina and twitter, not for facebook.
    const QString text = QString(200, QChar(0x597D));
    dialog.SetText(text);
    for (TAccount_Type type : {atSina, atTwitter}) {
        dialog.cbAccountType->setCurrentIndex(type);
        m_asked.clear();
        dialog.frmInput->btnUpdateStatusOK->click();
        EXPECT_EQ(Texts(), std::vector<QString>{"字数超出限制！"});
    }
    // bluesky is listed last and counts what a person sees: 200 characters fit its 300.
    ASSERT_EQ(dialog.cbAccountType->count(), 4);
    EXPECT_EQ(dialog.cbAccountType->itemText(atBluesky), "bluesky");
    dialog.cbAccountType->setCurrentIndex(atBluesky);
    EXPECT_EQ(dialog.frmInput->MaxCount, 300);
    EXPECT_EQ(dialog.frmInput->TextLength(), 200);
    dialog.cbAccountType->setCurrentIndex(atFacebook);
    EXPECT_EQ(dialog.frmInput->MaxCount, 4096);
    m_asked.clear();
    dialog.frmInput->btnUpdateStatusOK->click();
    // Posted again with the same text the relay refuses the repeat; the dialog keeps it.
    dialog.frmInput->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), (std::vector<QString>{"发表成功！", "请不要重复发表微博！"}));
    EXPECT_EQ(dialog.frmInput->Text(), text);

    dialog.SetText("");
    m_asked.clear();
    dialog.frmInput->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"输入内容不能为空！"});
}

TEST_F(InteractionsTest, ANetworkWithoutAccountsAndARelayRefusal) {
    // With no twitter account, the post asks for one. The relay's refusal on sina shows the
    // client's sentence with the relay's text beneath, under the warning caption. Esc and the
    // cancel button close the dialog, and the server counts only the one refused request.
    SignedIn({&TMainForm::LoginSina});
    TRetweetForm dialog;
    EXPECT_EQ(dialog.cbAccountType->currentIndex(), int(atSina));
    dialog.SetText("转发一下");
    dialog.cbAccountType->setCurrentIndex(atTwitter);
    EXPECT_EQ(dialog.cbAccountName->count(), 0);
    dialog.frmInput->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"请选择一个账号！"});

    dialog.cbAccountType->setCurrentIndex(atSina);
    UseScriptedServer();
    m_server.Push({200, "<reply><_error type=\"str\">内容含有不允许的词</_error>"
                        "<_error_code type=\"int\">5</_error_code></reply>"});
    m_asked.clear();
    dialog.frmInput->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{
                           "服务器拒绝了这个请求。\r\n（服务器的说明：内容含有不允许的词）"});
    EXPECT_EQ(m_asked[0].caption, "警告");

    // Esc and 取消 close the dialog without any request.
    dialog.show();
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &esc);
    EXPECT_FALSE(dialog.isVisible());
    dialog.show();
    dialog.frmInput->btnUpdateStatusCancel->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(m_server.RequestCount(), 1);
}

// ---- drafts ----

TEST_F(InteractionsTest, DraftsFollowTheAccountAndOnlyASuccessfulPostClearsThem) {
    // Drafts are kept per account, survive folding the composer and switching accounts, stay after
    // a refused post and go after a successful one.
    TMainForm& form = SignedIn({&TMainForm::LoginFacebook, &TMainForm::LoginSina});
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->insertPlainText(DraftText);
    WaitForDraftWrite();
    const QString sinaDraft = ComposerDraft();
    ASSERT_TRUE(QFile::exists(sinaDraft));

    // Folded away by showing another page and opened again: the text is back, counted.
    Find<TTimelinePage>(form, "TimelinePage")->ShowComposer(false);
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), DraftText);
    // DraftText has 13 characters, so the counter reads 127/140.
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->lblWordCount->text(),
              QString("%1/140").arg(140 - DraftText.size()));

    // Another account has its own draft; the first one is kept meanwhile.
    MakeCurrent(form, atFacebook);
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), "");
    QTest::keyClicks(Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus, "facebook");
    MakeCurrent(form, atSina);
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), DraftText);

    // A refused post keeps it, a successful one removes it.
    const std::string relay = IntfSmartURL;
    // The scripted refusal keeps the file; back on the relay the post succeeds and the file is
    // removed.
    UseScriptedServer();
    m_server.Push({200, "<reply><_error type=\"str\">稍后再试</_error></reply>"});
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->click();
    EXPECT_TRUE(QFile::exists(sinaDraft));
    IntfSmartURL = relay;
    m_asked.clear();
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});
    EXPECT_FALSE(QFile::exists(sinaDraft));
    // After cancel and reopen nothing is restored, since the draft is gone.
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusCancel->click();
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), "");
}

// The unsent text and the names of the files holding it are the user's business alone.
TEST_F(InteractionsTest, DraftsArePrivateNamedOpaquelyAndMovedFromTheirFormerNames) {
    // Draft files and their folder must be owner-only, and no name may contain the user's ID or an
    // account name, plain or in hex. A draft saved under the older readable name is moved to the
    // new one when its account becomes current.
    TMainForm& form = SignedIn({&TMainForm::LoginFacebook, &TMainForm::LoginSina});
    const auto hex = [](const std::string& text) {
        return QString::fromLatin1(QByteArray::fromStdString(text).toHex());
    };
    // A draft of the facebook account kept by an earlier version, under readable names.
    TAccount& facebook = *CurrentUser->GetAccount(atFacebook, 0);
    // The older naming: hex of the user ID, the account type as a number and hex of the account
    // name.
    const QString former = QStringLiteral("./Drafts/%1_%2_%3_status.txt")
                               .arg(hex(CurrentUser->ID))
                               .arg(int(atFacebook))
                               .arg(hex(facebook.AccountName));
    QDir().mkpath("./Drafts");
    QFile file(former);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept before");
    file.close();

    // Under umask 022 new files would be group- and world-readable, so passing the owner-only
    // checks below needs permissions narrower than the mask gives; the old mask is restored after.
    const mode_t saved = ::umask(022);
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->insertPlainText(DraftText);
    WaitForDraftWrite();
    MakeCurrent(form, atFacebook);
    ::umask(saved);
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), "kept before");
    EXPECT_FALSE(QFile::exists(former));

    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status("Drafts").permissions() & fs::perms::mask, fs::perms::owner_all);
    int drafts = 0;
    for (const auto& entry : fs::directory_iterator("Drafts")) {
        const QString name = QString::fromStdString(entry.path().filename().string());
        SCOPED_TRACE(name.toStdString());
        ++drafts;
        EXPECT_EQ(entry.status().permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write);
        for (const std::string& secret : {CurrentUser->ID, facebook.AccountName,
                                          CurrentUser->GetAccount(atSina, 0)->AccountName}) {
            EXPECT_FALSE(name.contains(QString::fromStdString(secret), Qt::CaseInsensitive));
            EXPECT_FALSE(name.contains(hex(secret), Qt::CaseInsensitive));
        }
    }
    // Sina's typed draft and facebook's moved one.
    EXPECT_EQ(drafts, 2);
}

// 取消 is deliberate: the text and its draft go, and the composer opens empty at 140/140.
TEST_F(InteractionsTest, CancelDiscardsTheComposersTextAndDraft) {
    TMainForm& form = SignedIn({&TMainForm::LoginSina});
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->insertPlainText(DraftText);
    WaitForDraftWrite();
    const QString draft = ComposerDraft();
    ASSERT_TRUE(QFile::exists(draft));
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusCancel->click();
    EXPECT_FALSE(QFile::exists(draft));
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), "");
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->lblWordCount->text(), "140/140");
    // Nothing comes back later either: no write was left waiting.
    QTest::qWait(TDraft::DelayMs * 2);
    EXPECT_FALSE(QFile::exists(draft));
}

// The client of the test below: signs in as the remembered user, types into the composer and
// runs until it is killed. Skipped unless started by that test.
TEST(DraftChild, TypesAndWaitsToBeKilled) {
    // Runs only in the child QProcess started by ADraftSurvivesAKilledClient, which sets
    // QUILLET_DRAFT_CHILD; the child inherits the parent's working folder and so the config the
    // parent left there.
    if (qEnvironmentVariableIsEmpty("QUILLET_DRAFT_CHILD"))
        GTEST_SKIP() << "run by ADraftSurvivesAKilledClient";
    LoadConfig();
    BuildUserURLs();
    TQtMessagePump pump;
    SetMessagePump(&pump);
    SetMessageBoxService([](const QString&, const QString&, int) { return IDOK; });
    TMainForm form;
    // Signs in from the remembered login without any sign-in click.
    ASSERT_TRUE(form.SignedIn);
    form.show();
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->insertPlainText(DraftText);
    // The parent reads this line from the pipe; the flush matters because piped stdout is
    // buffered.
    std::printf("typed\n");
    std::fflush(stdout);
    // Sixty seconds to be killed; reaching FAIL means the parent never killed it.
    QTest::qWait(60000);
    FAIL() << "was not killed";
}

// Signs in with remember-login checked and closes the window, then runs this test binary filtered
// to DraftChild. It waits for "typed", gives the draft's delayed write time, and SIGKILLs the
// child so nothing runs at exit. A new window must sign in on its own and show the draft.
TEST_F(InteractionsTest, ADraftSurvivesAKilledClient) {
    {
        TMainForm& form = SignedIn({&TMainForm::LoginSina});
        Find<QCheckBox>(form, "ckbRememberLogin")->click();
        // The window is destroyed before the child starts, so only the child's window is open
        // while it runs.
        m_form.reset();
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLET_DRAFT_CHILD", "1");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=DraftChild.TypesAndWaitsToBeKilled"});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray output;
    // Reads until the child reports typing, giving up after 20 s without output.
    while (!output.contains("typed\n") && child.waitForReadyRead(20000))
        output += child.readAllStandardOutput();
    ASSERT_TRUE(output.contains("typed\n")) << output.toStdString();
    // Typed, then given the moment a draft waits before it is written.
    QThread::msleep(TDraft::DelayMs * 3);
    ::kill(pid_t(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    // A killed child reports CrashExit, which shows it did not exit on its own.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    TMainForm& again = Open();
    ASSERT_TRUE(again.SignedIn);
    Find<QPushButton>(again, "btnUpdateStatus")->click();
    EXPECT_EQ(Find<TFrameInput>(again, "frmUpdateStatus")->Text(), DraftText);
}

} // namespace
} // namespace quillet::test

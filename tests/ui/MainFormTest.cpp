/*
 * Tests of the main window and its parts, driven through their Qt widgets. They cover starting
 * signed out, page switching, the width limit, the status line and its busy animation, how errors
 * are reported, the sign-in cases, the composer's counter and limits, choosing and deleting
 * accounts, timeline fills and what interrupts them, keyboard travel and screen-reader names, and
 * the client as the demo script configures it. ShellTest runs without a relay; the SignedInTest,
 * ScriptedTest, ExpiringTest and DemoLayoutTest fixtures supply one, a scripted server or the demo
 * setup. The boxes the window raises are read back from m_asked (text, caption, flags) and
 * answered in turn from m_answers, so each test sets m_answers before a click that asks.
 */
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "tests/support/HttpClient.h"
#include "tests/ui/LoginTestSupport.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/FrmRetweet.h"
#include "ui/PluginPage.h"
#include "views/TimelineFill.h"
#include "views/ViewerClasses.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>

namespace quillet::test {
namespace {

// ---- without a relay ----

class ShellTest : public WindowTest {
protected:
    // The work folder is made first: the configuration is loaded and the user URLs are built
    // inside it, and only then is the window fixture set up. The first test relies on this order
    // when it asserts that no Main.INI exists yet.
    void SetUp() override {
        m_work = std::make_unique<WorkFolder>("quillet-ui");
        LoadConfig();
        BuildUserURLs();
        WindowTest::SetUp();
    }
    // Tears down in the reverse order of SetUp: the window goes first, then the configuration is
    // saved, and the work folder is released last.
    void TearDown() override {
        WindowTest::TearDown();
        SaveConfig();
        m_work.reset();
    }
    // Owns the work folder for the whole test. TearDown resets it only after SaveConfig has run.
    std::unique_ptr<WorkFolder> m_work;
};

// A first start with no configuration file: the window opens signed out on the sign-in page, asks
// nothing, and lays out its navigation, sign-in pictures and account tabs in a fixed order.
TEST_F(ShellTest, StartWithoutMainIniIsSignedOutOnTheSignInPage) {
    // Precondition: the fresh work folder holds no configuration, so nothing is remembered from an
    // earlier run.
    ASSERT_FALSE(std::filesystem::exists("Main.INI"));
    TMainForm& form = Open();
    ExpectSignedOut(form);
    EXPECT_EQ(form.windowTitle(), "Quillet集成系统 Alpha 1.0");
    // Signed out, the composer frame stays folded and only its opening button shows. The busy
    // strip is hidden, "remember" is unticked and the delete button is still enabled.
    EXPECT_TRUE(Find<TFrameInput>(form, "frmUpdateStatus")->isHidden());
    EXPECT_FALSE(Find<QPushButton>(form, "btnUpdateStatus")->isHidden());
    EXPECT_TRUE(form.GifStatus->isHidden());
    EXPECT_FALSE(Find<QCheckBox>(form, "ckbRememberLogin")->isChecked());
    EXPECT_TRUE(Find<QPushButton>(form, "btnDeleteAccount")->isEnabled());

    // The groups and items of the navigation bar, in order.
    std::vector<QString> captions;
    // Flattens the bar in display order: each group's caption, followed by the captions of its
    // items.
    for (TNavBarGroup* group : form.NavBar->Groups) {
        captions.push_back(group->Caption());
        for (TNavBarItem* item : group->Items)
            captions.push_back(item->Caption());
    }
    EXPECT_EQ(captions, (std::vector<QString>{"账户", "登录", "管理", "个人中心", "主页", "消息",
                                              "个人信息", "扩展应用", "应用管理"}));
    // The sign-in pictures: twitter, sina, facebook, bluesky from left to right, each named by
    // its network and drawn.
    EXPECT_EQ(form.LoginSina->property("tag").toInt(), atSina);
    EXPECT_EQ(form.LoginTwitter->property("tag").toInt(), atTwitter);
    EXPECT_EQ(form.LoginFacebook->property("tag").toInt(), atFacebook);
    EXPECT_EQ(form.LoginBluesky->property("tag").toInt(), atBluesky);
    EXPECT_EQ(form.LoginSina->accessibleName(), "新浪微博");
    EXPECT_EQ(form.LoginTwitter->accessibleName(), "twitter");
    EXPECT_EQ(form.LoginFacebook->accessibleName(), "facebook");
    EXPECT_EQ(form.LoginBluesky->accessibleName(), "bluesky");
    EXPECT_FALSE(form.LoginSina->icon().isNull());
    EXPECT_FALSE(form.LoginBluesky->icon().isNull());
    // Positions are only meaningful once the form is shown and its layouts have run, so pending
    // events are processed before anything is measured.
    form.show();
    ProcessPending();
    // Maps each widget's origin into form coordinates so pictures inside nested layouts can be
    // compared left to right.
    const auto left = [&](const QWidget* w) { return w->mapTo(&form, QPoint()).x(); };
    EXPECT_LT(left(form.LoginTwitter), left(form.LoginSina));
    EXPECT_LT(left(form.LoginSina), left(form.LoginFacebook));
    EXPECT_LT(left(form.LoginFacebook), left(form.LoginBluesky));
    // The accounts tab has one list per network, bluesky's last.
    QStringList tabs;
    // Reads the caption of every tab of the accounts page in index order.
    for (int i = 0; i < Find<QTabWidget>(form, "pgManagement")->count(); ++i)
        tabs << Find<QTabWidget>(form, "pgManagement")->tabText(i);
    EXPECT_EQ(tabs, (QStringList{"新浪微博", "twitter", "facebook", "bluesky"}));
    // The tab index equals the account type value (atBluesky picks bluesky's list), so the type
    // enum doubles as the index into this tab widget.
    EXPECT_EQ(Find<QTabWidget>(form, "pgManagement")->widget(atBluesky),
              Find<QListWidget>(form, "lvManageBluesky"));
    // Nothing was asked during start: with no remembered user, no request was made that could
    // fail.
    EXPECT_TRUE(m_asked.empty());
}

// A remembered user whose relay cannot be reached: the start still finishes, signed out, and the
// failure is reported in exactly one box.
TEST_F(ShellTest, ARememberedUserWithTheRelayGoneOpensSignedOutWithTheReason) {
    // Writes the current configuration out first. Main.INI is then overwritten with a relay
    // address the test expects to refuse the connection plus a remembered user, and both are
    // reloaded before the window opens.
    SaveConfig();
    std::ofstream("Main.INI") << "[URL]\nHost_URL=http://127.0.0.1:9\n[Data]\nUser=0123abcd\n";
    LoadConfig();
    BuildUserURLs();
    TMainForm& form = Open();
    ExpectSignedOut(form);
    // Exactly one box, the connect message. Its text starts with the relay's base URL, so only the
    // prefix is compared.
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_TRUE(m_asked[0].text.startsWith("网络连接失败，无法连接到网址：\r\nhttp://127.0.0.1:9/"))
        << m_asked[0].text.toStdString();
}

// ShowPage must leave one page visible and make it the tab widget's current page, whichever page
// was shown before it.
TEST_F(ShellTest, ShowPageLeavesExactlyOnePageVisible) {
    TMainForm& form = Open();
    for (QWidget* page : {form.tabNotify, form.tabLogin, form.tabTimeline, form.tabManagement,
                          form.tabExtra, form.tabPluginMgr, form.tabMyInfo}) {
        form.ShowPage(page);
        EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{page});
        EXPECT_EQ(form.PageControl->currentWidget(), page);
    }
    // The tab widget's own tab bar stays hidden, so pages change only through ShowPage and the
    // navigation items.
    EXPECT_TRUE(form.PageControl->tabBar()->isHidden());
    // The navigation items switch pages without loading anything.
    form.nbitemInfo->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabMyInfo});
    form.nbitemmanage->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabManagement});
    form.nbitemtimeline->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabTimeline});
    form.nbitemPluginManage->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabPluginMgr});
    // The account name label acts as a link to the accounts page.
    form.lblAccountName->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabManagement});
    // Signed out, "登录" shows the sign-in page and asks nothing.
    form.nbitemlogin->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabLogin});
    EXPECT_TRUE(m_asked.empty());
}

// FormCanResize accepts a new size only when its width is at least 685; height is never a limit.
// 684 is refused, while 685 is accepted even at height 10.
TEST_F(ShellTest, TheWindowIsNeverNarrowerThan685) {
    TMainForm& form = Open();
    EXPECT_FALSE(form.FormCanResize(684, 516));
    EXPECT_TRUE(form.FormCanResize(685, 516));
    EXPECT_TRUE(form.FormCanResize(685, 10));
    EXPECT_TRUE(form.FormCanResize(2000, 3000));
    form.show();
    ProcessPending();
    // With the form shown, a resize to 600 wide is held at the minimum width, but the asked height
    // of 900 is kept.
    form.resize(600, 900);
    ProcessPending();
    EXPECT_GE(form.frameGeometry().width(), 685);
    EXPECT_EQ(form.height(), 900);
    form.resize(800, 120);
    ProcessPending();
    EXPECT_EQ(form.width(), 800);
    EXPECT_EQ(form.height(), 120);
}

// A busy status shows the animated strip beside the text; an idle one hides it and stops the
// movie.
TEST_F(ShellTest, StatusLineTextAndBusyAnimation) {
    TMainForm& form = Open();
    form.show();
    form.SetStatus("更新时间线……", true);
    EXPECT_EQ(form.StatusBar->text(), "更新时间线……");
    EXPECT_FALSE(form.GifStatus->isHidden());
    EXPECT_TRUE(form.GifStatusMovie->isValid());
    EXPECT_EQ(form.GifStatusMovie->state(), QMovie::Running);
    // More than one frame shows that an animation was loaded, not a single still image.
    EXPECT_GT(form.GifStatusMovie->frameCount(), 1);
    // Empty text with busy false clears the line and stops the strip.
    form.SetStatus("", false);
    EXPECT_EQ(form.StatusBar->text(), "");
    EXPECT_TRUE(form.GifStatus->isHidden());
    EXPECT_EQ(form.GifStatusMovie->state(), QMovie::NotRunning);
}

// AppEventException maps three error types to a warning box and drops every other kind silently.
// In each case it stops the busy strip and leaves the status text alone.
TEST_F(ShellTest, EachErrorTypeHasItsMessageAndOthersAreDropped) {
    TMainForm& form = Open();
    // Pairs a stored exception with the box text it should produce.
    struct Case {
        std::exception_ptr error;
        QString message; // empty: no box
    };
    // The connect message is a fixed prefix, the URL that failed and a fixed request to check the
    // network, joined by CRLF.
    const QString connect =
        "网络连接失败，无法连接到网址：\r\nhttp://127.0.0.1:9/user/query\r\n请检查网络连接！";
    // The cases run from the three reported types to four that must raise no box, among them a
    // plain runtime_error and a non-exception int.
    const Case cases[] = {
        {std::make_exception_ptr(EConnectError("http://127.0.0.1:9/user/query")), connect},
        {std::make_exception_ptr(ERateLimitError()), "啊哦，您的访问次数过于频繁，请稍后再操作！"},
        {std::make_exception_ptr(EAccountExpiredError()),
         "当前账户的授权已过期！请切换用户或者重新登录！"},
        {std::make_exception_ptr(EAbort()), ""},
        {std::make_exception_ptr(EConvertError("not a number")), ""},
        {std::make_exception_ptr(std::runtime_error("anything")), ""},
        {std::make_exception_ptr(42), ""},
    };
    for (const Case& c : cases) {
        // Cleared on each pass so every case sees only its own boxes.
        m_asked.clear();
        // Each case starts busy, so the test can see the handler stop the strip even when it shows
        // no box.
        form.SetStatus("提交数据中……", true);
        form.AppEventException(c.error);
        if (c.message.isEmpty()) {
            // The streamed message is built only when the expectation fails, and then m_asked is
            // non-empty, so front() has an element.
            EXPECT_TRUE(m_asked.empty()) << m_asked.front().text.toStdString();
        } else {
            ASSERT_EQ(m_asked.size(), 1u);
            EXPECT_EQ(m_asked[0].text, c.message);
            EXPECT_EQ(m_asked[0].caption, "警告");
            // Reported errors use an OK button with the warning icon.
            EXPECT_EQ(m_asked[0].flags, MB_OK | MB_ICONWARNING);
        }
        EXPECT_TRUE(form.GifStatus->isHidden()) << c.message.toStdString();
        // The busy strip stops; the text stays as the failed action left it.
        EXPECT_EQ(form.StatusBar->text(), "提交数据中……");
    }
}

// Exceptions thrown inside deferred calls still reach the window's handler: the rate-limit one is
// shown and the runtime_error is dropped.
TEST_F(ShellTest, AnExceptionInADeferredCallReachesTheWindowAndStopsTheBusyStatus) {
    TMainForm& form = Open();
    form.SetStatus("更新时间线……", true);
    // Two deferred calls are queued in order: the first throws a reported type, the second an
    // unreported one.
    RunDeferred([] { throw ERateLimitError(); });
    RunDeferred([] { throw std::runtime_error("dropped"); });
    // Waits until the box is up and the strip is gone. ProcessPending then drains the second call,
    // so Texts() proves only one box came of both.
    ASSERT_TRUE(ProcessUntil([&] { return !m_asked.empty() && form.GifStatus->isHidden(); }));
    ProcessPending();
    EXPECT_EQ(Texts(), std::vector<QString>{"啊哦，您的访问次数过于频繁，请稍后再操作！"});
    EXPECT_EQ(form.GifStatusMovie->state(), QMovie::NotRunning);
}

// Each network picture on the sign-in page has its name written beneath it.
TEST_F(ShellTest, TheSignInPicturesHaveTheirNamesBeneath) {
    // Captions are only laid out once the form is shown, so pending events are processed before
    // positions are read.
    TMainForm& form = Open();
    form.show();
    ProcessPending();
    for (QPushButton* picture :
         {form.LoginTwitter, form.LoginSina, form.LoginFacebook, form.LoginBluesky}) {
        // Each caption label is found by its picture's object name with "Caption" appended.
        const auto* caption = form.findChild<QLabel*>(picture->objectName() + "Caption");
        ASSERT_NE(caption, nullptr) << picture->objectName().toStdString();
        EXPECT_EQ(caption->text(), picture->accessibleName());
        EXPECT_TRUE(caption->isVisible());
        // Both rectangles are mapped into form coordinates so they compare even across layouts.
        const QRect shown(picture->mapTo(&form, QPoint()), picture->size());
        const QRect under(caption->mapTo(&form, QPoint()), caption->size());
        // The caption's top must lie below the picture's bottom, and the two horizontal centres
        // may differ by at most 2 pixels, which absorbs rounding in centring.
        EXPECT_GT(under.top(), shown.bottom());
        EXPECT_LE(std::abs(under.center().x() - shown.center().x()), 2);
    }
}

// The sign-in pictures come drawn at their size, made in the build: each looks exactly as its
// original did when the icon scaled it down at the first paint.
TEST_F(ShellTest, TheSignInPicturesLookAsTheirOriginalsScaled) {
    // Each picture's icon must match its resource image as QIcon would scale it to the button's
    // icon size.
    TMainForm& form = Open();
    const std::pair<QPushButton*, QString> pictures[] = {{form.LoginTwitter, "LoginTwitter"},
                                                         {form.LoginSina, "LoginSina"},
                                                         {form.LoginFacebook, "LoginFacebook"},
                                                         {form.LoginBluesky, "LoginBluesky"}};
    for (const auto& [button, name] : pictures) {
        // The unscaled original comes from the ":/quillet/" resource path, under the same name as
        // the button.
        const QPixmap original(":/quillet/" + name + ".png");
        ASSERT_FALSE(original.isNull()) << name.toStdString();
        // The expected image is what QIcon makes of the original at the button's icon size, while
        // the drawn image is what the button's own icon gives at that size.
        const QImage expected = QIcon(original).pixmap(button->iconSize()).toImage();
        const QImage drawn = button->icon().pixmap(button->iconSize()).toImage();
        // The drawn picture is 112 by 112. Both images are brought to RGB32 so the comparison
        // looks at pixels, not at differing formats.
        EXPECT_EQ(drawn.size(), QSize(112, 112)) << name.toStdString();
        EXPECT_EQ(drawn.convertToFormat(QImage::Format_RGB32),
                  expected.convertToFormat(QImage::Format_RGB32))
            << name.toStdString();
    }
}

// Items run their handler when clicked; an item made with a null handler can be clicked and does
// nothing. A caption change also renames the item for screen readers, and folding or hiding a
// group hides its items.
TEST(NavBar, GroupsFoldAndHideItemsRunTheirHandlers) {
    TNavBar bar;
    TNavBarGroup* group = bar.AddGroup("账户");
    int clicks = 0;
    TNavBarItem* item = group->AddItem("登录", [&] { ++clicks; });
    TNavBarItem* other = group->AddItem("管理", nullptr);
    bar.show();
    item->click();
    other->click();
    // Only the first item counts the click, since the second was given no handler.
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(item->accessibleName(), "登录");
    item->SetCaption("退出登录");
    EXPECT_EQ(item->Caption(), "退出登录");
    EXPECT_EQ(item->accessibleName(), "退出登录");

    // Folding the group hides its items; unfolding shows them again.
    group->SetExpanded(false);
    EXPECT_FALSE(group->Expanded());
    EXPECT_FALSE(item->isVisible());
    group->SetExpanded(true);
    EXPECT_TRUE(item->isVisible());
    // Hiding a sibling item leaves the other visible, while hiding the whole group hides every
    // item in it.
    other->hide();
    EXPECT_TRUE(item->isVisible());
    group->hide();
    EXPECT_FALSE(item->isVisible());
}

// The counter shows MaxCount minus the editor's length in UTF-16 code units, and it can go below
// zero.
TEST(FrameInput, CounterCountsUtf16UnitsAgainstMaxCount) {
    TFrameInput frame;
    frame.MaxCount = 140;
    frame.ResetInput();
    EXPECT_EQ(frame.lblWordCount->text(), "140/140");
    frame.reUpdateStatus->setPlainText("0123456789");
    // Ten ASCII characters are 10 units, so 140 - 10 = 130.
    EXPECT_EQ(frame.lblWordCount->text(), "130/140");
    frame.reUpdateStatus->setPlainText(QString(143, QChar(0x4E2D)));
    // 143 CJK characters are 143 units, so 140 - 143 = -3. The negative value is shown rather than
    // clamped.
    EXPECT_EQ(frame.lblWordCount->text(), "-3/140");
    // A character outside the Basic Multilingual Plane is two code units.
    frame.reUpdateStatus->setPlainText(QString::fromUtf8("😀"));
    // The emoji is a surrogate pair, 2 units, so 140 - 2 = 138.
    EXPECT_EQ(frame.lblWordCount->text(), "138/140");
    // MaxCount alone does not refresh the counter; ResetInput does, and empties the editor.
    frame.MaxCount = 4096;
    // The label still shows the old limit until ResetInput recomputes it.
    EXPECT_EQ(frame.lblWordCount->text(), "138/140");
    frame.ResetInput();
    EXPECT_EQ(frame.Text(), "");
    EXPECT_EQ(frame.lblWordCount->text(), "4096/4096");
    EXPECT_EQ(frame.btnUpdateStatusOK->text(), "发表");
    EXPECT_EQ(frame.btnUpdateStatusCancel->text(), "取消");
}

// With a Bluesky account the counter counts characters as a person sees them, against 300.
// SetAccountType also brings back the limit of another network.
TEST(FrameInput, BlueskyCountsWhatAPersonSeesAgainstThreeHundred) {
    TFrameInput frame;
    frame.SetAccountType(atBluesky);
    frame.ResetInput();
    EXPECT_EQ(frame.lblWordCount->text(), "300/300");
    // A family of four, a flag and a skin-toned thumb: three characters, 19 UTF-16 units.
    frame.reUpdateStatus->setPlainText(
        QString::fromUtf8("👨‍👩‍👧‍👦🇯🇵👍🏽"));
    EXPECT_EQ(frame.lblWordCount->text(), "297/300");
    // Back on a UTF-16 network the same text is 19 long.
    frame.SetAccountType(atTwitter);
    EXPECT_EQ(frame.TextLength(), 19);
    EXPECT_EQ(frame.MaxCount, 140);
}

// Goes through the four sign-in cases in order, plus a dialog closed before it finished. All four
// SignIn calls go to the same fixture relay user, which is what makes the later ones hit an owned
// account.
TEST_F(SignedInTest, TheFourSignInCasesAndAClosedDialog) {
    TMainForm& form = Open();

    // A closed dialog changes nothing, and the status line says so.
    m_closeDialog = true;
    form.LoginSina->click();
    EXPECT_EQ(m_dialogs, 1);
    ExpectSignedOut(form);
    EXPECT_EQ(form.StatusBar->text(), "登录未完成，没有添加账号。");
    EXPECT_TRUE(m_asked.empty());
    m_closeDialog = false;

    // Nobody owns the account, nobody is signed in: a new relay user; the page stays.
    SignIn(form.LoginSina);
    EXPECT_EQ(Texts(), std::vector<QString>{"登录成功！"});
    EXPECT_EQ(m_asked[0].caption, "提示");
    ExpectSignedInNav(form);
    ASSERT_NE(CurrentUser, nullptr);
    ASSERT_NE(CurrentAccount, nullptr);
    EXPECT_EQ(CurrentAccount->AccountType, atSina);
    EXPECT_EQ(form.lblAccountName->text(),
              QString::fromStdString(CurrentAccount->AccountInfo.ScreenName));
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabLogin});
    EXPECT_EQ(Cache().UserID(), CurrentUser->ID);
    EXPECT_EQ(Cache().AccountName(), CurrentAccount->AccountName);
    // The Sina list holds the new account under its screen name, with an icon drawn for it.
    EXPECT_EQ(ListCaptions(atSina), std::vector<QString>{"demo"});
    EXPECT_FALSE(Find<TAccountsPage>(form, "AccountsPage")
                     ->AccountListView(atSina)
                     ->item(0)
                     ->icon()
                     .isNull());
    EXPECT_TRUE(form.GifStatus->isHidden());
    // The user ID and the Sina account are kept, so the later cases can check that they survive.
    const std::string userID = CurrentUser->ID;
    TAccount* sina = CurrentAccount;

    // Nobody owns it, a user is signed in: added to that user; the accounts page is shown,
    // the lists refilled, the current account kept.
    SignIn(form.LoginTwitter);
    EXPECT_EQ(Texts(), std::vector<QString>{"账户添加成功！"});
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabManagement});
    EXPECT_EQ(CurrentAccount, sina);
    EXPECT_EQ(CurrentUser->TotalAccountCount(), 2);
    EXPECT_EQ(ListCaptions(atTwitter), std::vector<QString>{"demo"});

    // Owned while signed in (by this very user): refused, nothing changes.
    SignIn(form.LoginSina);
    EXPECT_EQ(Texts(),
              std::vector<QString>{"此账号已被其他用户关联，请 切换用户 或者 重新登录账号！"});
    EXPECT_EQ(CurrentUser->ID, userID);
    EXPECT_EQ(CurrentUser->TotalAccountCount(), 2);
    EXPECT_EQ(CurrentAccount, sina);

    // Owned, nobody signed in: that relay user is signed in, with the accounts page.
    m_answers = {IDYES};
    form.nbitemlogin->click();
    ExpectSignedOut(form);
    // Signing in through an owned account with nobody signed in brings back its owner, and the
    // owner's first account (Sina) becomes current.
    SignIn(form.LoginTwitter);
    EXPECT_EQ(Texts(), std::vector<QString>{"登录成功！"});
    ExpectSignedInNav(form);
    ASSERT_NE(CurrentUser, nullptr);
    EXPECT_EQ(CurrentUser->ID, userID);
    EXPECT_EQ(CurrentAccount->AccountType, atSina) << "the first account is the Sina one";
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabManagement});
    EXPECT_EQ(ListCaptions(atSina), std::vector<QString>{"demo"});
    EXPECT_EQ(ListCaptions(atTwitter), std::vector<QString>{"demo"});
    // Five dialogs: the closed one plus one for each of the four SignIn calls.
    EXPECT_EQ(m_dialogs, 5);
}

// True when some tab has an empty caption. A bar with no tabs returns false and so passes the
// naming check.
bool AnyTabWithoutCaption(const QTabBar& bar) {
    for (int i = 0; i < bar.count(); ++i)
        if (bar.tabText(i).isEmpty())
            return true;
    return false;
}

// Screen readers find every control of every page by a name: its text or what it does.
TEST_F(SignedInTest, EveryControlOnEveryPageHasAName) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    // Every page is opened first, and the composer too, because pages are built only when first
    // needed; otherwise their controls would not exist to be checked.
    for (QAbstractButton* item : {form.nbitemtimeline, form.nbitemNotify, form.nbitemInfo,
                                  form.nbitemmanage, form.nbitemPluginManage}) {
        item->click();
        ProcessPending();
    }
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    std::vector<std::string> unnamed;
    for (QWidget* widget : form.findChildren<QWidget*>()) {
        // Widgets that Tab never reaches, or that already have an accessible name, are skipped.
        if (!(widget->focusPolicy() & Qt::TabFocus) || !widget->accessibleName().isEmpty())
            continue;
        // A button with visible text is read out by that text.
        const auto* button = qobject_cast<QAbstractButton*>(widget);
        if (button && !button->text().isEmpty())
            continue;
        // Tabs are read out by their captions (an empty tab bar offers nothing).
        const auto* tabs = qobject_cast<QTabWidget*>(widget);
        // A tab widget is judged by its own tab bar, and a bare tab bar by itself.
        const QTabBar* bar = tabs ? tabs->tabBar() : qobject_cast<QTabBar*>(widget);
        if (bar && !AnyTabWithoutCaption(*bar))
            continue;
        // Builds a path of class names and parent object names, so a failure shows where the
        // unnamed control sits.
        std::string path = widget->metaObject()->className();
        for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
            path += std::string(" < ") + up->metaObject()->className() + ":" +
                    up->objectName().toStdString();
        unnamed.push_back(path);
    }
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

// A sign-out confirmed while a second account's sign-in is still waiting must leave the window
// signed out, with the status line cleared and the strip hidden.
TEST_F(SignedInTest, SignOutWhileAnAccountIsBeingAddedLeavesTheWindowSignedOut) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    // The sign-out is clicked at the first wait of the sign-in's requests.
    SetAuthorizationService([&](TAccount_Type, std::string& reply) {
        reply = SignInAt(*m_relay, "twitter").reply;
        QTimer::singleShot(0, &form, [&] { form.nbitemlogin->click(); });
        return 1;
    });
    m_asked.clear();
    // The queued sign-out asks for confirmation; IDYES is its answer.
    m_answers = {IDYES};
    form.LoginTwitter->click();
    ProcessPending();
    // The only box is the sign-out question. The late sign-in raises no success box and does not
    // sign the user back in.
    EXPECT_EQ(Texts(), std::vector<QString>{"确定要退出登录吗？"});
    ExpectSignedOut(form);
    EXPECT_EQ(form.StatusBar->text(), "");
    EXPECT_TRUE(form.GifStatus->isHidden());
}

// A refused first sign-in raises no box and leaves everything as it was, including an empty status
// line.
TEST_F(SignedInTest, ARefusedFirstSignInStaysSignedOut) {
    TMainForm& form = Open();
    // Every relay reply becomes this error reply, so the sign-in request is refused.
    m_fixedReply = "<reply><_error type=\"str\">access denied</_error></reply>";
    SignIn(form.LoginFacebook);
    ExpectSignedOut(form);
    EXPECT_TRUE(m_asked.empty());
    EXPECT_EQ(form.StatusBar->text(), "");
    EXPECT_TRUE(form.GifStatus->isHidden());
}

// IDNO at the sign-out question keeps the session and the current account. IDYES empties the
// account lists and the info page header but keeps the remembered user.
TEST_F(SignedInTest, SignOutAsksAndNoKeepsEverything) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    // Ticks "remember" while signed in, which writes the user ID to the configuration.
    Find<QCheckBox>(form, "ckbRememberLogin")->click();
    const std::string id = CurrentUser->ID;
    TAccount* account = CurrentAccount;

    m_asked.clear();
    m_answers = {IDNO};
    form.nbitemlogin->click();
    ASSERT_EQ(Texts(), std::vector<QString>{"确定要退出登录吗？"});
    // The sign-out question has Yes and No buttons and the warning icon.
    EXPECT_EQ(m_asked[0].flags, MB_YESNO | MB_ICONWARNING);
    ExpectSignedInNav(form);
    EXPECT_EQ(CurrentAccount, account);

    m_answers = {IDYES};
    form.nbitemlogin->click();
    ExpectSignedOut(form);
    // After sign-out the Sina, Twitter and Facebook lists are all empty.
    for (TAccount_Type type : {atSina, atTwitter, atFacebook})
        EXPECT_EQ(Find<TAccountsPage>(form, "AccountsPage")->AccountListView(type)->count(), 0);
    EXPECT_TRUE(Find<TUserViewer>(form, "MyInfoViewer")->pnlHeader->isHidden());
    // Signing out does not forget the remembered user.
    EXPECT_EQ(RememberedUser(), id);
}

// A ticked "remember" makes the next window start signed in as that user. Clearing it writes an
// empty value, after which the next start is signed out.
TEST_F(SignedInTest, RememberedUserSignsInAtStartAndForgettingIt) {
    {
        TMainForm& form = Open();
        // Ticked while nobody is signed in: nothing is written.
        Find<QCheckBox>(form, "ckbRememberLogin")->click();
        EXPECT_EQ(RememberedUser(), "<none>");
        Find<QCheckBox>(form, "ckbRememberLogin")->click();
        EXPECT_EQ(RememberedUser(), "");
        SignIn(form.LoginFacebook);
        Find<QCheckBox>(form, "ckbRememberLogin")->click();
        ASSERT_TRUE(Find<QCheckBox>(form, "ckbRememberLogin")->isChecked());
        EXPECT_EQ(RememberedUser(), CurrentUser->ID);
    }
    const std::string id = RememberedUser();
    // Destroying the window clears the current user.
    m_form.reset();
    EXPECT_EQ(CurrentUser, nullptr);

    TMainForm& again = Open();
    ProcessPending();
    ExpectSignedInNav(again);
    ASSERT_NE(CurrentUser, nullptr);
    EXPECT_EQ(CurrentUser->ID, id);
    EXPECT_EQ(CurrentAccount->AccountType, atFacebook);
    EXPECT_EQ(ListCaptions(atFacebook), std::vector<QString>{"demo"});
    // The checkbox is never set from the configuration, so it starts unticked even though a user
    // was remembered.
    EXPECT_FALSE(Find<QCheckBox>(again, "ckbRememberLogin")->isChecked())
        << "never set from the configuration";
    // Signed in at once, the window opens on the home page, filled, not on the sign-in pictures.
    EXPECT_EQ(VisiblePages(again), std::vector<QWidget*>{again.tabTimeline});
    // The home page fills on its own after the automatic sign-in.
    EXPECT_TRUE(
        ProcessUntil([&] { return !Find<TSNSViewer>(again, "TimelineViewer")->Contexts.empty(); }));

    // Ticked, then cleared: the key stays with an empty value and the next start is signed out.
    Find<QCheckBox>(again, "ckbRememberLogin")->click();
    Find<QCheckBox>(again, "ckbRememberLogin")->click();
    EXPECT_EQ(RememberedUser(), "");
    TMainForm& third = Open();
    ExpectSignedOut(third);
}

// btnSetCurrent makes the account selected in any list current: in the session, the cache, the
// name label and the timeline. The notify item and timer follow the account type.
TEST_F(SignedInTest, SetCurrentSelectsTheAccountEverywhere) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginTwitter);
    SignIn(form.LoginFacebook);
    ASSERT_EQ(CurrentUser->TotalAccountCount(), 3);

    // Nothing selected.
    m_asked.clear();
    Find<QPushButton>(form, "btnSetCurrent")->click();
    // With no row selected anywhere, the button only asks for a selection.
    EXPECT_EQ(Texts(), std::vector<QString>{"请先选中一个账号！"});

    // Selecting in one list and then clicking another leaves one selection.
    Find<QListWidget>(form, "lvManageTwitter")->setCurrentRow(0);
    Find<TAccountsPage>(form, "AccountsPage")
        ->lvManageClick(Find<QListWidget>(form, "lvManageTwitter"));
    Find<QListWidget>(form, "lvManageSina")->setCurrentRow(0);
    Find<TAccountsPage>(form, "AccountsPage")
        ->lvManageClick(Find<QListWidget>(form, "lvManageSina"));
    EXPECT_EQ(Find<QListWidget>(form, "lvManageTwitter")->currentRow(), -1);
    EXPECT_EQ(Find<QListWidget>(form, "lvManageSina")->currentRow(), 0);
    // ClearOtherAccountSelections clears every list but the named type's: Twitter's stays, Sina's
    // loses its row.
    Find<TAccountsPage>(form, "AccountsPage")->ClearOtherAccountSelections(atTwitter);
    EXPECT_EQ(Find<QListWidget>(form, "lvManageSina")->currentRow(), -1);

    struct Case {
        QListWidget* list;
        TAccount_Type type;
        bool notify;
    };
    for (const Case& c : {Case{Find<QListWidget>(form, "lvManageTwitter"), atTwitter, false},
                          Case{Find<QListWidget>(form, "lvManageFacebook"), atFacebook, true},
                          Case{Find<QListWidget>(form, "lvManageSina"), atSina, true}}) {
        // A row is put into the timeline before each switch, so the test can see the switch clear
        // it.
        Find<TSNSViewer>(form, "TimelineViewer")
            ->AddContext(*MakeStatusContext(
                *ParseReply("<reply><id type=\"str\">1</id><text type=\"str\">x</text></reply>")));
        c.list->setCurrentRow(0);
        Find<TAccountsPage>(form, "AccountsPage")->lvManageClick(c.list);
        Find<QPushButton>(form, "btnSetCurrent")->click();
        ASSERT_NE(CurrentAccount, nullptr);
        EXPECT_EQ(CurrentAccount->AccountType, c.type);
        EXPECT_EQ(Cache().AccountType(), c.type);
        EXPECT_EQ(form.lblAccountName->text(), "demo");
        EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
        // The notify item and tmrNotify are shown and running for Facebook and Sina accounts but
        // not for Twitter.
        EXPECT_EQ(!form.nbitemNotify->isHidden(), c.notify);
        EXPECT_EQ(Find<QTimer>(form, "tmrNotify")->isActive(), c.notify);
    }
}

// Deleting an account needs a selected row on the active tab and a confirmation. A user's last
// account cannot be deleted, and deleting the current account makes the remaining one current.
TEST_F(SignedInTest, DeleteAskForASelectionAndRefillsTheLists) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    form.ShowPage(form.tabManagement);

    // One account: selecting it leaves "删除账号" disabled.
    Find<QListWidget>(form, "lvManageSina")->setCurrentRow(0);
    EXPECT_FALSE(Find<QPushButton>(form, "btnDeleteAccount")->isEnabled());

    // A second Sina account named "alice" gives the list two rows.
    SignIn(form.LoginSina, "alice");
    EXPECT_EQ(ListCaptions(atSina), (std::vector<QString>{"demo", "alice"}));
    Find<QListWidget>(form, "lvManageSina")->setCurrentRow(-1);
    // The Sina tab is made the active one, so the delete button looks at the Sina list.
    Find<QTabWidget>(form, "pgManagement")->setCurrentIndex(atSina);

    // Nothing selected on the active page.
    m_asked.clear();
    Find<QPushButton>(form, "btnDeleteAccount")->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"请先选中一个账号！"});

    // Two accounts: enabled. "No" keeps the account.
    Find<QListWidget>(form, "lvManageSina")->setCurrentRow(0);
    EXPECT_TRUE(Find<QPushButton>(form, "btnDeleteAccount")->isEnabled());
    m_asked.clear();
    // IDNO at the confirmation keeps both accounts.
    m_answers = {IDNO};
    Find<QPushButton>(form, "btnDeleteAccount")->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"确定要删除账户：demo？"});
    EXPECT_EQ(CurrentUser->TotalAccountCount(), 2);

    // "Yes" deletes the current account: the other one becomes current, the list shows it alone.
    m_asked.clear();
    Find<QPushButton>(form, "btnDeleteAccount")->click();
    // The box texts show the deletion was confirmed and done: the current "demo" account is
    // removed, and "alice" becomes current and fills the list alone.
    EXPECT_EQ(Texts(), (std::vector<QString>{"确定要删除账户：demo？", "删除成功！"}));
    EXPECT_EQ(CurrentUser->TotalAccountCount(), 1);
    EXPECT_EQ(ListCaptions(atSina), std::vector<QString>{"alice"});
    ASSERT_NE(CurrentAccount, nullptr);
    EXPECT_EQ(CurrentAccount->AccountInfo.ScreenName, "alice");
    EXPECT_EQ(form.lblAccountName->text(), "alice");
    Find<QListWidget>(form, "lvManageSina")->setCurrentRow(0);
    EXPECT_FALSE(Find<QPushButton>(form, "btnDeleteAccount")->isEnabled());
}

// The refresh button only queues the fill; the rows appear on later turns of the event loop, and
// the status line ends with the success text.
TEST_F(SignedInTest, RefreshFillsTheTimelineThroughADeferredCall) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    form.nbitemtimeline->click();
    form.SetStatus("", false);
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    // Deferred: nothing has happened inside the click.
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    ASSERT_TRUE(ProcessUntil([&] { return form.StatusBar->text() == "更新成功！"; }));
    EXPECT_FALSE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    EXPECT_TRUE(form.GifStatus->isHidden());
    // Every row of the fill belongs to the current Sina account.
    for (const auto& c : Find<TSNSViewer>(form, "TimelineViewer")->Contexts)
        EXPECT_EQ(static_cast<const TSNSContext&>(*c).AccountType, atSina);
}

// A refresh with the relay stopped reports the connect failure with the relay's base URL, stops
// the busy strip and keeps the session.
TEST_F(SignedInTest, RefreshWithTheRelayGoneShowsTheConnectMessage) {
    TMainForm& form = Open();
    SignIn(form.LoginTwitter);
    m_relay->Stop();
    m_asked.clear();
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(ProcessUntil([&] { return !m_asked.empty(); }));
    EXPECT_TRUE(m_asked[0].text.startsWith("网络连接失败，无法连接到网址：\r\n" +
                                           QString::fromStdString(m_relay->BaseUrl())))
        << m_asked[0].text.toStdString();
    EXPECT_TRUE(form.GifStatus->isHidden());
    EXPECT_TRUE(form.SignedIn);
}

// Tokens that live two seconds.
class ExpiringTest : public SignedInTest {
protected:
    // Set in the constructor so the relay options are in place before the fixture's SetUp starts
    // the relay; tokens then expire after two seconds.
    ExpiringTest() { m_relayArgs = {"--demo", "--token-lifetime", "2"}; }
};

// A refresh with an expired token shows the expiry warning and signs out.
TEST_F(ExpiringTest, AnExpiredAuthorizationIsReportedAndSignsOut) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    ASSERT_TRUE(form.SignedIn);
    // Sleeps 2.5 s, past the relay's 2 s token lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    m_asked.clear();
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(ProcessUntil([&] { return !form.SignedIn; }));
    EXPECT_EQ(Texts(), std::vector<QString>{"当前账户的授权已过期！请切换用户或者重新登录！"});
    ExpectSignedOut(form);
    EXPECT_TRUE(form.GifStatus->isHidden());
}

// Posting checks length, emptiness and duplicates before sending, and the limit comes from the
// current account when the composer opens: 140 for Sina and Twitter, 4096 for Facebook.
TEST_F(SignedInTest, ComposerCountsAndPostsWithinTheAccountsLimit) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    EXPECT_FALSE(Find<TFrameInput>(form, "frmUpdateStatus")->isHidden());
    EXPECT_TRUE(Find<QPushButton>(form, "btnUpdateStatus")->isHidden());
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->lblWordCount->text(), "140/140");

    // 139 CJK characters plus "!" are exactly 140 units, which fits the 140 limit.
    const QString chinese140 = QString(139, QChar(0x4F60)) + "!";
    struct Case {
        QString text;
        QString message;
        bool added;
    };
    // 141 characters is one over; an empty text is refused; 140 is posted; the same 140 again is
    // refused as a repeat; three spaces are not empty and are posted.
    const Case cases[] = {
        {QString(141, QChar(0x4F60)), "字数超出限制！", false},
        {"", "输入内容不能为空！", false},
        {chinese140, "发表成功！", true},
        {chinese140, "请不要重复发表微博！", false},
        {"   ", "发表成功！", true},
    };
    for (const Case& c : cases) {
        m_asked.clear();
        const size_t rows = Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size();
        Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->setPlainText(c.text);
        Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->click();
        EXPECT_EQ(Texts(), std::vector<QString>{c.message}) << c.text.size();
        // A row is added to the timeline only when the post succeeded.
        EXPECT_EQ(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size(),
                  rows + (c.added ? 1 : 0));
        // The composer stays open and keeps its text either way.
        EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), c.text);
        EXPECT_FALSE(Find<TFrameInput>(form, "frmUpdateStatus")->isHidden());
    }
    // front() is the newest row, the last post, and it belongs to the Sina account.
    const auto& posted = static_cast<const TSNSContext&>(
        *Find<TSNSViewer>(form, "TimelineViewer")->Contexts.front());
    EXPECT_EQ(posted.AccountType, atSina);

    // "取消" folds the composer away; opening it again starts empty.
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusCancel->click();
    EXPECT_TRUE(Find<TFrameInput>(form, "frmUpdateStatus")->isHidden());
    EXPECT_FALSE(Find<QPushButton>(form, "btnUpdateStatus")->isHidden());
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), "");
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->lblWordCount->text(), "140/140");

    // The limit follows the account current when the composer opens: facebook takes 4096.
    SignIn(form.LoginFacebook);
    Find<QListWidget>(form, "lvManageFacebook")->setCurrentRow(0);
    Find<QPushButton>(form, "btnSetCurrent")->click();
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TTimelinePage>(form, "TimelinePage")->ShowComposer(true);
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->lblWordCount->text(), "4096/4096");
    Find<TFrameInput>(form, "frmUpdateStatus")
        ->reUpdateStatus->setPlainText(QString(4096, QChar('a')));
    // 4096 ASCII characters fill the Facebook limit exactly: 4096 - 4096 = 0, and the post goes
    // through.
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->lblWordCount->text(), "0/4096");
    m_asked.clear();
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});
    // The switch to Facebook cleared the timeline, so the new post is its only row.
    EXPECT_EQ(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size(), 1u);

    // A Twitter account counts against 140.
    SignIn(form.LoginTwitter);
    Find<QListWidget>(form, "lvManageTwitter")->setCurrentRow(0);
    Find<QPushButton>(form, "btnSetCurrent")->click();
    Find<TTimelinePage>(form, "TimelinePage")->ShowComposer(true);
    // With Twitter current, ten ASCII characters leave 130 of 140.
    Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->setPlainText("0123456789");
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->lblWordCount->text(), "130/140");
}

// A refused post is shown as a warning: the client's own sentence, followed by the relay's error
// text in brackets. The composer keeps its text and nothing is added.
TEST_F(ScriptedTest, APostingRefusalIsAWarningInTheClientsWordsWithTheRelaysText) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    // From here on replies come from m_server, one pushed reply per request.
    UseScriptedServer();
    m_server.Push({200, "<reply><_error type=\"str\">内容含有不允许的词</_error>"
                        "<_error_code type=\"int\">5</_error_code></reply>"});
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->setPlainText("你好");
    m_asked.clear();
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{
                           "服务器拒绝了这个请求。\r\n（服务器的说明：内容含有不允许的词）"});
    EXPECT_EQ(m_asked[0].caption, "警告");
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    EXPECT_EQ(Find<TFrameInput>(form, "frmUpdateStatus")->Text(), "你好");
}

// A sign-out during a slow fill, with a second refresh pressed meanwhile, leaves the window signed
// out and empty. The window then works again after a new sign-in.
TEST_F(ScriptedTest, SignOutDuringASlowTimelineFillLeavesASoundWindow) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    // A real 64-row timeline reply is taken from the relay before switching to the scripted
    // server, so it can be replayed there.
    const std::string timeline = RelayReply("public_timeline", "64");
    ASSERT_NE(timeline.find("<result"), std::string::npos);
    UseScriptedServer();
    // The reply is sent after a 1500 ms delay, which keeps the first refresh waiting while the
    // timers fire at 300 ms and 600 ms.
    m_server.Push({200, timeline, "text/xml; charset=utf-8", 1500});
    form.nbitemtimeline->click();

    // While the first refresh waits: a second refresh (ignored), then a confirmed sign-out.
    m_answers = {IDYES};
    QTimer::singleShot(300, &form, [&] { Find<QPushButton>(form, "btnTimelineRefresh")->click(); });
    QTimer::singleShot(600, &form, [&] { form.nbitemlogin->click(); });
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(ProcessUntil([&] { return !form.SignedIn; }));
    // The first fill still ends with the success text but adds no rows. RequestCount of 1 shows
    // the second refresh sent nothing.
    ASSERT_TRUE(ProcessUntil([&] { return form.StatusBar->text() == "更新成功！"; }));
    ProcessPending();
    ExpectSignedOut(form);
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    EXPECT_EQ(m_server.RequestCount(), 1);

    // The window still works: sign in again and fill.
    m_server.Push({200, timeline});
    SignIn(form.LoginSina);
    ExpectSignedInNav(form);
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(
        ProcessUntil([&] { return !Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty(); }));
}

// Switching accounts during a fill must keep the old account's rows out of the viewer. The fill
// still reports success and the session stays.
TEST_F(ScriptedTest, AnAccountSwitchDuringAFillKeepsTheOldAccountsRowsOut) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginTwitter);
    const std::string timeline = RelayReply("public_timeline", "64");
    UseScriptedServer();
    // The timeline reply is held back 1000 ms; the switch to Twitter is clicked at 300 ms, while
    // the fill waits.
    m_server.Push({200, timeline, "text/xml; charset=utf-8", 1000});
    Find<QListWidget>(form, "lvManageTwitter")->setCurrentRow(0);
    QTimer::singleShot(300, &form, [&] { Find<QPushButton>(form, "btnSetCurrent")->click(); });
    form.SetStatus("", false);
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(ProcessUntil([&] { return form.StatusBar->text() == "更新成功！"; }));
    EXPECT_EQ(CurrentAccount->AccountType, atTwitter);
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    EXPECT_TRUE(form.SignedIn);
}

// Refilled from the cache (no request, no picture download), a timeline fill waits only where
// it yields to the event loop between slices of rows. Runs Action from the first turn of the
// event loop that finds rows in the viewer; returns how many there were then.
size_t RefreshWithActionBetweenSlices(TMainForm& form, const std::function<void()>& action) {
    size_t seen = 0;
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        seen = Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size();
        if (seen == 0)
            return;
        poll.stop();
        action();
    });
    poll.start();
    // Action may destroy the window: it is not touched afterwards.
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    return seen;
}

// Makes the first account of a type current: other lists are cleared first, so the button sees
// only this type's row.
void MakeCurrent(TMainForm& form, TAccount_Type type) {
    Find<TAccountsPage>(form, "AccountsPage")->ClearOtherAccountSelections(type);
    Find<TAccountsPage>(form, "AccountsPage")->AccountListView(type)->setCurrentRow(0);
    Find<QPushButton>(form, "btnSetCurrent")->click();
    // A failure here returns from this helper only; the test goes on after it.
    ASSERT_EQ(CurrentAccount->AccountType, type);
}

// The first fill fetches and caches the timeline and its pictures, so the later fills come from
// the cache and each one yields only between slices. Each interruption is checked in turn: a
// second refresh, an account switch, a sign-out, and the window closing.
TEST_F(SignedInTest, ASecondRefreshSwitchSignOutOrCloseBetweenFillSlicesLeavesASoundWindow) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    SignIn(form.LoginTwitter);
    MakeCurrent(form, atSina);
    Find<TTimelinePage>(form, "TimelinePage")
        ->RefreshTimeline(); // fetches and caches the timeline and its pictures
    const size_t full = Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size();
    // At least five rows, so the fill takes more than one slice and an action can land part-way.
    ASSERT_GE(full, 5u);
    // Part-way means the action ran after some rows but before all of them.
    const auto partWay = [full](size_t seen) { return seen > 0 && seen < full; };

    // A second refresh, direct and through the button, is ignored while the first fills.
    size_t seen = RefreshWithActionBetweenSlices(form, [&] {
        Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
        Find<QPushButton>(form, "btnTimelineRefresh")->click();
    });
    EXPECT_TRUE(partWay(seen)) << seen;
    ProcessPending();
    // The ignored refreshes neither duplicated nor cut the rows: the count is the full one, and
    // the status shows success.
    EXPECT_EQ(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size(), full);
    EXPECT_EQ(form.StatusBar->text(), "更新成功！");

    // An account switch stops the fill: no row of the old account stays.
    seen = RefreshWithActionBetweenSlices(form, [&] { MakeCurrent(form, atTwitter); });
    EXPECT_TRUE(partWay(seen)) << seen;
    EXPECT_EQ(CurrentAccount->AccountType, atTwitter);
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    MakeCurrent(form, atSina);

    // A confirmed sign-out stops it too; the window signs in and fills again.
    m_answers = {IDYES};
    seen = RefreshWithActionBetweenSlices(form, [&] { form.nbitemlogin->click(); });
    EXPECT_TRUE(partWay(seen)) << seen;
    ExpectSignedOut(form);
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    SignIn(form.LoginSina);
    ASSERT_TRUE(form.SignedIn);
    // Signing in again may make a different account current, so Sina is picked explicitly before
    // the refill is compared with the full count.
    if (CurrentAccount->AccountType != atSina)
        MakeCurrent(form, atSina);
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    EXPECT_EQ(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size(), full);

    // The window closed and destroyed between two slices.
    seen = RefreshWithActionBetweenSlices(form, [&] {
        m_form->close();
        m_form.reset();
    });
    EXPECT_TRUE(partWay(seen)) << seen;
    EXPECT_EQ(CurrentUser, nullptr);
    EXPECT_EQ(CurrentAccount, nullptr);
}

// Pages other than sign-in are built only when first needed. A page built after the state changed
// shows that state, and a deferred refill fills the accounts list once it runs.
TEST_F(SignedInTest, PagesAreBuiltWhenFirstNeededAndThenShowTheCurrentState) {
    TMainForm& form = Open();
    form.show();
    // Signed out, the first paint needs the sign-in page only.
    EXPECT_EQ(form.findChild<TTimelinePage*>("TimelinePage"), nullptr);
    EXPECT_EQ(form.findChild<TTimelinePage*>("TimelinePage"), nullptr);
    EXPECT_EQ(form.findChild<TAccountsPage*>("AccountsPage"), nullptr);
    EXPECT_EQ(form.findChild<TMyInfoPage*>("MyInfoPage"), nullptr);
    EXPECT_EQ(form.findChild<TPluginPage*>("PluginPage"), nullptr);

    // Signed in before the accounts page was ever built; shown before the deferred refill of
    // its lists has run, it is filled by it.
    form.LoginSina->click();
    ASSERT_TRUE(form.SignedIn);
    form.nbitemmanage->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabManagement});
    EXPECT_TRUE(Find<QListWidget>(form, "lvManageSina")->isVisible());
    EXPECT_TRUE(Find<QPushButton>(form, "btnSetCurrent")->isVisible());
    EXPECT_TRUE(Find<QCheckBox>(form, "ckbRememberLogin")->isVisible());
    // The deferred refill of the accounts lists runs here, after the page was shown.
    ProcessPending();
    EXPECT_EQ(ListCaptions(atSina), std::vector<QString>{"demo"});

    // The timeline page opens with the composer closed and fills itself when first shown.
    form.nbitemtimeline->click();
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->isVisible());
    EXPECT_TRUE(Find<QPushButton>(form, "btnUpdateStatus")->isVisible());
    EXPECT_TRUE(Find<TFrameInput>(form, "frmUpdateStatus")->isHidden());
    ASSERT_TRUE(
        ProcessUntil([&] { return !Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty(); }));
    EXPECT_EQ(form.StatusBar->text(), "更新成功！");

    form.nbitemInfo->click();
    EXPECT_TRUE(Find<TUserViewer>(form, "MyInfoViewer")->isVisible());
    form.nbitemPluginManage->click();
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabPluginMgr});
    EXPECT_TRUE(Find<TPluginPage>(form, "PluginPage")->isVisible());
}

// 个人信息's 刷新 shows the current account's own profile; a refusal is a warning in the
// client's words and leaves the page as it was.
TEST_F(ScriptedTest, MyInfoRefreshShowsTheCurrentAccountsProfile) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    form.nbitemInfo->click();
    EXPECT_TRUE(Find<TUserViewer>(form, "MyInfoViewer")->pnlHeader->isHidden());
    Find<QPushButton>(form, "btnUpdateMyInfo")->click();
    EXPECT_FALSE(Find<TUserViewer>(form, "MyInfoViewer")->pnlHeader->isHidden());
    EXPECT_EQ(Find<TUserViewer>(form, "MyInfoViewer")->lblAccountName->text(), "demo");
    EXPECT_EQ(Find<TUserViewer>(form, "MyInfoViewer")->lblFriendsCount->text(), "关注数：6");
    EXPECT_FALSE(Find<TUserViewer>(form, "MyInfoViewer")->TimelineViewer->Contexts.empty());

    UseScriptedServer();
    m_server.Push({200, "<reply><_error type=\"str\">no such user</_error></reply>"});
    m_asked.clear();
    Find<QPushButton>(form, "btnUpdateMyInfo")->click();
    // The refusal pairs the client's sentence with the relay's text, and the profile stays as
    // before; the single request counted is the one made after the switch to the scripted server.
    EXPECT_EQ(Texts(), std::vector<QString>{"找不到这个用户。\r\n（服务器的说明：no such user）"});
    EXPECT_EQ(Find<TUserViewer>(form, "MyInfoViewer")->lblAccountName->text(), "demo");
    EXPECT_EQ(m_server.RequestCount(), 1);
}

// ---- keyboard ----

// What has the focus: a control, or a link of the timeline by its text.
QString FocusName(const TMainForm& form) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return "(none)";
    if (focus == Find<TSNSViewer>(form, "TimelineViewer")->reText) {
        const QTextCursor cursor = Find<TSNSViewer>(form, "TimelineViewer")->reText->textCursor();
        return "link:" + cursor.selectedText();
    }
    return focus->accessibleName().isEmpty() ? focus->objectName() : focus->accessibleName();
}

// The texts of the jump items of a timeline row.
std::vector<QString> RowLinks(TSNSViewer& viewer, int row) {
    std::vector<QString> links;
    const TRVDocument& cell = viewer.Table->Cell(row, 0);
    for (int i = 0; i < cell.ItemCount(); ++i)
        if (viewer.reText->JumpIdOf(&cell, i) >= 0 && cell.Item(i).Kind == rvikText)
            links.push_back(cell.Item(i).Text);
    return links;
}

// Tab goes from control to control and through every link of the timeline's rows, and comes
// back around (never stuck, not at the plug-in list either); Enter follows the link selected.
TEST_F(SignedInTest, TabReachesEveryControlAndLinkAndComesBackAround) {
    TMainForm& form = Open();
    form.show();
    SignIn(form.LoginSina);
    // The thread Enter opens is made by its class name.
    struct Classes {
        Classes() { RegisterViewerClasses(); }
        ~Classes() { UnregisterViewerClasses(); }
    } classes;
    form.SetStatus("", false);
    form.nbitemtimeline->click();
    ASSERT_TRUE(ProcessUntil([&] { return form.StatusBar->text() == "更新成功！"; }));
    ASSERT_FALSE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    // Key events go to the focus widget of the active window, so the form is made active and focus
    // is waited for before tabbing.
    QApplication::setActiveWindow(&form);
    form.nbitemtimeline->setFocus();
    ASSERT_TRUE(ProcessUntil([&] { return QApplication::focusWidget() == form.nbitemtimeline; }));

    std::vector<QString> seen;
    bool around = false;
    // Capped at 3000 presses so a focus trap fails the test instead of hanging it.
    for (int i = 0; i < 3000 && !around; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen.push_back(FocusName(form));
        around = QApplication::focusWidget() == form.nbitemtimeline;
    }
    ASSERT_TRUE(around) << "stuck at " << seen.back().toStdString() << " in "
                        << QApplication::focusWidget()->metaObject()->className();
    const auto has = [&](const QString& name) {
        return std::find(seen.begin(), seen.end(), name) != seen.end();
    };
    // Each of these names must be reached at least once in the round.
    for (const char* control : {"退出登录", "管理", "消息", "个人信息", "应用管理", "刷新", "发博",
                                "账户", "个人中心", "扩展应用"})
        EXPECT_TRUE(has(QString::fromUtf8(control))) << control;
    const std::vector<QString> links = RowLinks(*Find<TSNSViewer>(form, "TimelineViewer"), 0);
    // At least three links in the first row, so link travel is really tested.
    ASSERT_GE(links.size(), 3u);
    for (const QString& link : links)
        EXPECT_TRUE(has("link:" + link)) << link.toStdString();

    // Enter on the first row's 评论 opens its thread.
    Find<TSNSViewer>(form, "TimelineViewer")->reText->setFocus();
    QString at;
    for (int i = 0; i < 50 && !at.startsWith("评论"); ++i) {
        QTest::keyClick(Find<TSNSViewer>(form, "TimelineViewer")->reText, Qt::Key_Tab);
        // mid(5) drops the 5-character "link:" prefix, leaving the link's own text.
        at = FocusName(form).mid(5);
    }
    ASSERT_TRUE(at.startsWith("评论"));
    QTest::keyClick(Find<TSNSViewer>(form, "TimelineViewer")->reText, Qt::Key_Return);
    // The thread opens as the only tab of pgExtra, and that page becomes current.
    ASSERT_TRUE(ProcessUntil([&] { return Find<QTabWidget>(form, "pgExtra")->count() == 1; }));
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabExtra);
}

// Screen readers are told only the account list of the shown tab is showing.
TEST_F(SignedInTest, AccountListsOnHiddenTabsDoNotReportShowing) {
    TMainForm& form = Open();
    form.show();
    SignIn(form.LoginSina);
    form.nbitemmanage->click();
    Find<QTabWidget>(form, "pgManagement")->setCurrentIndex(atTwitter);
    ProcessPending();
    const auto shown = [](QWidget* list) {
        return !QAccessible::queryAccessibleInterface(list)->state().invisible;
    };
    EXPECT_FALSE(shown(Find<QListWidget>(form, "lvManageSina")));
    EXPECT_TRUE(shown(Find<QListWidget>(form, "lvManageTwitter")));
    EXPECT_FALSE(shown(Find<QListWidget>(form, "lvManageFacebook")));
    EXPECT_FALSE(shown(Find<QListWidget>(form, "lvManageBluesky")));
    form.nbitemtimeline->click();
    ProcessPending();
    for (QWidget* list :
         {Find<QListWidget>(form, "lvManageSina"), Find<QListWidget>(form, "lvManageTwitter"),
          Find<QListWidget>(form, "lvManageFacebook"), Find<QListWidget>(form, "lvManageBluesky")})
        EXPECT_FALSE(shown(list)) << list->accessibleName().toStdString();
}

// ---- the demo's layout ----

// The client configured as scripts/demo configures it (its Main.INI written by the same
// script, over one with sections of its own), the sign-in dialog real, its browser a fake that
// shows the relay's own pages as the person goes through them.
class DemoLayoutTest : public WindowTest {
protected:
    // The relay starts first because the demo script needs its base URL. The seeded Main.INI has
    // sections of its own that the script must keep. Its output goes to a side file, which is
    // renamed over Main.INI only after a zero exit within 10 s.
    void SetUp() override {
        m_relay = std::make_unique<RelayProcess>(RelayOptions({"--demo"}));
        m_work = std::make_unique<WorkFolder>("quillet-demo", "bin");
        std::ofstream("Main.INI") << "[Data]\r\nUser=\r\n[Path]\r\nCache_Path=./Cache\r\n";
        QProcess script;
        script.setStandardOutputFile("Main.INI.new");
        script.start("bash", {QUILLET_SOURCE_DIR "/scripts/lib/demo-ini",
                              QString::fromStdString(m_relay->BaseUrl()), "Main.INI"});
        ASSERT_TRUE(script.waitForFinished(10000));
        ASSERT_EQ(script.exitCode(), 0);
        std::filesystem::rename("Main.INI.new", "Main.INI");
        LoadConfig();
        BuildUserURLs();
        // The fake browser factory is installed before the window fixture's SetUp, and the old
        // factory is kept for TearDown.
        m_oldFactory = SetBrowserFactory(FakeBrowserFactory());
        WindowTest::SetUp();
    }
    // The window is torn down first, then the dialog service and browser factory are restored,
    // then the configuration is saved; the folder and relay go last.
    void TearDown() override {
        WindowTest::TearDown();
        SetDialogService(m_oldDialog);
        SetBrowserFactory(m_oldFactory);
        SaveConfig();
        m_work.reset();
        m_relay.reset();
    }

    // The relay's Twitter pages up to the PIN, signed in as demo, loaded into the fake browser.
    void GoThroughTwitter(FakeBrowser& browser) {
        const std::string base = m_relay->BaseUrl();
        HttpClient http;
        const HttpResult to = http.Get(base + "/intf/twitter/oauth");
        const HttpResult form = http.Get(base + to.Header("location"));
        const HttpResult pinPage =
            http.Post(base + "/oauth/authorize",
                      "state=" + FormState(form.body) + "&screen_name=demo&password=demo");
        browser.Load(QString::fromStdString(base + "/oauth/authorize"), "",
                     QString::fromStdString(pinPage.body));
    }

    std::unique_ptr<RelayProcess> m_relay;
    std::unique_ptr<WorkFolder> m_work;
    TBrowserFactory m_oldFactory;
    TDialogService m_oldDialog;
};

// The script keeps the seeded cache path and points the Twitter authorize URL at the relay. Going
// through the pages in the dialog adds and signs in demo's Twitter account.
TEST_F(DemoLayoutTest, ATwitterAccountIsAddedThroughTheDialog) {
    EXPECT_EQ(IniFile->ReadString("Path", "Cache_Path", ""), "./Cache");
    EXPECT_EQ(TwitterAuthorizeURL, m_relay->BaseUrl() + "/oauth/authorize");
    TMainForm& form = Open();
    std::vector<QString> started;
    // The service runs in place of showing the dialog: it records where the browser had already
    // gone, drives the relay pages, and returns the dialog's result without executing it.
    m_oldDialog = SetDialogService([&](QDialog& dialog) {
        started = LastFakeBrowser()->Navigations;
        GoThroughTwitter(*LastFakeBrowser());
        return dialog.result();
    });
    form.LoginTwitter->click();
    ProcessPending();
    EXPECT_EQ(started, std::vector<QString>{
                           QString::fromStdString(m_relay->BaseUrl() + "/intf/twitter/oauth")});
    EXPECT_EQ(Texts(), std::vector<QString>{"登录成功！"});
    ASSERT_TRUE(form.SignedIn);
    ASSERT_NE(CurrentAccount, nullptr);
    EXPECT_EQ(CurrentAccount->AccountType, atTwitter);
    EXPECT_EQ(CurrentAccount->AccountInfo.ScreenName, "demo");
}

// A dialog closed before its end adds nothing and says so, without a box.
TEST_F(DemoLayoutTest, ADialogClosedBeforeTheEndSaysNothingWasAdded) {
    TMainForm& form = Open();
    m_oldDialog = SetDialogService([](QDialog& dialog) {
        // Context object is the dialog, so the queued reject is dropped if the dialog goes first.
        QTimer::singleShot(0, &dialog, &QDialog::reject);
        return dialog.exec();
    });
    form.LoginTwitter->click();
    ProcessPending();
    ExpectSignedOut(form);
    EXPECT_EQ(form.StatusBar->text(), "登录未完成，没有添加账号。");
    EXPECT_TRUE(m_asked.empty());
}

// The newest status of the timeline, as drawn from its node.
std::string FirstStatusText(const TMainForm& form) {
    if (form.findChild<TTimelinePage*>("TimelinePage") == nullptr ||
        Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty())
        return {};
    const auto& first = static_cast<const TSNSContext&>(
        *Find<TSNSViewer>(form, "TimelineViewer")->Contexts.front());
    return TextAt(DictAt(first.Node.get(), "text"), "text");
}

// Clears the status line first, so the wait ends on the refresh's own message, whatever it is;
// then it asserts that the message was the success text.
void Refresh(TMainForm& form) {
    form.SetStatus("", false);
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(ProcessUntil([&] { return !form.StatusBar->text().isEmpty(); }));
    EXPECT_EQ(form.StatusBar->text(), "更新成功！");
}

// A post makes the stored home timeline old: the next refresh asks the relay and shows it;
// a repost through another account drops that account's stored timeline too.
TEST_F(SignedInTest, APostOrRepostShowsInTheNextRefresh) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    form.nbitemtimeline->click();
    Refresh(form);
    ASSERT_FALSE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());

    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")
        ->reUpdateStatus->setPlainText("刚发的一条 #quillet#");
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->click();
    Refresh(form);
    EXPECT_EQ(FirstStatusText(form), "刚发的一条 #quillet#");
    // Within five minutes and without a post the stored timeline serves the refresh.
    Refresh(form);
    EXPECT_EQ(FirstStatusText(form), "刚发的一条 #quillet#");

    // Another account's stored timeline goes when a repost goes out through it.
    SignIn(form.LoginFacebook);
    TAccount* facebook = CurrentUser->GetAccount(atFacebook, 0);
    // The cache is pointed at the Facebook account to check that its timeline is stored and fresh,
    // then pointed back at the current Sina account.
    Cache().SetAccountType(atFacebook);
    Cache().SetAccountName(facebook->AccountName);
    ASSERT_NE(HomeTimeline(*facebook).Reply, nullptr);
    EXPECT_TRUE(Cache().PublicTimelineFresh());
    Cache().SetAccountType(atSina);
    Cache().SetAccountName(CurrentAccount->AccountName);
    // The repost form sends through the account type chosen in its combo box, here Facebook, not
    // the current account.
    std::unique_ptr<TRetweetForm> repost = std::make_unique<TRetweetForm>();
    repost->cbAccountType->setCurrentIndex(atFacebook);
    repost->SetText("转给脸书");
    repost->frmInput->btnUpdateStatusOK->click();
    EXPECT_EQ(m_asked.back().text, "发表成功！");
    Cache().SetAccountType(atFacebook);
    Cache().SetAccountName(facebook->AccountName);
    // After the repost the Facebook timeline is no longer fresh. The cache is then pointed back at
    // the current account.
    EXPECT_FALSE(Cache().PublicTimelineFresh());
    Cache().SetAccountType(atSina);
    Cache().SetAccountName(CurrentAccount->AccountName);
}

// A refresh whose reply is a refusal says the refresh failed, keeps nothing, and the next one
// asks again.
TEST_F(ScriptedTest, ATimelineRefusalSaysTheRefreshFailed) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    Find<TTimelinePage>(form, "TimelinePage");
    m_asked.clear();
    // A real five-row timeline is taken from the relay before switching, so the second scripted
    // reply can serve it.
    const std::string timeline = RelayReply("public_timeline", "5");
    UseScriptedServer();
    m_server.Push({200, "<reply><_error type=\"str\">internal error</_error>"
                        "<_error_code type=\"int\">-1</_error_code></reply>"});
    m_server.Push({200, timeline});
    form.SetStatus("", false);
    Find<QPushButton>(form, "btnTimelineRefresh")->click();
    ASSERT_TRUE(ProcessUntil([&] { return !form.StatusBar->text().isEmpty(); }));
    EXPECT_EQ(form.StatusBar->text(), "刷新失败：服务器没有给出时间线。");
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
    EXPECT_TRUE(m_asked.empty()) << m_asked.front().text.toStdString();
    Refresh(form);
    EXPECT_EQ(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size(), 5u);
    // Two requests: the refused one and the second; the failed refresh was not answered from a
    // stored timeline.
    EXPECT_EQ(m_server.RequestCount(), 2);
}

// A sign-out confirmed while a post waits for its delayed reply leaves the window signed out and
// adds no row.
TEST_F(ScriptedTest, SignOutWhilePostingWaitsAddsNothing) {
    TMainForm& form = Open();
    SignIn(form.LoginTwitter);
    UseScriptedServer();
    // The reply arrives after 1000 ms, while the confirmed sign-out fires at 300 ms.
    m_server.Push({200, "<reply><id type=\"str\">77</id><text type=\"str\">hi</text></reply>",
                   "text/xml; charset=utf-8", 1000});
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")->reUpdateStatus->setPlainText("hi");
    m_answers = {IDYES};
    QTimer::singleShot(300, &form, [&] { form.nbitemlogin->click(); });
    m_asked.clear();
    Find<TFrameInput>(form, "frmUpdateStatus")->btnUpdateStatusOK->click();
    ExpectSignedOut(form);
    // The only box is the sign-out question: the post's late success is not reported.
    EXPECT_EQ(Texts(), std::vector<QString>{"确定要退出登录吗？"});
    EXPECT_TRUE(Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty());
}

} // namespace
} // namespace quillet::test

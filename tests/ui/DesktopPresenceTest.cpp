// The window on the desktop, against the demo relay: the tray's unread count after a poll, the
// desktop notification a notification server on a private session bus receives, its click,
// and closing to the tray.
#include "ui/DesktopPresence.h"

#include "data/XMLObj.h"
#include "tests/support/SessionBus.h"
#include "tests/ui/MainFormFixture.h"
#include "views/NodeRead.h"
#include "views/NotifyView.h"
#include "views/ViewerClasses.h"
#include "widgets/DesktopNotifier.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

namespace quillet::test {
namespace {

std::string NotifyReply(int count, int firstId) {
    std::string xml = "<reply><counts type=\"dict\"><count type=\"int\">" + std::to_string(count) +
                      "</count></counts><notifies type=\"list\">";
    for (int i = firstId; i < firstId + count; ++i)
        xml += "<notify type=\"dict\"><text type=\"str\">n" + std::to_string(i) +
               "</text><type type=\"str\">mention_status</type><object_id type=\"str\">" +
               std::to_string(i) + "</object_id></notify>";
    return xml + "</notifies></reply>";
}

QImage TrayImage(const TDesktopPresence& presence) {
    return presence.Tray().icon().pixmap(64, 64).toImage();
}

class DesktopPresenceTest : public ScriptedTest {
protected:
    void SetUp() override {
        RegisterViewerClasses();
        ScriptedTest::SetUp();
    }
    void TearDown() override {
        m_presence.reset();
        ScriptedTest::TearDown();
        UnregisterViewerClasses();
    }

    // A window signed in at the sandbox's "sina" with its timer stopped (the test polls), and
    // its presence with a tray as Options say, notifying on the private bus.
    TMainForm& SignedInWith(TPresenceOptions options) {
        TMainForm& form = Open();
        SignIn(form.LoginSina);
        EXPECT_TRUE(form.SignedIn);
        Find<QTimer>(form, "tmrNotify")->stop();
        m_presence = std::make_unique<TDesktopPresence>(
            TPresenceShell{&form, form.tabNotify, Find<TNotifyViewer>(form, "NotifyViewer"),
                           [&form] { form.nbitemNotifyClick(); }},
            options,
            std::make_unique<TDesktopNotifier>(
                m_bus.Connect("client"), TNotifierIdentity{"Quillet集成系统", "org.quillet.Quillet",
                                                           "org.quillet.Quillet"}));
        QObject::connect(&form, &TMainForm::NotificationsArrived, m_presence.get(),
                         &TDesktopPresence::NotificationsArrived);
        return form;
    }

    // A poll answered by the scripted server with Count notifications "n<FirstId>" and on.
    void Poll(TMainForm& form, int count, int firstId) {
        const std::string reply = NotifyReply(count, firstId);
        UseScriptedServer();
        m_server.Answer([reply](const std::string&) { return ScriptedReply{200, reply}; });
        Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    }

    std::vector<ReceivedNotification> AwaitNotifications(std::size_t count) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_service.Received().size() >= count; }, 5000));
        return m_service.Received();
    }

    QAction* MenuAction(const QString& text) const {
        for (QAction* action : m_presence->TrayMenu().actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }

    PrivateSessionBus m_bus;
    NotificationServer m_service{m_bus.Connect("service"), 7};
    std::unique_ptr<TDesktopPresence> m_presence;
};

TEST_F(DesktopPresenceTest, PollsWhileHiddenCountInTheTrayNotifyOnceAndTheClickShowsThem) {
    TMainForm& form = SignedInWith({true, true});
    form.show();
    form.close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.SignedIn); // hidden to the tray, not closed
    const QImage plain = TrayImage(*m_presence);
    EXPECT_EQ(m_presence->Tray().toolTip(), "Quillet集成系统");

    // The demo relay's own notifications.
    Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
    const int first = int(Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.size());
    ASSERT_GT(first, 0);
    EXPECT_EQ(m_presence->Unread(), first);
    EXPECT_EQ(m_presence->Tray().toolTip(), QString("Quillet集成系统：%1 条未读消息").arg(first));
    EXPECT_NE(TrayImage(*m_presence), plain);
    const ReceivedNotification shown = AwaitNotifications(1).at(0);
    EXPECT_EQ(shown.AppName, "Quillet集成系统");
    EXPECT_EQ(shown.Icon, "org.quillet.Quillet");
    EXPECT_EQ(shown.Hints.value("desktop-entry").toString(), "org.quillet.Quillet");
    EXPECT_EQ(shown.ReplacesId, 0u);
    EXPECT_EQ(shown.Summary, QString("%1 条新消息").arg(first));
    const auto& newest = static_cast<const TNotifyContext&>(
        *Find<TNotifyViewer>(form, "NotifyViewer")->Contexts.back());
    // The newest texts, the last of them first on the page.
    EXPECT_TRUE(shown.Body.contains(
        QString::fromStdString(EntryText(newest.Node.get(), "text")).toHtmlEscaped()))
        << shown.Body.toStdString();
    EXPECT_LE(shown.Body.count('\n'), 3);

    // More while it is shown: the same notification, counting on.
    Poll(form, 2, 100);
    const ReceivedNotification next = AwaitNotifications(2).at(1);
    EXPECT_EQ(next.ReplacesId, 7u);
    EXPECT_EQ(next.Summary, QString("%1 条新消息").arg(first + 2));
    EXPECT_EQ(next.Body, "n100\nn101");
    EXPECT_EQ(m_presence->Unread(), first + 2);

    // Its click brings the window back on the notification page, read.
    m_service.Invoke(7, "default");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return form.isVisible() && form.PageControl->currentWidget() == form.tabNotify; },
        5000));
    EXPECT_EQ(VisiblePages(form), std::vector<QWidget*>{form.tabNotify});
    EXPECT_EQ(m_presence->Unread(), 0);
    EXPECT_EQ(m_presence->Tray().toolTip(), "Quillet集成系统");
    EXPECT_EQ(TrayImage(*m_presence), plain);
    EXPECT_EQ(m_service.Received().size(), 2u);
}

// A click on the tray brings the window back: on the notification page while some are unread,
// else on the page it was left on.
TEST_F(DesktopPresenceTest, TheTraysClickGoesToTheNotificationsOnlyWhenSomeAreUnread) {
    TMainForm& form = SignedInWith({true, true});
    form.nbitemtimeline->click();
    form.show();
    form.close();
    emit m_presence->Tray().activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabTimeline);

    form.close();
    Poll(form, 1, 1);
    EXPECT_EQ(m_presence->Unread(), 1);
    emit m_presence->Tray().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabNotify);
    EXPECT_EQ(m_presence->Unread(), 0);
}

// In front the window notifies nobody; on its notification page nothing is unread. The one
// notification sent once it is hidden shows that nothing was sent before.
TEST_F(DesktopPresenceTest, AWindowInFrontIsNotNotified) {
    TMainForm& form = SignedInWith({true, true});
    form.nbitemtimeline->click();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    Poll(form, 2, 1);
    EXPECT_EQ(m_presence->Unread(), 2);
    EXPECT_EQ(m_presence->Tray().toolTip(), "Quillet集成系统：2 条未读消息");

    form.nbitemNotify->click();
    EXPECT_EQ(m_presence->Unread(), 0);
    Poll(form, 1, 3);
    EXPECT_EQ(m_presence->Unread(), 0);

    form.nbitemtimeline->click();
    form.hide();
    Poll(form, 1, 4);
    const auto received = AwaitNotifications(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Summary, "1 条新消息");
    EXPECT_EQ(received[0].Body, "n4");
}

// Closing hides to the tray only while there is one and the setting allows; "退出" ends it
// either way, signing the window out as a close always did.
TEST_F(DesktopPresenceTest, ClosingHidesToATrayUnlessThereIsNoneOrTheSettingSaysNo) {
    const struct {
        bool tray;
        bool closeToTray;
        bool hides;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tray " << c.tray << ", setting " << c.closeToTray);
        TMainForm& form = SignedInWith({c.tray, c.closeToTray});
        EXPECT_EQ(m_presence->Tray().isVisible(), c.tray);
        form.show();
        form.close();
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.SignedIn, c.hides);
        EXPECT_EQ(QApplication::quitOnLastWindowClosed(), !c.hides);

        std::vector<QString> texts;
        for (QAction* action : m_presence->TrayMenu().actions())
            if (!action->isSeparator())
                texts.push_back(action->text());
        EXPECT_EQ(texts, (std::vector<QString>{"显示窗口", "查看消息", "退出"}));
        MenuAction("显示窗口")->trigger();
        EXPECT_TRUE(form.isVisible());
        MenuAction("退出")->trigger();
        EXPECT_FALSE(form.isVisible());
        EXPECT_FALSE(form.SignedIn);
        m_presence.reset();
        EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    }
}

// The keyboard's way out while closing only hides.
TEST_F(DesktopPresenceTest, CtrlQEndsTheProgramWhereClosingHides) {
    TMainForm& form = SignedInWith({true, true});
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.SignedIn);
}

TEST(BadgeTest, TheCountIsDrawnInARedBadgeAtTheLowerRight) {
    QImage base(64, 64, QImage::Format_ARGB32_Premultiplied);
    base.fill(Qt::transparent);
    EXPECT_EQ(BadgedImage(base, 0), base);
    const QImage three = BadgedImage(base, 3);
    // Inside the badge above its figure, and the upper left left alone.
    const QColor badge = three.pixelColor(64 - 19, 64 - 34);
    EXPECT_GT(badge.red(), 180);
    EXPECT_LT(badge.green(), 80);
    EXPECT_EQ(three.pixelColor(10, 10).alpha(), 0);
    EXPECT_NE(BadgedImage(base, 150), three);
    EXPECT_EQ(BadgedImage(base, 150), BadgedImage(base, 999)); // both "99+"
}

} // namespace
} // namespace quillet::test

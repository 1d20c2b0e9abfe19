// The desktop services under the window: notifications sent to a notification server on a
// private session bus (the real dbus-daemon), and the channel a later start hands over through.
#include "tests/support/SessionBus.h"
#include "tests/support/WorkFolder.h"
#include "widgets/DesktopNotifier.h"
#include "widgets/InstanceChannel.h"

#include <QSignalSpy>
#include <QTest>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillet;
using namespace quillet::test;

namespace {

const TNotifierIdentity Identity{"Quillet集成系统", "org.quillet.Quillet", "org.quillet.Quillet"};

class NotifierTest : public ::testing::Test {
protected:
    PrivateSessionBus m_bus;
    NotificationServer m_server{m_bus.Connect("server"), 41};
    TDesktopNotifier m_notifier{m_bus.Connect("client"), Identity};

    // Waits until the server has received Count calls.
    std::vector<ReceivedNotification> AwaitCalls(std::size_t count) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_server.Received().size() >= count; }, 5000));
        return m_server.Received();
    }
    void AwaitAnswers(int count, QSignalSpy& answered) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered.count() >= count; }, 5000));
    }
};

TEST_F(NotifierTest, NamesTheProgramEscapesTheBodyAndReplacesItsNotification) {
    QSignalSpy answered(&m_notifier, &TDesktopNotifier::Answered);
    m_notifier.Show("2 条新消息", "a <b>粗</b> & c\nsecond");
    const ReceivedNotification first = AwaitCalls(1).at(0);
    EXPECT_EQ(first.AppName, "Quillet集成系统");
    EXPECT_EQ(first.Icon, "org.quillet.Quillet");
    EXPECT_EQ(first.ReplacesId, 0u);
    EXPECT_EQ(first.Summary, "2 条新消息");
    EXPECT_EQ(first.Body, "a &lt;b&gt;粗&lt;/b&gt; &amp; c\nsecond");
    EXPECT_EQ(first.Hints.value("desktop-entry").toString(), "org.quillet.Quillet");
    EXPECT_EQ(first.Actions.value(0), "default");
    EXPECT_EQ(first.Timeout, -1);
    AwaitAnswers(1, answered);
    EXPECT_EQ(m_notifier.CurrentId(), 41u);
    EXPECT_TRUE(m_notifier.LastError().isEmpty());

    m_notifier.Show("3 条新消息", "third");
    EXPECT_EQ(AwaitCalls(2).at(1).ReplacesId, 41u);
}

// Shows made before the server answered the first do not stack notifications: the last one
// waits for the id and replaces it; those in between are passed over.
TEST_F(NotifierTest, ShowsBeforeTheAnswerWaitForItsId) {
    QSignalSpy answered(&m_notifier, &TDesktopNotifier::Answered);
    m_notifier.Show("1 条新消息", "one");
    m_notifier.Show("2 条新消息", "two");
    m_notifier.Show("3 条新消息", "three");
    AwaitAnswers(2, answered);
    const auto calls = m_server.Received();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].Summary, "3 条新消息");
    EXPECT_EQ(calls[1].ReplacesId, calls[0].Id);
}

// A closed notification's id is never replaced; only the program's own id and the default
// action count as a click.
TEST_F(NotifierTest, ClicksAndClosesOfItsOwnNotificationOnly) {
    QSignalSpy answered(&m_notifier, &TDesktopNotifier::Answered);
    QSignalSpy activated(&m_notifier, &TDesktopNotifier::Activated);
    m_notifier.Show("1 条新消息", "one");
    AwaitAnswers(1, answered);
    const uint id = m_notifier.CurrentId();

    m_server.Invoke(id + 7, "default");
    m_server.Invoke(id, "other");
    m_server.Invoke(id, "default");
    ASSERT_TRUE(QTest::qWaitFor([&] { return activated.count() > 0; }, 5000));
    QTest::qWait(50); // any stray signal would come in order before the last
    EXPECT_EQ(activated.count(), 1);

    m_server.Close(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_notifier.CurrentId() == 0; }, 5000));
    m_notifier.Show("2 条新消息", "two");
    EXPECT_EQ(AwaitCalls(2).at(1).ReplacesId, 0u);
}

TEST(NotifierWithoutServerTest, AFailedCallIsKeptAsAnError) {
    PrivateSessionBus bus;
    TDesktopNotifier notifier(bus.Connect("alone"), Identity);
    QSignalSpy answered(&notifier, &TDesktopNotifier::Answered);
    notifier.Show("1 条新消息", "one");
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered.count() == 1; }, 5000));
    EXPECT_FALSE(notifier.LastError().isEmpty());
    EXPECT_EQ(notifier.CurrentId(), 0u);
}

// ---- one instance ----

class InstanceTest : public ::testing::Test {
protected:
    WorkFolder m_folder{"quillet-instance"};
    QString m_base = QString::fromStdString((m_folder.Path() / "quillet-test").string());

    // Hands over from another thread while this one answers, as a second process would.
    bool HandOverFromAnother(const TInstanceChannel& later, int timeout = 5000) {
        auto result = std::async(std::launch::async, [&] { return later.HandOver(timeout); });
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return result.get();
    }
};

TEST_F(InstanceTest, ALaterStartHandsOverAndTheHolderIsAsked) {
    TInstanceChannel first(m_base);
    ASSERT_TRUE(first.Claim());
    first.Listen();
    QSignalSpy raised(&first, &TInstanceChannel::RaiseAsked);
    // The socket is the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat(first.SocketPath().toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);

    TInstanceChannel later(m_base);
    EXPECT_FALSE(later.Claim());
    EXPECT_TRUE(HandOverFromAnother(later));
    EXPECT_EQ(raised.count(), 1);
    EXPECT_TRUE(HandOverFromAnother(later));
    EXPECT_EQ(raised.count(), 2);
}

// A socket left by a crashed holder (nobody listening) neither blocks the next start nor is
// mistaken for a running client.
TEST_F(InstanceTest, AStaleSocketDoesNotBlockAStart) {
    TInstanceChannel first(m_base);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = first.SocketPath().toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EXPECT_FALSE(first.HandOver(200)); // nobody answers there
    ASSERT_TRUE(first.Claim());
    first.Listen();
    QSignalSpy raised(&first, &TInstanceChannel::RaiseAsked);
    TInstanceChannel later(m_base);
    ASSERT_FALSE(later.Claim());
    EXPECT_TRUE(HandOverFromAnother(later));
    EXPECT_EQ(raised.count(), 1);
}

// The holder ending frees the files for the next start; other folders have channels of their
// own.
TEST_F(InstanceTest, TheLockGoesWithItsHolderAndFoldersAreApart) {
    {
        TInstanceChannel first(m_base);
        ASSERT_TRUE(first.Claim());
        TInstanceChannel other(m_base + "-other");
        EXPECT_TRUE(other.Claim());
    }
    TInstanceChannel next(m_base);
    EXPECT_TRUE(next.Claim());

    EXPECT_EQ(InstanceChannelBase(m_folder.Path()), InstanceChannelBase(m_folder.Path() / "."));
    EXPECT_NE(InstanceChannelBase(m_folder.Path()), InstanceChannelBase(m_folder.Path() / ".."));
}

} // namespace

/*
 * Fires thousands of random actions from timers, each while earlier actions may still be waiting
 * for slow scripted replies, and checks after every one that each viewer stays consistent. Step
 * runs one action and schedules the next before it runs, so the next timer can fire inside the
 * current action's wait. This nests actions up to a depth limit, past which only actions that
 * never wait are chosen. CheckViewers is run after each step. The single test then runs the storm
 * to the end and, once calm, expects every viewer to fill normally.
 */
#include "ReentryFixture.h"
#include "core/Global.h"
#include "service/ClientSession.h"
#include "views/TimelineFill.h"
#include "views/UserView.h"
#include "views/ViewerClasses.h"
#include "views/ViewerFactory.h"

#include <QEventLoop>
#include <QPointer>
#include <algorithm>
#include <array>
#include <random>

namespace quillet::test {
namespace {

// Thousands of random actions, each fired by a timer while earlier ones still wait for slow
// replies: fills, clears, destroyed viewers and frames, account switches, sign-outs and
// sign-ins. Every viewer must stay whole (one row per context, all rows from one timeline)
// and, after the storm, fill normally. The sanitizer build runs it too.
class ReentryFuzz : public ReentryTest {
protected:
    // The fixed seed makes every run draw the same actions and delays.
    static constexpr unsigned Seed = 20261212;
    static constexpr int ActionCount = 3000;
    // Counted with m_depth: a step at depth 6 or more draws only from aClear onward, so the
    // nesting cannot grow without bound.
    static constexpr int MaxDepth = 5; // waits nested deeper take only actions that do not wait

    enum Action {
        aFillHome,
        aFillUser,
        aSignIn,
        aOpenFrame,
        aShowProfile,
        // The actions below never wait.
        aClear,
        aDestroy,
        aSwitchAccount,
        aSignOut,
        aCloseSheet,
        aClearProfile,
        ActionKinds
    };
    // Actions from this value up to ActionKinds are the non-waiting ones, six kinds in all (aClear
    // through aCloseProfile), which deep steps draw from.
    static constexpr int FirstNonWaiting = aClear;

    // The delays are short and different for each kind of request, so replies from different
    // requests can arrive in many different orders.
    void SetUp() override {
        ReentryTest::SetUp();
        RegisterViewerClasses();
        m_pictureDelayMs = 4;
        m_timelineDelayMs = 8;
        m_listDelayMs = 6;
    }

    void TearDown() override {
        // QPointer::data() is null once a viewer has been deleted, and deleting null does nothing,
        // so this cleanup holds whatever the storm destroyed.
        for (QPointer<TSNSViewer>& viewer : m_viewers)
            delete viewer.data();
        delete m_profile.data();
        delete m_sheet.data();
        UnregisterViewerClasses();
        ReentryTest::TearDown();
    }

    // Uniform in 0..n-1; n must be at least 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    void ScheduleNext() {
        // Each step schedules only the next one, 0 to 3 ms later, so m_started counts steps
        // started, up to ActionCount.
        if (m_started < ActionCount)
            QTimer::singleShot(Pick(4), m_owner.get(), [this] { Step(); });
    }

    void Step() {
        ++m_started;
        // Scheduling before Run is what makes re-entry possible: if Run waits, the pump dispatches
        // this timer and a new Step starts inside the wait.
        ScheduleNext();
        // A step counts as nested when another step is still on the stack below it; m_maxDepth
        // records the deepest stack seen.
        m_nested += m_depth > 0;
        m_maxDepth = std::max(m_maxDepth, ++m_depth);
        // Example: at depth 6, kind = aClear + Pick(6), one of aClear..aClearProfile.
        const int kind = m_depth > MaxDepth ? FirstNonWaiting + Pick(ActionKinds - FirstNonWaiting)
                                            : Pick(ActionKinds);
        try {
            Run(static_cast<Action>(kind));
        } catch (const EConnectError&) {
            // Catching per step keeps one failed request from ending the storm, while any other
            // exception fails the test with the action's kind.
            ++m_connectErrors; // a request that got no reply; nothing to do with re-entry
        } catch (const std::exception& e) {
            ADD_FAILURE() << "action " << kind << " raised: " << e.what();
        }
        --m_depth;
        CheckViewers();
    }

    QPointer<TSNSViewer>& AnyViewer() {
        // A slot whose viewer was destroyed gets a new one, so fills always have a live target.
        QPointer<TSNSViewer>& viewer = m_viewers[size_t(Pick(int(m_viewers.size())))];
        if (!viewer)
            viewer = new TSNSViewer;
        return viewer;
    }

    void ClearViewers() {
        for (QPointer<TSNSViewer>& viewer : m_viewers)
            if (viewer)
                viewer->ClearContexts();
    }

    std::unique_ptr<TNodeDict> FrameNode(TViewerKind kind) const {
        if (kind == vkUser)
            return UserNode();
        // The frame status is a repost. For a comment frame, the comment list goes in just before
        // the closing "</status>", whose nine characters are the last nine of xml.
        std::string xml = StatusXml("status", "f", true);
        if (kind == vkComment)
            xml.insert(xml.size() - 9, "<comments type=\"list\">" +
                                           StatusXml("comment", "c", false) + "</comments>");
        return ParseReply(xml);
    }

    void Run(Action action) {
        switch (action) {
        case aFillHome:
            FillHomeTimeline(*AnyViewer());
            return;
        case aFillUser:
            FillUserTimeline(*AnyViewer(), "u" + std::to_string(Pick(100)));
            return;
        case aSignIn:
            if (!m_user)
                SignIn(Pick(2) ? atTwitter : atFacebook);
            return;
        case aOpenFrame: {
            if (!m_sheet)
                m_sheet = new QWidget;
            const auto kind = static_cast<TViewerKind>(Pick(3));
            // The frame's node is a temporary that is released when this statement ends, even if
            // CreateViewer waits.
            CreateViewer(m_sheet.data(), kind, FrameNode(kind).get());
            return;
        }
        case aShowProfile:
            if (!m_profile)
                m_profile = new TUserViewer;
            m_profile->ShowUser(*UserNode());
            return;
        case aClear:
            AnyViewer()->ClearContexts();
            return;
        case aDestroy:
            delete AnyViewer().data();
            return;
        case aSwitchAccount:
            if (!m_user)
                return;
            // Switching goes to the other of the user's two accounts; with no current account it
            // picks Facebook... the ternary picks Twitter.
            Use(CurrentAccount && CurrentAccount->AccountType == atTwitter ? atFacebook
                                                                           : atTwitter);
            if (Pick(2))
                ClearViewers(); // as the window does; without it the fills must notice alone
            return;
        case aSignOut:
            SignOut();
            if (Pick(2))
                ClearViewers();
            return;
        case aCloseSheet:
            delete m_sheet.data();
            return;
        case aClearProfile:
            if (!m_profile)
                return;
            if (Pick(2))
                m_profile->ClearView();
            else
                delete m_profile.data();
            return;
        case ActionKinds:
            return;
        }
    }

    // One row per context, and all rows of one timeline, in its order.
    void CheckViewers() {
        for (const QPointer<TSNSViewer>& viewer : m_viewers) {
            if (!viewer)
                continue;
            if (!viewer->Table) {
                EXPECT_TRUE(viewer->Contexts.empty()) << "contexts without a table";
                continue;
            }
            // A table has one row more than there are contexts.
            EXPECT_EQ(viewer->Table->RowCount(), int(viewer->Contexts.size()) + 1);
            const std::vector<std::string> ids = IDs(*viewer);
            if (ids.empty())
                continue;
            // Ids are "n-i". Every row must come from the same timeline n as row 0, at position i,
            // so a list like 4-0, 4-1, 5-2 would fail.
            const std::string timeline = ids[0].substr(0, ids[0].find('-'));
            for (size_t i = 0; i < ids.size(); ++i)
                EXPECT_EQ(ids[i], timeline + "-" + std::to_string(i)) << "rows of two timelines";
        }
    }

    std::mt19937 m_random{Seed};
    std::array<QPointer<TSNSViewer>, 2> m_viewers;
    QPointer<TUserViewer> m_profile;
    QPointer<QWidget> m_sheet;
    int m_started = 0;
    int m_depth = 0;
    int m_maxDepth = 0;
    int m_nested = 0;
    int m_connectErrors = 0;
};

TEST_F(ReentryFuzz, RandomActionsDuringSlowRequestsLeaveEveryViewerWhole) {
    SignIn();
    QEventLoop storm;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // Ends the loop only when every action has started and none is still on the stack, since a
        // wait can outlast the last start.
        if (m_started == ActionCount && m_depth == 0)
            storm.quit();
    });
    watch.start(5);
    QTimer::singleShot(0, m_owner.get(), [this] { Step(); });
    storm.exec();
    watch.stop();
    std::printf("seed %u: %d actions, %d of them inside a wait, waits nested %d deep, %d "
                "requests without reply\n",
                Seed, m_started, m_nested, m_maxDepth, m_connectErrors);
    // Guards the test itself: if actions hardly ever ran during a wait, nothing re-entrant was
    // exercised.
    EXPECT_GT(m_nested, ActionCount / 10) << "the actions hardly ever ran during a wait";
    EXPECT_GE(m_maxDepth, 3);

    // Calm again: every viewer fills with one whole timeline.
    m_owner.reset();
    m_owner = std::make_unique<QObject>();
    if (!m_user)
        SignIn();
    for (QPointer<TSNSViewer>& viewer : m_viewers) {
        if (!viewer)
            viewer = new TSNSViewer;
        FillHomeTimeline(*viewer);
        // Each fill asks for a new timeline, so the viewer should show exactly the latest one,
        // m_timelines.
        EXPECT_EQ(IDs(*viewer), TimelineIDs(m_timelines));
        for (int row = 0; row < StatusesPerTimeline; ++row)
            EXPECT_EQ(PictureCount(*viewer, row), row == 0 ? 3 : 2);
    }
}

} // namespace
} // namespace quillet::test

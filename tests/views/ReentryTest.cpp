/*
 * Checks that viewers, profile frames, comment frames and click handlers survive being cleared,
 * destroyed or left without an account while one of their requests waits on the slow scripted
 * server. Each test arms a When action that fires once a given request reaches the server, then
 * starts the operation that waits and checks what remains afterwards. Pictures arrive after their
 * rows, so Settle runs the event loop until they do. JumpPoint finds where on screen a clickable
 * item is drawn, for tests that click through the real view.
 */
#include "ReentryFixture.h"
#include "core/Global.h"
#include "net/web_connect.h"
#include "platform/Graphic.h"
#include "views/CommentView.h"
#include "views/TimelineFill.h"
#include "views/UserView.h"
#include "views/UsersView.h"
#include "views/ViewerClasses.h"
#include "views/ViewerFactory.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <optional>

namespace quillet::test {
namespace {

// Pictures come after their rows: the event loop runs until Done holds or the viewer's pictures
// have come, for at most thirty seconds.
void Settle(const QPointer<TSNSViewer>& viewer, const std::function<bool()>& done) {
    // At most 3000 rounds of 10 ms each. The loop ends once done holds and the viewer is either
    // gone or waits for no more pictures.
    for (int i = 0; i < 3000 && !(done() && (!viewer || viewer->PendingPictures() == 0)); ++i) {
        QThread::msleep(10);
        QCoreApplication::processEvents();
    }
}

// Each case delays only one kind of reply by 150 ms, so the action fires inside that wait.
TEST_F(ReentryTest, AFillStopsQuietlyWhenItsViewerOrAccountChangesDuringAWait) {
    enum Wait { timeline, picture };
    struct Case {
        const char* name;
        Wait wait;
        // Gets the viewer's QPointer by reference, so a delete shows up as null at the check.
        std::function<void(QPointer<TSNSViewer>&)> act;
        // Checks the viewer after the fill; null when the viewer is gone.
        std::function<void(TSNSViewer*)> check;
    };
    const auto empty = [](TSNSViewer* viewer) {
        EXPECT_TRUE(viewer->Contexts.empty());
        EXPECT_EQ(viewer->Table, nullptr);
    };
    // Every row drawn holds all its pictures.
    const auto whole = [](TSNSViewer* viewer) {
        for (int row = 0; row < int(viewer->Contexts.size()); ++row)
            EXPECT_EQ(PictureCount(*viewer, row), row == 0 ? 3 : 2) << "row " << row;
    };
    // The rows of the latest timeline, each with all its pictures.
    const auto latest = [this, whole](TSNSViewer* viewer) {
        EXPECT_EQ(IDs(*viewer), TimelineIDs(m_timelines));
        ASSERT_NE(viewer->Table, nullptr);
        ASSERT_EQ(viewer->Table->RowCount(), StatusesPerTimeline + 1);
        whole(viewer);
    };
    // A picture is fetched while the fill goes on or after it: the actions below reach the
    // viewer while pictures are on their way.
    const Case cases[] = {
        {"clear during a picture", picture, [](auto& v) { v->ClearContexts(); }, empty},
        {"destroy during a picture", picture, [](auto& v) { delete v.data(); }, nullptr},
        {"destroy during the timeline", timeline, [](auto& v) { delete v.data(); }, nullptr},
        {"sign out during the timeline", timeline, [this](auto&) { SignOut(); }, empty},
        {"sign out during a picture", picture, [this](auto&) { SignOut(); }, whole},
        {"switch account during the timeline", timeline, [this](auto&) { Use(atFacebook); }, empty},
        {"second fill during the timeline", timeline, [](auto& v) { FillHomeTimeline(*v); },
         latest},
        {"second fill during a picture", picture, [](auto& v) { FillHomeTimeline(*v); }, latest},
    };
    // Signing in again each round undoes the sign-out and account-switch cases; the SignOut at the
    // end of the loop leaves the next round a clean start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignIn();
        m_timelineRequests = 0;
        m_pictureRequests = 0;
        m_timelineDelayMs = c.wait == timeline ? 150 : 0;
        m_pictureDelayMs = c.wait == picture ? 150 : 0;
        QPointer<TSNSViewer> viewer(new TSNSViewer);
        bool acted = false;
        // The action clears both delays first, so the requests left after it are answered at once
        // and the fill finishes quickly.
        When(c.wait == timeline ? TimelineRequested() : PictureRequested(), [&] {
            m_timelineDelayMs = 0;
            m_pictureDelayMs = 0;
            acted = true;
            c.act(viewer);
        });
        // Whatever the action did, the fill must return without an exception.
        EXPECT_NO_THROW(FillHomeTimeline(*viewer));
        Settle(viewer, [&] { return acted; });
        EXPECT_TRUE(acted);
        // A case with no check expects the viewer to have been destroyed; the other cases expect
        // it to still exist.
        if (c.check) {
            ASSERT_FALSE(viewer.isNull());
            c.check(viewer.data());
        } else {
            EXPECT_TRUE(viewer.isNull());
        }
        delete viewer.data();
        SignOut();
    }
}

// Cases run in order, so the intact fallback written last replaces what the earlier cases removed
// or damaged.
TEST_F(ReentryTest, AMissingOrDamagedFallbackPictureStillHoldsThePlaceOfAPictureThatFails) {
    // Picture data that starts like a PNG but does not decode: what holds the place stays.
    m_pictureBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture";
    // Relative to the fixture's working folder "run", so the path stays inside the work folder.
    const std::filesystem::path fallback = "../Res/Images/broken_img.jpg";
    std::filesystem::create_directories(fallback.parent_path());
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // Width 16 matches the 16 by 16 image that the intact case saves; a missing or damaged
        // fallback leaves a 1 pixel wide blank in its place.
        int shownWidth; // a blank dot, or the fallback picture
    };
    const Case cases[] = {
        {"missing", [&] { std::filesystem::remove(fallback); }, 1},
        {"damaged", [&] { std::ofstream(fallback) << "\xFF\xD8 damaged"; }, 1},
        {"intact",
         [&] {
             QImage picture(16, 16, QImage::Format_RGB32);
             picture.fill(Qt::gray);
             picture.save(QString::fromStdString(fallback.string()), "JPEG");
         },
         16},
    };
    SignIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        QPointer<TSNSViewer> viewer(new TSNSViewer);
        ASSERT_NO_THROW(FillHomeTimeline(*viewer));
        Settle(viewer, [] { return true; });
        // A picture that failed to load must end as a placeholder and not stay pending.
        EXPECT_EQ(viewer->PendingPictures(), 0) << "a picture that failed is waited for no more";
        EXPECT_EQ(IDs(*viewer), TimelineIDs(m_timelines));
        // The first row is the repost, which has three picture places.
        ASSERT_EQ(PictureCount(*viewer, 0), 3);
        const TRVDocument& cell = viewer->Table->Cell(0, 0);
        for (int i = 0; i < cell.ItemCount(); ++i)
            if (cell.Item(i).Picture)
                EXPECT_EQ(cell.Item(i).Picture->Width(), c.shownWidth);
        // The rest of each row is drawn: its author, text, buttons and time.
        EXPECT_GE(viewer->Table->Cell(0, 0).ParagraphCount(), 4);
        delete viewer.data();
    }
}

// One 100 ms delay covers all three kinds of request, and each case's When fires on the first
// request of its kind.
TEST_F(ReentryTest, AProfileStopsQuietlyWhenDestroyedOrClearedDuringAWait) {
    struct Case {
        const char* name;
        std::function<bool()> ready;
        bool destroy; // else ClearView
    };
    const Case cases[] = {
        {"destroyed during its picture", PictureRequested(), true},
        {"destroyed during the timeline", TimelineRequested(), true},
        {"destroyed during a user list", ListRequested(), true},
        {"cleared during the timeline", TimelineRequested(), false},
        {"cleared during a user list", ListRequested(), false},
    };
    SignIn();
    m_pictureDelayMs = 100;
    m_timelineDelayMs = 100;
    m_listDelayMs = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters are reset each case so the next When waits for a fresh request and not one from
        // the case before.
        m_pictureRequests = 0;
        m_timelineRequests = 0;
        m_listRequests = 0;
        QPointer<TUserViewer> frame(new TUserViewer);
        When(c.ready, [&] {
            if (c.destroy)
                delete frame.data();
            else
                frame->ClearView();
        });
        const auto user = UserNode();
        EXPECT_NO_THROW(frame->ShowUser(*user));
        // ShowUser returned after its frame was deleted in the middle of its work.
        if (c.destroy) {
            EXPECT_TRUE(frame.isNull());
            continue;
        }
        ASSERT_FALSE(frame.isNull());
        // A cleared frame hides its header and pages and leaves all three lists empty, even though
        // ShowUser went on after the clear.
        EXPECT_TRUE(frame->pnlHeader->isHidden());
        EXPECT_TRUE(frame->PageControl->isHidden());
        EXPECT_TRUE(frame->TimelineViewer->Contexts.empty());
        EXPECT_TRUE(frame->FriendsViewer->Contexts.empty());
        EXPECT_TRUE(frame->FollowersViewer->Contexts.empty());
        delete frame.data();
    }
}

// Releasing the caller's node while the frame waits must not change what it shows: the comment
// frame still lists the status and both comments, and the profile still has its name and the two
// friends of the first list.
TEST_F(ReentryTest, FramesReadTheirNodeFromACopyAndSurviveTheirSheetClosing) {
    RegisterViewerClasses();
    SignIn();
    m_pictureDelayMs = 100;
    // Each call has new picture addresses, so every row waits for its pictures.
    const auto thread = [this] {
        return "<status type=\"dict\">" + Text("id", "1") + "<comments type=\"list\">" +
               StatusXml("comment", "2", false) + StatusXml("comment", "3", false) +
               "</comments></status>";
    };

    // The caller's node is released while the first row waits for its picture.
    std::unique_ptr<TNodeDict> node = ParseReply(thread());
    When(PictureRequested(), [&] { node.reset(); });
    TCommentViewer comments(nullptr, node.get());
    EXPECT_EQ(IDs(*comments.innerViewer), (std::vector<std::string>{"1", "2", "3"}));

    m_pictureRequests = 0;
    std::unique_ptr<TNodeDict> user = UserNode();
    When(PictureRequested(), [&] { user.reset(); });
    TUserViewer profile(nullptr, user.get());
    EXPECT_EQ(profile.lblAccountName->text(), "carol");
    // Each list reply holds two users.
    EXPECT_EQ(profile.FriendsViewer->Contexts.size(), 2u);

    // The sheet is closed while the profile waits for its picture: no frame comes back. (A
    // thread's rows draw their pictures later, without waiting.)
    for (TViewerKind kind : {vkUser}) {
        SCOPED_TRACE(int(kind));
        m_pictureRequests = 0;
        const std::unique_ptr<TNodeDict> source =
            kind == vkUser ? UserNode() : ParseReply(thread());
        QPointer<QWidget> sheet(new QWidget);
        When(PictureRequested(), [&] { delete sheet.data(); });
        // When its sheet is deleted during the wait, CreateViewer returns null and not a frame
        // whose parent is gone.
        EXPECT_EQ(CreateViewer(sheet.data(), kind, source.get()), nullptr);
        EXPECT_TRUE(sheet.isNull());
    }
    UnregisterViewerClasses();
}

TEST_F(ReentryTest, AClickHandlerKeepsItsStateWhenItsViewerIsDestroyedDuringItsWait) {
    SignIn();
    QPointer<TSNSViewer> viewer(new TSNSViewer);
    FillHomeTimeline(*viewer);
    std::string seen;
    // The URL and the 64 characters of kept state are captured by value in the handler, so they
    // must outlive the viewer that owns the handler.
    viewer->OnSNSLinkClick = [&seen, url = PictureUrl("wait"), kept = std::string(64, 'k')](
                                 TSNSViewer*, const std::string&, const std::string& extra) {
        // The picture delay and the When below make this request the wait during which the viewer
        // is deleted.
        RequestText(url); // a wait; the viewer goes meanwhile
        seen = kept + extra;
    };
    m_pictureDelayMs = 100;
    m_pictureRequests = 0;
    When(PictureRequested(), [&] { delete viewer.data(); });
    // Item 1 of row 0 is the author's name (item 0 is the avatar).
    const TRVDocument& cell = viewer->Table->Cell(0, 0);
    // Emits the jump of the author's name in row 0 directly. The handler runs inside this emit.
    emit viewer->reText->Jump(viewer->reText->JumpIdOf(&cell, 1));
    EXPECT_TRUE(viewer.isNull());
    // Extra is the author id, "u" plus the first status id, which shows the handler ran to its end
    // with its state intact.
    EXPECT_EQ(seen, std::string(64, 'k') + "u" + TimelineIDs(m_timelines)[0]);
}

// A point of the view over the first jump item whose tag starts with Prefix.
std::optional<QPoint> JumpPoint(TRichView& view, const std::string& prefix) {
    // Scans the viewport every 2 pixels, testing points with anchorAt. The result depends on the
    // view having been laid out and shown.
    const QSize size = view.viewport()->size();
    for (int y = 0; y < size.height(); y += 2)
        for (int x = 0; x < size.width(); x += 2) {
            const QString href = view.anchorAt(QPoint(x, y));
            // Anchors look like "rvjump:<id>", and the seven characters of the prefix are cut off
            // to leave the number; other anchors give -1.
            const int id = href.startsWith("rvjump:") ? href.mid(7).toInt() : -1;
            if (id >= 0 && TagText(view.JumpTag(id)).rfind(prefix, 0) == 0)
                return QPoint(x, y);
        }
    return std::nullopt;
}

TEST_F(ReentryTest, APictureClickOutlivesItsViewerDestroyedDuringTheDownload) {
    SignIn();
    QPointer<TSNSViewer> viewer(new TSNSViewer);
    viewer->resize(500, 700);
    FillHomeTimeline(*viewer);
    viewer->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer.data()));
    const std::optional<QPoint> picture = JumpPoint(*viewer->reText, "image_");
    ASSERT_TRUE(picture);

    int dialogs = 0;
    // The replacement dialog service only counts the dialogs it is asked to show; the previous one
    // is put back below.
    const TDialogService previous = SetDialogService([&](QDialog&) { return ++dialogs, 0; });
    m_pictureDelayMs = 150;
    m_pictureRequests = 0;
    When(PictureRequested(), [&] { delete viewer.data(); });
    // A real click on the picture starts its download. The viewer is deleted while the download
    // waits.
    QTest::mouseClick(viewer->reText->viewport(), Qt::LeftButton, {}, *picture);
    // Waits up to 3 s for both the viewer to be gone and a dialog to have been shown.
    for (int i = 0; i < 300 && (viewer || dialogs == 0); ++i)
        QTest::qWait(10);
    SetDialogService(previous);
    EXPECT_TRUE(viewer.isNull());
    EXPECT_EQ(dialogs, 1); // the picture still opens
}

TEST_F(ReentryTest, AnErrorFromAClickHandlerReachesTheApplicationsHandler) {
    SignIn();
    TSNSViewer viewer;
    viewer.resize(500, 700);
    FillHomeTimeline(viewer);
    // The handler is called on the author's name, found by its "header_" tag below.
    viewer.OnSNSLinkClick = [](TSNSViewer*, const std::string&, const std::string&) {
        throw ERateLimitError();
    };
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    const std::optional<QPoint> author = JumpPoint(*viewer.reText, "header_");
    ASSERT_TRUE(author);

    std::vector<std::exception_ptr> errors;
    const TExceptionHandler previous =
        SetApplicationExceptionHandler([&](std::exception_ptr e) { errors.push_back(e); });
    // The error must not travel through the event dispatch of the click.
    EXPECT_NO_THROW(QTest::mouseClick(viewer.reText->viewport(), Qt::LeftButton, {}, *author));
    // The error may reach the handler after the click returns, so the test waits up to 1 s for it.
    for (int i = 0; i < 100 && errors.empty(); ++i)
        QTest::qWait(10);
    SetApplicationExceptionHandler(previous);
    ASSERT_EQ(errors.size(), 1u);
    // Exactly one error arrives, and rethrowing it shows its type is kept.
    EXPECT_THROW(std::rethrow_exception(errors[0]), ERateLimitError);
}

} // namespace
} // namespace quillet::test

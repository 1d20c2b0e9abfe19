#include "core/Global.h"
#include "platform/Graphic.h"
#include "widgets/Deferred.h"
#include "widgets/FrmLargeImage.h"
#include "widgets/MessageBox.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quillet {
namespace {

struct Asked {
    QString text;
    QString caption;
    int flags = -1;
};

// Answers every message box with Answer and remembers what was asked.
class MessageBoxes : public ::testing::Test {
protected:
    // SetMessageBoxService returns the service it replaces; TearDown puts it back, so later tests
    // see the real box again.
    void SetUp() override {
        m_previous =
            SetMessageBoxService([this](const QString& text, const QString& caption, int flags) {
                m_asked.push_back({text, caption, flags});
                return m_answer;
            });
    }
    void TearDown() override { SetMessageBoxService(m_previous); }

    TMessageBoxService m_previous;
    std::vector<Asked> m_asked;
    // Defaults to IDOK so a test that never sets an answer gets the plain acknowledgement.
    int m_answer = IDOK;
};

TEST_F(MessageBoxes, CaptionIconAndButtonsAndTheAnswerComeBack) {
    struct Case {
        int (*show)(const QString&, int);
        int buttons;
        int answer;
        const char* caption;
        int flags;
    };
    // flags is the whole value handed to the service, so each row checks the icon and button bits
    // together.
    const Case cases[] = {
        {ShowWarning, MB_OK, IDOK, "警告", 0x30},
        {ShowWarning, MB_YESNO, IDYES, "警告", 0x34},
        // A plain message wears the information icon, a question the question mark.
        {ShowPrompt, MB_OK, IDOK, "提示", 0x40},
        {ShowPrompt, MB_YESNO, IDYES, "提示", 0x24},
        {ShowPrompt, MB_YESNO, IDNO, "提示", 0x24},
    };
    for (const Case& c : cases) {
        // Cleared per case so the single-call assertion below sees only this case's box.
        m_asked.clear();
        m_answer = c.answer;
        EXPECT_EQ(c.show("删除这个账户吗？", c.buttons), c.answer);
        ASSERT_EQ(m_asked.size(), 1u);
        EXPECT_EQ(m_asked[0].text, "删除这个账户吗？");
        EXPECT_EQ(m_asked[0].caption, c.caption);
        EXPECT_EQ(m_asked[0].flags, c.flags);
    }
}

TEST_F(MessageBoxes, StatusLinksOpenOnlyOnTheWebAndDisguisedOnesAskFirst) {
    std::vector<QUrl> opened;
    const auto open = [&](const QUrl& url) { opened.push_back(url); };
    // The shown text equals the target, so the link opens at once and nothing is asked.
    OpenStatusLink("https://example.com/a", "https://example.com/a", open);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.com/a")});
    EXPECT_TRUE(m_asked.empty());

    opened.clear();
    for (const char* refused : {"file:///etc/passwd", "smb://host/share", "javascript:alert(1)",
                                "steam://run/1", "/usr/share/applications/x.desktop"}) {
        m_asked.clear();
        // Each refused target produces exactly one warning naming it, and the opener is never
        // called.
        OpenStatusLink(refused, "", open);
        ASSERT_EQ(m_asked.size(), 1u) << refused;
        EXPECT_EQ(m_asked[0].flags, MB_ICONWARNING);
        EXPECT_TRUE(m_asked[0].text.contains(QString::fromUtf8(refused))) << refused;
    }
    EXPECT_TRUE(opened.empty());

    // Shown as one site, leading to another: the real target is shown and opens only on yes.
    for (const int answer : {IDNO, IDYES}) {
        m_asked.clear();
        m_answer = answer;
        OpenStatusLink("https://evil.example/x", "https://bank.example/", open);
        ASSERT_EQ(m_asked.size(), 1u);
        EXPECT_EQ(m_asked[0].flags, MB_YESNO | MB_ICONQUESTION);
        EXPECT_TRUE(m_asked[0].text.contains("https://evil.example/x"));
    }
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://evil.example/x")});
}

// Refusal texts and names come from the relay: markup in them is shown as it is.
TEST(MessageBox, TheRealBoxShowsItsTextAsPlainText) {
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    // ShowWarning blocks in the box's own event loop; this zero-delay timer runs inside that loop,
    // reads the box and accepts it so the call returns.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        format = box->textFormat();
        shown = box->text();
        box->accept();
    });
    ShowWarning(QStringLiteral("<b>x</b><img src=x>"));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shown, "<b>x</b><img src=x>");
}

// Runs the event loop until Done or a second has passed.
template <class F>
void ProcessUntil(F done) {
    // At most 100 rounds of up to 10 ms each, about one second, so a call that never runs fails
    // rather than hangs.
    for (int i = 0; i < 100 && !done(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(RunDeferred, TheCallRunsAfterTheHandlerThatAskedForIt) {
    std::vector<std::string> order;
    // A handler, itself run from the event loop, that asks for a call as its last step.
    QTimer::singleShot(0, [&] {
        order.push_back("handler start");
        RunDeferred([&] { order.push_back("deferred"); });
        order.push_back("handler end");
    });
    ProcessUntil([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<std::string>{"handler start", "handler end", "deferred"}));
}

TEST(RunDeferred, AnExceptionReachesTheApplicationHandler) {
    std::vector<std::string> caught;
    // The handler rethrows to recover the type and records the URL of an EConnectError.
    TExceptionHandler previous = SetApplicationExceptionHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const EConnectError& e) {
            caught.push_back(e.URL);
        }
    });
    bool later = false;
    RunDeferred([] { throw EConnectError("http://relay/x"); });
    // Queued after the throwing call, so its flag shows the loop kept going past the exception.
    RunDeferred([&] { later = true; });
    ProcessUntil([&] { return later; });
    // Restored before the second half, which needs the application's default handling.
    SetApplicationExceptionHandler(previous);
    EXPECT_EQ(caught, std::vector<std::string>{"http://relay/x"});
    EXPECT_TRUE(later);

    // Without a handler of its own the application logs it.
    testing::internal::CaptureStderr();
    bool done = false;
    RunDeferred([] { throw EConvertError("unreadable time"); });
    RunDeferred([&] { done = true; });
    ProcessUntil([&] { return done; });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unreadable time"), std::string::npos);
}

// A uniform colour lets one pixel at the far corner show the whole image arrived at full size.
std::unique_ptr<TGraphic> Picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    return std::make_unique<TGraphic>(image);
}

TEST(LargeImage, TheDialogFitsThePictureExactly) {
    struct Seen {
        QString title;
        QSize client;
        QSize picture;
        QRgb corner = 0;
        bool modal = false;
    } seen;
    // The service gets the dialog instead of it being shown and returns 0 as its result;
    // dynamic_cast on a reference throws if the dialog is another type.
    TDialogService previous = SetDialogService([&](QDialog& dialog) {
        auto& form = dynamic_cast<TLargeImageForm&>(dialog);
        seen.title = form.windowTitle();
        seen.client = form.contentsRect().size();
        seen.picture = form.Image->pixmap().size();
        // (499, 299) is the last pixel of a 500 by 300 picture, so it exists only if nothing was
        // cropped or scaled down.
        seen.corner = form.Image->pixmap().toImage().pixel(499, 299);
        seen.modal = form.isModal();
        return 0;
    });
    ShowLargeImage(Picture(500, 300));
    SetDialogService(previous);

    EXPECT_EQ(seen.title, "查看大图");
    EXPECT_EQ(seen.client, QSize(500, 300));
    EXPECT_EQ(seen.picture, QSize(500, 300));
    EXPECT_EQ(seen.corner, QColor(10, 200, 30).rgb());
    EXPECT_TRUE(seen.modal);
}

TEST(LargeImage, TheRealDialogShowsModallyAndReturnsWhenClosed) {
    QSize shown;
    // Fires once the real dialog's modal loop is running; closing it lets ShowLargeImage return.
    QTimer::singleShot(50, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        shown = dialog->size();
        dialog->close();
    });
    ShowLargeImage(Picture(500, 300));
    EXPECT_EQ(shown, QSize(500, 300));
}

} // namespace
} // namespace quillet

// Pictures in the composer, against the demo relay: attached from files and the clipboard,
// refused as the relay would refuse them, posted, and seen again in the timeline.

#include "ui/ComposerPictures.h"

#include "tests/support/FindControl.h"
#include "tests/support/PictureBytes.h"
#include "tests/ui/MainFormFixture.h"
#include "views/SNSView.h"
#include "widgets/RichView.h"

#include <QBuffer>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QToolButton>

using namespace quillet;
using namespace quillet::test;

namespace {

// A 32×24 image of one colour. The JPEG check further down compares a served file's size with a
// fresh encoding of the same colour and format.
QByteArray Encoded(const QColor& colour, const char* format) {
    QImage image(32, 24, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A JPEG as a phone writes it: an EXIF block with a GPS position after the JFIF header.
QByteArray JpegWithPosition() {
    const std::string plain = Encoded(Qt::darkGreen, "JPG").toStdString();
    const std::string exif = JpegWithLocation();
    // The EXIF segment of the built one, put into Qt's JPEG after its JFIF header.
    const size_t start = 20;
    const size_t length = (size_t(uint8_t(exif[start + 2])) << 8 | uint8_t(exif[start + 3])) + 2;
    // The first 20 bytes of Qt's JPEG (the start marker and JFIF header), then the EXIF segment,
    // then the rest of Qt's file.
    const std::string withExif =
        plain.substr(0, 20) + exif.substr(start, length) + plain.substr(20);
    return QByteArray::fromStdString(withExif);
}

// A relative name lands in the current directory; the absolute path is what ChooseFiles hands
// back.
QString WriteFile(const QString& name, const QByteArray& bytes) {
    QFile file(name);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return QFileInfo(file).absoluteFilePath();
}

class ComposerPicturesTest : public SignedInTest {
protected:
    // Signs in at sina and opens the composer, so the picture strip returned is the timeline
    // page's.
    TComposerPictures& Open() {
        TMainForm& form = WindowTest::Open();
        SignIn(form.LoginSina);
        Find<TTimelinePage>(form, "TimelinePage")->btnUpdateStatus->click();
        return *Find<TTimelinePage>(form, "TimelinePage")->ComposerPictures;
    }

    // The accessible names of the attached pictures' controls, in order.
    static QStringList Names(const TComposerPictures& pictures) {
        // All thumbnails come first, then all remove buttons. Two pictures give "图片 1：…", "图片
        // 2：…", "移除图片 1", "移除图片 2". Controls not visible within the strip are left out.
        QStringList names;
        for (const QLabel* label : pictures.findChildren<QLabel*>("Thumbnail")) {
            if (label->isVisibleTo(&pictures))
                names << label->accessibleName();
        }
        for (const QToolButton* remove : pictures.findChildren<QToolButton*>("RemovePicture")) {
            if (remove->isVisibleTo(&pictures))
                names << remove->accessibleName();
        }
        return names;
    }

    // Returned in findChildren order, which the test below takes as picture order.
    static std::vector<QLineEdit*> Descriptions(const TComposerPictures& pictures) {
        std::vector<QLineEdit*> fields;
        for (QLineEdit* field : pictures.findChildren<QLineEdit*>("PictureDescription")) {
            if (field->isVisibleTo(&pictures))
                fields.push_back(field);
        }
        return fields;
    }
};

} // namespace

TEST_F(ComposerPicturesTest, FourPicturesOnePastedArePostedAndSeenWithTheirDescriptions) {
    TComposerPictures& pictures = Open();
    TMainForm& form = *m_form;
    QPlainTextEdit* editor =
        Find<TTimelinePage>(form, "TimelinePage")->frmUpdateStatus->reUpdateStatus;
    editor->setPlainText(QStringLiteral("四张图片"));

    const QStringList files = {WriteFile("a.jpg", JpegWithPosition()),
                               WriteFile("b.png", Encoded(Qt::blue, "PNG")),
                               WriteFile("c.gif", QByteArray::fromStdString(GifWithComment()))};
    // Replaces the file dialog, so btnAddPicture takes these paths without asking.
    pictures.ChooseFiles = [&] { return files; };
    m_asked.clear();
    pictures.btnAddPicture->click();
    ASSERT_EQ(pictures.Count(), 3);
    EXPECT_EQ(Texts(), std::vector<QString>{});

    // Removing the second renumbers the others for screen readers; it can be added again.
    pictures.findChildren<QToolButton*>("RemovePicture")[1]->click();
    ProcessPending();
    EXPECT_EQ(Names(pictures),
              (QStringList{"图片 1：a.jpg", "图片 2：c.gif", "移除图片 1", "移除图片 2"}));
    // Re-adding b.png puts it last, as picture 3.
    pictures.ChooseFiles = [&] { return QStringList{files[1]}; };
    pictures.btnAddPicture->click();
    ASSERT_EQ(pictures.Count(), 3);

    // An image on the clipboard pasted into the editor is the fourth; the text stays.
    QImage pasted(20, 10, QImage::Format_RGB32);
    pasted.fill(Qt::red);
    QApplication::clipboard()->setImage(pasted);
    editor->setFocus();
    // With an image on the clipboard, the editor's paste attaches it instead of inserting text.
    QTest::keySequence(editor, QKeySequence::Paste);
    ASSERT_EQ(pictures.Count(), 4);
    EXPECT_EQ(editor->toPlainText(), "四张图片");
    EXPECT_EQ(Names(pictures).mid(0, 4), (QStringList{"图片 1：a.jpg", "图片 2：c.gif",
                                                      "图片 3：b.png", "图片 4：粘贴的图片"}));
    // The fields follow picture order. Fields 1 and 2 stay empty, which is why the expected
    // descriptions hold two empty strings.
    const auto fields = Descriptions(pictures);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0]->accessibleName(), "图片 1 的描述");
    fields[0]->setText(QStringLiteral("海边的日落"));
    fields[3]->setText(QStringLiteral("红色的方块"));

    m_asked.clear();
    Find<TTimelinePage>(form, "TimelinePage")->frmUpdateStatus->btnUpdateStatusOK->click();
    EXPECT_EQ(Texts(), std::vector<QString>{"发表成功！"});
    EXPECT_EQ(pictures.Count(), 0);

    // A refresh reads the status back from the relay.
    Find<TTimelinePage>(form, "TimelinePage")->TimelineViewer->ClearContexts();
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    ASSERT_FALSE(Find<TTimelinePage>(form, "TimelinePage")->TimelineViewer->Contexts.empty());
    const auto& row = static_cast<const TSNSContext&>(
        *Find<TTimelinePage>(form, "TimelinePage")->TimelineViewer->Contexts.front());
    ASSERT_EQ(row.Pictures.size(), 4u);
    const std::string descriptions[] = {"海边的日落", "", "", "红色的方块"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(row.Pictures[i].Description, descriptions[i]) << i;
    // The relay serves the JPEG without its EXIF block.
    const HttpResult jpeg = HttpGet(row.Pictures[0].URLs.LargeURL);
    EXPECT_EQ(jpeg.Header("content-type"), "image/jpeg");
    EXPECT_EQ(jpeg.body.find("Exif"), std::string::npos);
    // Without its EXIF block, the served JPEG is as long as a fresh encoding of the same colour.
    EXPECT_EQ(jpeg.body.size(), size_t(Encoded(Qt::darkGreen, "JPG").size()));

    // The row draws the four, each named by its description.
    const TRVDocument& cell =
        Find<TTimelinePage>(form, "TimelinePage")->TimelineViewer->Table->Cell(0, 0);
    QStringList drawn;
    for (int i = 0; i < cell.ItemCount(); ++i) {
        // Only hot pictures named "image" whose tag points at an upload are kept, so other
        // pictures in the cell are left out.
        if (cell.Item(i).Kind == rvikHotPicture && cell.Item(i).Name == "image" &&
            TagText(cell.Item(i).Tag).find("/pictures/upload-") != std::string::npos)
            drawn << cell.Item(i).Text;
    }
    EXPECT_EQ(drawn, (QStringList{"海边的日落", "", "", "红色的方块"}));
}

TEST_F(ComposerPicturesTest, WhatTheRelayWouldRefuseIsRefusedHereKeepingEverything) {
    TComposerPictures& pictures = Open();
    QPlainTextEdit* editor =
        Find<TTimelinePage>(*m_form, "TimelinePage")->frmUpdateStatus->reUpdateStatus;
    editor->setPlainText(QStringLiteral("留着"));
    const QByteArray png = Encoded(Qt::blue, "PNG");
    // big.jpg starts with the JPEG start bytes FF D8 FF but runs past 6 MB, over the 5 MB limit.
    // huge.png declares 50000 × 50000 = 2.5 billion pixels, over 40 million. cut.png is half of a
    // valid PNG.
    const struct {
        QString file;
        QByteArray bytes;
        QString warning;
    } cases[] = {
        {"notes.jpg", "just text, named as a picture", "“notes.jpg”不是 JPEG、PNG 或 GIF 图片。"},
        {"big.jpg", QByteArray("\xFF\xD8\xFF") + QByteArray(6 * 1024 * 1024, '\x01'),
         "图片“big.jpg”大于5 MB，不能附加。"},
        {"huge.png", QByteArray::fromStdString(PngDeclaring(50000, 50000)),
         "图片“huge.png”的像素超过4000万，不能附加。"},
        {"cut.png", png.left(png.size() / 2), "无法读取图片“cut.png”。"},
    };
    for (const auto& c : cases) {
        // Cleared per case, so Texts holds only this file's warning; Count staying 0 shows nothing
        // was attached.
        m_asked.clear();
        const QString path = WriteFile(c.file, c.bytes);
        pictures.ChooseFiles = [&] { return QStringList{path}; };
        pictures.btnAddPicture->click();
        EXPECT_EQ(Texts(), std::vector<QString>{c.warning}) << c.file.toStdString();
        EXPECT_EQ(pictures.Count(), 0);
    }

    const QString path = WriteFile("b.png", png);
    // The same path four times is accepted four times, filling the limit of four.
    pictures.ChooseFiles = [&] { return QStringList{path, path, path, path}; };
    pictures.btnAddPicture->click();
    ASSERT_EQ(pictures.Count(), 4);
    m_asked.clear();
    // A fifth picture, from the button and then from the clipboard, gives one warning each and
    // leaves the text untouched.
    pictures.btnAddPicture->click();
    QApplication::clipboard()->setImage(QImage(4, 4, QImage::Format_RGB32));
    QTest::keySequence(editor, QKeySequence::Paste);
    EXPECT_EQ(Texts(), (std::vector<QString>{"最多只能附加4张图片。", "最多只能附加4张图片。"}));
    EXPECT_EQ(pictures.Count(), 4);
    EXPECT_EQ(editor->toPlainText(), "留着");

    // Text on the clipboard is still pasted as text.
    QApplication::clipboard()->setText(QStringLiteral("！"));
    // The cursor goes to the end so the pasted "！" follows "留着".
    editor->moveCursor(QTextCursor::End);
    QTest::keySequence(editor, QKeySequence::Paste);
    EXPECT_EQ(editor->toPlainText(), "留着！");

    // "取消" lets go of the pictures with the text.
    Find<TTimelinePage>(*m_form, "TimelinePage")->frmUpdateStatus->btnUpdateStatusCancel->click();
    EXPECT_EQ(pictures.Count(), 0);
}

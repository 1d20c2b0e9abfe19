/*
 * Keeps the attached pictures in m_pictures, whose order matches their item widgets in m_row after
 * btnAddPicture. Files from ChooseFiles go through AttachFile and pasted images from a watched
 * editor go through AttachImage. Both end in Attach, which checks count, type, byte size and pixel
 * count before decoding, then builds the item and emits Changed. Each item's remove button finds
 * its own entry by pointer and calls Remove, which renumbers the accessible names of the items
 * that remain. Pictures() reads the descriptions when it is called, so text typed after attaching
 * is what gets sent.
 */
#include "ui/ComposerPictures.h"

#include "widgets/MessageBox.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillet {

namespace {

// Side of the square thumbnail label; the description field under it is this plus 64, so 120
// pixels wide.
constexpr int ThumbnailSize = 56;

// The type by the first bytes, as the relay reads it; empty for anything else.
QString MimeTypeOf(const QByteArray& bytes) {
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return QStringLiteral("image/jpeg");
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return QStringLiteral("image/png");
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return QStringLiteral("image/gif");
    return {};
}

// A cancelled dialog gives an empty list, so AddClick attaches nothing. The name filter only
// narrows what is offered; Attach still judges each file by its contents.
QStringList RunPictureDialog(QWidget* parent) {
    QFileDialog dialog(parent, TComposerPictures::tr("添加图片"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(TComposerPictures::tr("图片") + " (*.jpg *.jpeg *.png *.gif)");
    if (ExecDialog(dialog) != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

} // namespace

TComposerPictures::TComposerPictures(QWidget* parent) : QWidget(parent) {
    setObjectName("ComposerPictures");
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 2, 0, 2);
    m_row->setSpacing(6);
    btnAddPicture = new QPushButton(tr("添加图片"), this);
    btnAddPicture->setObjectName("btnAddPicture");
    btnAddPicture->setAccessibleName(btnAddPicture->text());
    btnAddPicture->setToolTip(tr("附加 JPEG、PNG 或 GIF 图片，最多4张，每张不超过5 MB"));
    m_row->addWidget(btnAddPicture, 0, Qt::AlignTop);
    m_row->addStretch(1);
    ChooseFiles = [this] { return RunPictureDialog(this); };
    connect(btnAddPicture, &QPushButton::clicked, this, &TComposerPictures::AddClick);
}

void TComposerPictures::WatchPaste(QPlainTextEdit* editor) {
    editor->installEventFilter(this);
}

bool TComposerPictures::eventFilter(QObject* watched, QEvent* event) {
    // Only a paste shortcut is handled here; every other event goes on through the base filter.
    if (event->type() != QEvent::KeyPress ||
        !static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
        return QWidget::eventFilter(watched, event);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    // Text on the clipboard is pasted as text, even when an image comes with it.
    if (!data || !data->hasImage() || data->hasText())
        return QWidget::eventFilter(watched, event);
    // Returning true consumes the paste even when AttachImage refuses the image, so the editor
    // receives nothing either way.
    AttachImage(qvariant_cast<QImage>(data->imageData()));
    return true;
}

void TComposerPictures::AddClick() {
    // Checked before the dialog, so no files are asked for when none can be added.
    if (Count() >= MaxPictures) {
        ShowWarning(tr("最多只能附加4张图片。"));
        return;
    }
    // Stops at the first refusal and keeps what was attached before it. With 3 pictures and 2
    // files chosen, the first file becomes the fourth picture and the second is refused for the
    // limit.
    for (const QString& path : ChooseFiles()) {
        if (!AttachFile(path))
            return;
    }
}

bool TComposerPictures::AttachFile(const QString& path) {
    QFile file(path);
    // QFile::size works on an unopened file, so an oversized file is refused before any of it is
    // read. A missing file has size 0 and is refused by the open below.
    if (file.size() > MaxBytes) {
        ShowWarning(tr("图片“%1”大于5 MB，不能附加。").arg(QFileInfo(path).fileName()));
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        ShowWarning(tr("无法读取图片“%1”。").arg(QFileInfo(path).fileName()));
        return false;
    }
    return Attach(file.readAll(), QFileInfo(path).fileName());
}

bool TComposerPictures::AttachImage(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoded as PNG so MimeTypeOf recognises it; the byte and pixel limits in Attach then apply
    // to the PNG rather than to the clipboard image.
    if (image.isNull() || !image.save(&buffer, "PNG")) {
        ShowWarning(tr("剪贴板上的图片无法读取。"));
        return false;
    }
    return Attach(bytes, tr("粘贴的图片"));
}

bool TComposerPictures::Attach(const QByteArray& bytes, const QString& name) {
    // The checks run cheapest first: count, then type from the first bytes, then byte size, then
    // pixel count from the header, and only then a full decode.
    if (Count() >= MaxPictures) {
        ShowWarning(tr("最多只能附加4张图片。"));
        return false;
    }
    const QString type = MimeTypeOf(bytes);
    if (type.isEmpty()) {
        ShowWarning(tr("“%1”不是 JPEG、PNG 或 GIF 图片。").arg(name));
        return false;
    }
    if (bytes.size() > MaxBytes) {
        ShowWarning(tr("图片“%1”大于5 MB，不能附加。").arg(name));
        return false;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    // The size from the header: a picture of too many pixels is never decoded.
    const QSize size = reader.size();
    // Multiplied as qint64 because width times height can pass the range of int. An 8000 by 6000
    // picture is 48,000,000 pixels and is refused.
    if (size.isValid() && qint64(size.width()) * size.height() > MaxPixels) {
        ShowWarning(tr("图片“%1”的像素超过4000万，不能附加。").arg(name));
        return false;
    }
    // When the header gave no size, nothing is decoded, and the null image ends in the unreadable
    // warning.
    const QImage image = size.isValid() ? reader.read() : QImage();
    if (image.isNull()) {
        ShowWarning(tr("无法读取图片“%1”。").arg(name));
        return false;
    }
    TPicture picture{bytes, type, name, nullptr, nullptr};
    picture.Item = MakeItem(picture, image);
    picture.Description = picture.Item->findChild<QLineEdit*>();
    m_pictures.push_back(picture);
    // Count() already includes the new picture, so it is the index just past the button and the
    // earlier items. The first picture goes at 1 and the second at 2, while the stretch stays
    // last.
    m_row->insertWidget(Count(), picture.Item, 0, Qt::AlignTop);
    // Shown now, not when the layout gets round to it: the composer's height follows the hint.
    picture.Item->show();
    RenameItems();
    emit Changed();
    return true;
}

QWidget* TComposerPictures::MakeItem(const TPicture& picture, const QImage& thumbnail) {
    auto* item = new QWidget(this);
    auto* layout = new QVBoxLayout(item);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    auto* image = new QLabel(item);
    image->setObjectName("Thumbnail");
    image->setFixedSize(ThumbnailSize, ThumbnailSize);
    image->setAlignment(Qt::AlignCenter);
    // Scaled to fit inside the square while keeping proportions, so an 800 by 400 picture becomes
    // 56 by 28.
    image->setPixmap(QPixmap::fromImage(thumbnail.scaled(
        ThumbnailSize, ThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    image->setToolTip(picture.Name);
    auto* remove = new QToolButton(item);
    remove->setObjectName("RemovePicture");
    remove->setText(QStringLiteral("×"));
    remove->setToolTip(tr("移除"));
    top->addWidget(image);
    top->addWidget(remove, 0, Qt::AlignTop);
    layout->addLayout(top);
    auto* description = new QLineEdit(item);
    description->setObjectName("PictureDescription");
    description->setPlaceholderText(tr("图片描述（可选）"));
    description->setFixedWidth(ThumbnailSize + 64);
    layout->addWidget(description);
    // Looks the item up at click time instead of capturing an index, because removing an earlier
    // picture shifts every later index.
    connect(remove, &QToolButton::clicked, this, [this, item] {
        for (int i = 0; i < Count(); ++i) {
            if (m_pictures[size_t(i)].Item == item)
                return Remove(i);
        }
    });
    return item;
}

void TComposerPictures::RenameItems() {
    for (int i = 0; i < Count(); ++i) {
        const TPicture& picture = m_pictures[size_t(i)];
        const QString place = QString::number(i + 1);
        // Children are found by the object names MakeItem gave them. Places count from 1, so after
        // the first of three is removed, the other two become 1 and 2.
        picture.Item->findChild<QLabel*>("Thumbnail")
            ->setAccessibleName(tr("图片 %1：%2").arg(place, picture.Name));
        picture.Item->findChild<QToolButton*>("RemovePicture")
            ->setAccessibleName(tr("移除图片 %1").arg(place));
        picture.Description->setAccessibleName(tr("图片 %1 的描述").arg(place));
    }
}

void TComposerPictures::Remove(int index) {
    if (index < 0 || index >= Count())
        return;
    // Later: the click that asked for it is still being delivered to the item's button.
    m_pictures[size_t(index)].Item->hide();
    m_pictures[size_t(index)].Item->deleteLater();
    m_pictures.erase(m_pictures.begin() + index);
    RenameItems();
    emit Changed();
}

void TComposerPictures::Clear() {
    // Removes from the end so no remaining index shifts; Changed is emitted once per picture.
    while (Count() > 0)
        Remove(Count() - 1);
}

std::vector<TPostPicture> TComposerPictures::Pictures() const {
    std::vector<TPostPicture> out;
    for (const TPicture& picture : m_pictures) {
        // One post picture per attachment, in attach order. The second field is left empty, and
        // the description is read from its field at this moment.
        out.push_back({picture.Bytes.toStdString(),
                       {},
                       picture.MimeType.toStdString(),
                       picture.Description->text().toStdString()});
    }
    return out;
}

} // namespace quillet

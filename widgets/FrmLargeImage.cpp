/*
 * Shows a picture in a modal dialog: a scroll area whose only widget is a label holding the
 * picture. SetPicture sizes the label to the picture and then bounds the dialog and the scroller
 * to nine tenths of the primary screen's available area, so a larger picture scrolls.
 * ShowLargeImage builds the dialog on the stack and runs it.
 */
#include "widgets/FrmLargeImage.h"

#include "platform/Graphic.h"
#include "widgets/MessageBox.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>

namespace quillet {

TLargeImageForm::TLargeImageForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      Image(new QLabel), m_scroller(new QScrollArea(this)) {
    setWindowTitle(tr("查看大图"));
    setModal(true);
    Image->setScaledContents(false);
    Image->setContentsMargins(0, 0, 0, 0);
    m_scroller->setFrameShape(QFrame::NoFrame);
    m_scroller->setWidget(Image);
    m_scroller->move(0, 0);
    // A size for the dialog before any picture is set; the scroller follows it.
    setFixedSize(294, 150);
    m_scroller->resize(size());
}

void TLargeImageForm::SetPicture(const TGraphic& picture) {
    Image->setPixmap(QPixmap::fromImage(picture.Image()));
    Image->resize(picture.Width(), picture.Height());
    QSize client = Image->size();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        client = client.boundedTo(screen->availableGeometry().size() * 9 / 10);
    m_scroller->resize(client);
    setFixedSize(client);
}

void ShowLargeImage(std::unique_ptr<TGraphic> picture) {
    // A null picture shows nothing.
    if (!picture)
        return;
    TLargeImageForm form;
    form.SetPicture(*picture);
    ExecDialog(form);
}

} // namespace quillet

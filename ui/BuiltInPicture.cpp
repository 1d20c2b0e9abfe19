/*
 * Decodes a resource image by its file suffix alone, with format detection off, into a pixmap.
 */
#include "ui/BuiltInPicture.h"

#include <QFileInfo>
#include <QImageReader>

namespace quillet {

QPixmap BuiltInPicture(const QString& resource) {
    QImageReader reader(resource, QFileInfo(resource).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

} // namespace quillet

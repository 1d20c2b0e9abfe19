#pragma once

#include <QPixmap>
#include <QString>

namespace quillet {

// A picture the program carries in its resources, read in the format its name ends with (png,
// ppm). Left to guess the format from the contents, Qt's reader first loads every image
// plug-in to ask it, at start-up.
QPixmap BuiltInPicture(const QString& resource);

} // namespace quillet

#pragma once

#include <QApplication>

namespace quillet {

// Events whose handlers throw end there; the error goes to the main window's handler, as a
// failure in any other handler does.
class TQuilletApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace quillet

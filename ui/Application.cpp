/*
 * Catches whatever an event handler throws during delivery, hands it to HandleApplicationException
 * and reports the event as unhandled.
 */
#include "ui/Application.h"

#include "core/Global.h"
#include "widgets/Deferred.h"

#include <exception>

namespace quillet {

bool TQuilletApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleApplicationException(std::current_exception());
        return false;
    }
}

} // namespace quillet

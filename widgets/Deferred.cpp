/*
 * Sends exceptions that escape deferred calls to one replaceable handler, which writes them to
 * stderr when none is installed. RunDeferred queues the call on the application object and catches
 * whatever it throws.
 */
#include "widgets/Deferred.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <iostream>
#include <utility>

namespace quillet {

namespace {

void LogException(std::exception_ptr error) {
    try {
        // Rethrown only to recover the exception's type: a std::exception is logged with its
        // message, anything else with a generic line.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::cerr << "quillet: unhandled error in a deferred call: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "quillet: unhandled error of unknown type in a deferred call\n";
    }
}

TExceptionHandler& ExceptionHandler() {
    static TExceptionHandler handler;
    return handler;
}

} // namespace

TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler) {
    // Hands back the old handler so the caller can restore it.
    return std::exchange(ExceptionHandler(), std::move(handler));
}

void HandleApplicationException(std::exception_ptr error) {
    const TExceptionHandler& handler = ExceptionHandler();
    // An empty handler, the default or one set empty, falls back to logging.
    if (handler)
        handler(error);
    else
        LogException(error);
}

void RunDeferred(std::function<void()> call) {
    // Queued on the application object, the call runs once control is back in the event loop.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [call = std::move(call)] {
            try {
                call();
            } catch (...) {
                // Caught here so that nothing propagates into Qt's event loop.
                HandleApplicationException(std::current_exception());
            }
        },
        Qt::QueuedConnection);
}

} // namespace quillet

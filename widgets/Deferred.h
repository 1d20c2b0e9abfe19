#pragma once

#include <exception>
#include <functional>

namespace quillet {

// What happens to an exception that escapes a deferred call. The default writes it to stderr;
// the main window installs its own. Returns the previous handler.
using TExceptionHandler = std::function<void(std::exception_ptr)>;
TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler);
void HandleApplicationException(std::exception_ptr error);

// Runs Call on the UI thread's event loop after the current handler has returned.
void RunDeferred(std::function<void()> call);

} // namespace quillet

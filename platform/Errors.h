#pragma once

#include <stdexcept>
#include <string>

// The bottom of the error hierarchy: the platform stand-ins raise these, and every other
// error type of the client derives from Exception.
namespace quillet {

// Base of every error the system raises itself; carries the message text.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A file that cannot be opened, read or written.
class EFileError : public Exception {
public:
    using Exception::Exception;
};

} // namespace quillet

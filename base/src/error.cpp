/*
 * Names error kinds for messages, builds errors from errno values, and puts context in front of a
 * message as an error travels up through callers.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace base {

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_input: return "invalid input";
        case ErrorKind::not_found: return "not found";
        case ErrorKind::already_exists: return "already exists";
        case ErrorKind::io: return "i/o";
        case ErrorKind::database: return "database";
        case ErrorKind::network: return "network";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::cancelled: return "cancelled";
        case ErrorKind::closed: return "closed";
        case ErrorKind::unavailable: return "unavailable";
        case ErrorKind::internal: return "internal";
    }
    // Reached only by a value that is none of the kinds listed above.
    return "unknown";
}

Error Error::context(std::string_view what) const& {
    return Error{kind, fmt::format("{}: {}", what, message), code};
}

// Reuses the expiring error; kind and code stay as they were. Repeated calls put the outermost
// context first, as in "outer: inner: message".
Error Error::context(std::string_view what) && {
    message = fmt::format("{}: {}", what, message);
    return std::move(*this);
}

// Only ENOENT becomes not_found; other values count as io, and the number itself is kept in code
// for callers that must tell them apart.
Error errno_error(std::string_view operation, std::string_view path, int err) {
    return Error{err == ENOENT ? ErrorKind::not_found : ErrorKind::io,
                 fmt::format("{} {}: {}", operation, path, std::strerror(err)), err};
}

}  // namespace base

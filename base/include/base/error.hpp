#pragma once
// Errors are values: every fallible call answers Result<T>. The message is the
// text a person sees, unchanged; context() prefixes what the caller was doing.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/decoded.hpp"

namespace base {

enum class ErrorKind {
    invalid_input,  // the caller's input was refused
    not_found,
    already_exists,
    io,  // file system or device
    database,
    network,
    timeout,
    cancelled,
    closed,       // channel or service gone
    unavailable,  // a facility this machine lacks
    internal,
};

std::string_view to_string(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::internal;
    std::string message;
    int code = 0;  // the source's own code where it has one: SQLite extended code, errno, HTTP status

    // "start SearchService: <message>"
    Error context(std::string_view what) const&;
    Error context(std::string_view what) &&;

    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message, int code = 0) {
    return std::unexpected(Error{kind, std::move(message), code});
}

// Passes a failed result's error on, for a function answering a Result:
//     if (!opened) return base::failed(opened);
// Only for a result that holds an error. The error is moved out of a mutable
// result, which is then to be dropped; a const result's error is copied.
template <class T>
std::unexpected<Error> failed(Result<T>& result) {
    return std::unexpected(std::move(result.error()));
}
template <class T>
std::unexpected<Error> failed(Result<T>&& result) {
    return std::unexpected(std::move(result.error()));
}
template <class T>
std::unexpected<Error> failed(const Result<T>& result) {
    return std::unexpected(result.error());
}

// Adds context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> result, std::string_view what) {
    if (!result) return std::unexpected(std::move(result.error()).context(what));
    return result;
}

// A clang-buildable decoder's answer (decoded.hpp) as a Result, its error
// text shown unchanged.
template <class T>
Result<T> from_decoded(Decoded<T, std::string> decoded, ErrorKind kind) {
    if (!decoded) return fail(kind, std::move(decoded.error()));
    return std::move(decoded).value();
}

// errno of the failed call, as an io error naming the operation and path.
Error errno_error(std::string_view operation, std::string_view path, int err);

}  // namespace base

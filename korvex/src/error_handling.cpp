#include "korvex/error_handling.hpp"

#include <cerrno>

#include "base/sqlite.hpp"

namespace korvex::scanner::error_handling {
namespace {

ErrorKind kind_of_errno(int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT:
        case EINTR:
            return ErrorKind::Transient;
        case ENOENT:
        case EACCES:
        case EPERM:
        case EINVAL:
            return ErrorKind::Permanent;
        default:
            return ErrorKind::Unknown;
    }
}

}  // namespace

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Transient: return "Transient";
        case ErrorKind::Permanent: return "Permanent";
        case ErrorKind::Unknown: return "Unknown";
    }
    return "Unknown";
}

ProcessingError ProcessingError::from_io_error(std::error_code error) {
    const bool is_errno = error.category() == std::generic_category() || error.category() == std::system_category();
    return {error.message(), is_errno ? kind_of_errno(error.value()) : ErrorKind::Unknown};
}

ProcessingError ProcessingError::from_io_error(const base::Error& error) {
    const bool carries_errno =
        (error.kind == base::ErrorKind::io || error.kind == base::ErrorKind::not_found) && error.code != 0;
    return {error.message, carries_errno ? kind_of_errno(error.code) : ErrorKind::Unknown};
}

ProcessingError ProcessingError::from_db_error(const base::Error& error) {
    return {error.message,
            base::sqlite::is_busy_or_locked(error) ? ErrorKind::Transient : ErrorKind::Permanent};
}

}  // namespace korvex::scanner::error_handling

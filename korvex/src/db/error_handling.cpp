/*
 * Sorts failures into transient, permanent or unknown, then decides from that kind and the retry
 * count whether to try again and how long to wait first. I/O errors are judged by their errno,
 * database errors only by whether SQLite was busy or locked. Nothing here sleeps or retries; that
 * is left to the caller.
 */
#include "korvex/db/error_handling.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>

#include "base/log.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::error_handling {
namespace {

constexpr std::string_view log_target = "korvex::db::error_handling";

ErrorKind kind_of_errno(int code) {
    switch (code) {
        // EWOULDBLOCK gets its own label only where its value differs, since a duplicate case
        // would not compile.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT:
        case EINTR: return ErrorKind::transient;
        case ENOENT:
        case EACCES:
        case EPERM:
        case EINVAL: return ErrorKind::permanent;
        default: return ErrorKind::unknown;
    }
}

}  // namespace

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::transient: return "Transient";
        case ErrorKind::permanent: return "Permanent";
        case ErrorKind::unknown: return "Unknown";
    }
    return "Unknown";
}

ProcessingError ProcessingError::from_io_error(std::error_code error) {
    // Codes of other categories are numbered differently, so they must not be read as errno
    // values.
    const bool is_errno = error.category() == std::generic_category() || error.category() == std::system_category();
    return {error.message(), is_errno ? kind_of_errno(error.value()) : ErrorKind::unknown};
}

ProcessingError ProcessingError::from_io_error(const base::Error& error) {
    const bool carries_errno =
        (error.kind == base::ErrorKind::io || error.kind == base::ErrorKind::not_found) && error.code != 0;
    return {error.message, carries_errno ? kind_of_errno(error.code) : ErrorKind::unknown};
}

ProcessingError ProcessingError::from_db_error(const base::Error& error) {
    // Never yields unknown, so a database error other than busy or locked gets no retry.
    return {error.message, base::sqlite::is_busy_or_locked(error) ? ErrorKind::transient : ErrorKind::permanent};
}

bool should_retry(ErrorKind kind, std::uint32_t retry_count) {
    if (retry_count >= max_retries) {
        base::log::debug(log_target, "Max retries ({}) reached, not retrying", max_retries);
        return false;
    }
    // An unknown failure gets a single retry; a transient one goes on until max_retries.
    return kind == ErrorKind::transient || (kind == ErrorKind::unknown && retry_count == 0);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, double unit_random) {
    // Doubles from 100 ms: attempt 5 gives 3200, attempt 6 would give 6400 and is cut to 5000.
    // Bounding the shift at 10 keeps it from overflowing at large attempts.
    const std::int64_t base =
        attempt == 0 ? 100 : std::min<std::int64_t>(100LL << std::min<std::uint32_t>(attempt, 10), 5000);
    // Maps [0, 1) to [-0.2, 0.2). Applied after the cap, so a wait can come close to 6000 ms.
    const double jitter = unit_random * 0.4 - 0.2;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(base + base * jitter, 0.0)));
}

std::chrono::milliseconds calculate_backoff_delay(std::uint32_t attempt) {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // libstdc++ can round a draw up to 1.0; the interval is half open.
    const double draw = std::min(std::generate_canonical<double, 53>(generator), std::nextafter(1.0, 0.0));
    return backoff_delay(attempt, draw);
}

}  // namespace korvex::db::error_handling

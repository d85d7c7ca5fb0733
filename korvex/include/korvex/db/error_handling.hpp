#pragma once
// The scanner's error: a message and the kind that decides whether the
// cataloger retries (transient up to three times, unknown once, permanent never).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace korvex::db::error_handling {

enum class ErrorKind : std::uint8_t { transient = 0, permanent = 1, unknown = 2 };

// "Transient", "Permanent", "Unknown": the names log lines show.
std::string_view to_string(ErrorKind kind);

struct ProcessingError {
    std::string message;
    ErrorKind kind = ErrorKind::unknown;

    // Would block, timed out and interrupted are transient; not found,
    // permission denied and invalid input permanent; anything else unknown.
    static ProcessingError from_io_error(std::error_code error);
    // An io or not_found error of base, whose code is the errno of the failed call.
    static ProcessingError from_io_error(const base::Error& error);
    // A busy or locked database is transient, every other database error permanent.
    static ProcessingError from_db_error(const base::Error& error);

    bool operator==(const ProcessingError&) const = default;
};

inline constexpr std::uint32_t max_retries = 3;

// Whether an item that failed after `retry_count` retries goes round again:
// transient errors up to max_retries times, unknown ones once, permanent never.
bool should_retry(ErrorKind kind, std::uint32_t retry_count);

// 100 ms doubling per attempt up to 5 s, spread by ±20 % so that many
// failures of one moment do not come back together. `unit_random` lies in [0, 1).
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, double unit_random);
// As above with a fresh draw from this thread's generator.
std::chrono::milliseconds calculate_backoff_delay(std::uint32_t attempt);

}  // namespace korvex::db::error_handling

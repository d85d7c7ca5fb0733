#pragma once
// The scanner's error: a message and the kind that decides whether the
// cataloger retries (transient up to three times, unknown once, permanent never).

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace korvex::scanner::error_handling {

enum class ErrorKind : std::uint8_t { Transient = 0, Permanent = 1, Unknown = 2 };

// "Transient", "Permanent", "Unknown": the names log lines show.
std::string_view to_string(ErrorKind kind);

struct ProcessingError {
    std::string message;
    ErrorKind kind = ErrorKind::Unknown;

    // Would block, timed out and interrupted are transient; not found,
    // permission denied and invalid input permanent; anything else unknown.
    static ProcessingError from_io_error(std::error_code error);
    // An io or not_found error of base, whose code is the errno of the failed call.
    static ProcessingError from_io_error(const base::Error& error);
    // A busy or locked database is transient, every other database error permanent.
    static ProcessingError from_db_error(const base::Error& error);

    bool operator==(const ProcessingError&) const = default;
};

}  // namespace korvex::scanner::error_handling

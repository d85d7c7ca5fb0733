#pragma once
// Wall-clock time as Unix seconds and milliseconds (what the databases store)
// and as RFC 3339 text in UTC (what the interfaces exchange).
//
// system_clock counts nanoseconds in 64 bits, so it spans the years 1677 to
// 2262; conversions saturate at those ends and parsing refuses times beyond them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t unix_seconds();
std::int64_t unix_millis();
// For columns that hold no time before 1970: a clock set earlier reads as 0.
std::int64_t nonnegative_unix_seconds();

// Whole units, rounded towards the past (also before 1970).
std::int64_t to_unix_seconds(SystemTime time);
std::int64_t to_unix_millis(SystemTime time);
std::int64_t to_nonnegative_unix_seconds(SystemTime time);
SystemTime from_unix_seconds(std::int64_t seconds);
SystemTime from_unix_millis(std::int64_t millis);

// "2026-12-17T18:00:00Z"; the fraction of a second is dropped.
std::string format_rfc3339(SystemTime time);
// "2026-12-17T18:00:00.000Z"
std::string format_rfc3339_millis(SystemTime time);

// RFC 3339 section 5.6 date-time: "2026-12-17T19:00:00+01:00", any number of
// fraction digits (kept to the nanosecond), "T"/"Z" in either case. Refuses
// out-of-range fields, days a month lacks, and anything around the text.
// A leap second (23:59:60 UTC on a month's last day) counts as the next second,
// as Unix time does.
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace base

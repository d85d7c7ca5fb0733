/*
 * Converts between the system clock's time points, Unix counts and RFC 3339 text. Counts go out
 * through floor and come in through saturating_time, which clamps to the clock's range. Text is
 * parsed in two steps: read_fields checks the grammar and collects raw numbers, then parse_rfc3339
 * checks their ranges, applies the offset and builds the time point. Formatting works from the
 * same floored counts and always prints UTC.
 */
#include "base/time.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

namespace base {
namespace {

namespace chrono = std::chrono;

constexpr std::int64_t seconds_per_day = 86400;

// The whole units of Unit that system_clock can hold.
template <class Unit>
constexpr std::int64_t lowest_count = chrono::ceil<Unit>(SystemTime::min().time_since_epoch()).count();
// Both limits round inwards, up at the low end and down at the high end, so a count between them
// converts back without leaving the clock's range.
template <class Unit>
constexpr std::int64_t highest_count = chrono::floor<Unit>(SystemTime::max().time_since_epoch()).count();

template <class Unit>
SystemTime saturating_time(std::int64_t count) {
    // The comparison has to come before the conversion, which multiplies up to the clock's tick:
    // 10,000,000,000 seconds is 10^19 nanoseconds, more than 64 signed bits hold.
    if (count < lowest_count<Unit>) return SystemTime::min();
    if (count > highest_count<Unit>) return SystemTime::max();
    return SystemTime{Unit{count}};
}

// Worked in whole seconds so that times at the clock's ends do not overflow.
std::string format_utc(SystemTime time, bool with_millis) {
    const std::int64_t seconds = to_unix_seconds(time);
    const chrono::sys_seconds instant{chrono::seconds{seconds}};
    const auto day = chrono::floor<chrono::days>(instant);
    const chrono::year_month_day date{day};
    const chrono::hh_mm_ss clock{instant - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    // Both counts round down, so the difference stays within 0 to 999 before 1970 too: at -1 ms
    // the seconds are -1, and -1 - (-1000) prints .999 after 23:59:59.
    if (with_millis) text += fmt::format(".{:03}", to_unix_millis(time) - seconds * 1000);
    text += 'Z';
    return text;
}

// Reads fixed-width fields left to right; every read refuses anything else.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return position_ == text_.size(); }

    std::optional<int> digits(std::size_t count) {
        // The position does not pass the end of the text, so this subtraction cannot wrap. It
        // moves only once the whole field has matched.
        if (text_.size() - position_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[position_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        position_ += count;
        return value;
    }

    // Nanoseconds of a run of one or more digits after the point; digits past
    // the ninth are below the clock's resolution.
    std::optional<std::int64_t> fraction() {
        std::int64_t nanos = 0;
        std::size_t count = 0;
        for (; position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9'; ++position_, ++count) {
            if (count < 9) nanos = nanos * 10 + (text_[position_] - '0');
        }
        if (count == 0) return std::nullopt;
        // Pads a short fraction to nanoseconds: "5" is read as 5 and multiplied by ten eight
        // times, giving 500000000.
        for (; count < 9; ++count) nanos *= 10;
        return nanos;
    }

    bool take(char c) {
        if (at_end() || text_[position_] != c) return false;
        ++position_;
        return true;
    }

    // The "T" and "Z" of the grammar may be lower case (RFC 3339 section 5.6).
    bool take_letter(char upper) { return take(upper) || take(static_cast<char>(upper - 'A' + 'a')); }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

std::unexpected<Error> bad_time(std::string_view why) {
    return fail(ErrorKind::invalid_input, fmt::format("invalid RFC 3339 time: {}", why));
}

// Numbers as written. Only the offset has been range-checked when read_fields returns them; month
// 13 or hour 99 still gets this far.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
    int offset_seconds = 0;  // east of UTC
};

Result<Fields> read_fields(std::string_view text) {
    Cursor in(text);
    Fields f;
    const auto field = [&in](std::size_t width, int& out) {
        const auto value = in.digits(width);
        if (value) out = *value;
        return value.has_value();
    };
    // The operands stand in the order of the text, and && stops at the first mismatch, so a later
    // field is not read from the wrong place.
    const bool date_ok = field(4, f.year) && in.take('-') && field(2, f.month) && in.take('-') && field(2, f.day);
    const bool time_ok = date_ok && in.take_letter('T') && field(2, f.hour) && in.take(':') && field(2, f.minute) &&
                         in.take(':') && field(2, f.second);
    if (!time_ok) return bad_time("expected YYYY-MM-DDTHH:MM:SS");
    if (in.take('.')) {
        const auto nanos = in.fraction();
        if (!nanos) return bad_time("expected digits after the decimal point");
        f.nanos = *nanos;
    }
    if (!in.take_letter('Z')) {
        // Zero means that neither sign was found, which is refused below.
        const int sign = in.take('+') ? 1 : in.take('-') ? -1 : 0;
        int offset_hour = 0, offset_minute = 0;
        if (sign == 0 || !field(2, offset_hour) || !in.take(':') || !field(2, offset_minute)) {
            return bad_time("expected Z or an offset +HH:MM");
        }
        if (offset_hour > 23 || offset_minute > 59) return bad_time("offset out of range");
        // "-05:30" gives -(18000 + 1800) = -19800.
        f.offset_seconds = sign * (offset_hour * 3600 + offset_minute * 60);
    }
    if (!in.at_end()) return bad_time("unexpected text after the offset");
    return f;
}

bool is_last_day_of_month(chrono::sys_days day) {
    const chrono::year_month_day date{day};
    return date.day() == chrono::year_month_day_last{date.year(), chrono::month_day_last{date.month()}}.day();
}

}  // namespace

std::int64_t unix_seconds() { return to_unix_seconds(chrono::system_clock::now()); }

std::int64_t unix_millis() { return to_unix_millis(chrono::system_clock::now()); }

std::int64_t nonnegative_unix_seconds() { return to_nonnegative_unix_seconds(chrono::system_clock::now()); }

std::int64_t to_unix_seconds(SystemTime time) {
    // Floor, not truncation: half a second before 1970 is -1, not 0.
    return chrono::floor<chrono::seconds>(time.time_since_epoch()).count();
}

std::int64_t to_unix_millis(SystemTime time) {
    return chrono::floor<chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t to_nonnegative_unix_seconds(SystemTime time) { return std::max<std::int64_t>(to_unix_seconds(time), 0); }

SystemTime from_unix_seconds(std::int64_t seconds) { return saturating_time<chrono::seconds>(seconds); }

SystemTime from_unix_millis(std::int64_t millis) { return saturating_time<chrono::milliseconds>(millis); }

std::string format_rfc3339(SystemTime time) { return format_utc(time, false); }

std::string format_rfc3339_millis(SystemTime time) { return format_utc(time, true); }

Result<SystemTime> parse_rfc3339(std::string_view text) {
    const auto f = read_fields(text);
    if (!f) return base::failed(f);
    // date.ok() would refuse a bad month as well; testing it first gives the month its own
    // message.
    if (f->month < 1 || f->month > 12) return bad_time("month out of range");
    const chrono::year_month_day date{chrono::year{f->year}, chrono::month(static_cast<unsigned>(f->month)),
                                      chrono::day(static_cast<unsigned>(f->day))};
    // This knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 does not.
    if (!date.ok()) return bad_time("day out of range");
    if (f->hour > 23 || f->minute > 59 || f->second > 60) return bad_time("time of day out of range");

    const bool leap_second = f->second == 60;
    // Local time minus its offset is UTC: 1970-01-02T01:00:00+01:00 gives 86400 + 3600 - 3600 =
    // 86400. A second of 60 is counted as 59 here, so that the day tested below is the one the
    // leap second ends.
    std::int64_t utc_seconds = chrono::sys_days{date}.time_since_epoch().count() * seconds_per_day + f->hour * 3600 +
                               f->minute * 60 + (leap_second ? 59 : f->second) - f->offset_seconds;
    if (leap_second) {
        const chrono::sys_seconds instant{chrono::seconds{utc_seconds}};
        const auto utc_day = chrono::floor<chrono::days>(instant);
        // The test is made in UTC, after the offset: 2017-01-01T00:59:60+01:00 is 23:59:60 on 31
        // December and passes. The last day of any month qualifies; no table of actual leap
        // seconds is consulted.
        if (instant - utc_day != chrono::seconds{seconds_per_day - 1} || !is_last_day_of_month(utc_day)) {
            return bad_time("second 60 outside a leap second");
        }
        // Unix time has no second 60, so it becomes 00:00:00 of the next day.
        ++utc_seconds;
    }
    // The highest whole second is excluded because the fraction is still to be added, and up to
    // 999999999 ns on top of it could pass the clock's maximum.
    if (utc_seconds < lowest_count<chrono::seconds> || utc_seconds >= highest_count<chrono::seconds>) {
        return bad_time("outside the years 1677 to 2262");
    }
    return SystemTime{chrono::seconds{utc_seconds}} + chrono::nanoseconds{f->nanos};
}

}  // namespace base

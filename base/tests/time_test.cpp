/*
 * Checks conversion between the system clock, Unix seconds and milliseconds, and RFC 3339 text
 * against fixed expected values. One helper builds expected instants directly with chrono
 * arithmetic, so they don't depend on the conversions under test. Most tests walk a table of cases
 * and print the failing input. Two opposite policies for range are pinned here: integer
 * conversions clamp to the ends of the clock, while parsing refuses text outside it with an error.
 */
#include "base/time.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using base::SystemTime;

constexpr std::int64_t december17 = 1797530400;  // 2026-12-17T18:00:00Z

// The fraction is added to the seconds, so a negative one steps back: at(0, -1ns) is the last
// nanosecond before 1970. Nothing clamps here, so seconds must stay inside the clock's range,
// about 9.22 billion either side of zero.
SystemTime at(std::int64_t seconds, std::chrono::nanoseconds fraction = 0ns) {
    return SystemTime{std::chrono::seconds{seconds}} + fraction;
}

TEST(Time, NowAgreesWithSystemClock) {
    // The order of the four reads matters: the outer two bracket the inner ones, so no tolerance
    // is needed unless the system clock is stepped back in between.
    const auto before = base::to_unix_millis(std::chrono::system_clock::now());
    const auto millis = base::unix_millis();
    const auto seconds = base::unix_seconds();
    const auto after = base::to_unix_millis(std::chrono::system_clock::now());
    EXPECT_LE(before, millis);
    EXPECT_LE(millis, after);
    EXPECT_LE(before / 1000, seconds);
    EXPECT_LE(seconds, after / 1000);
}

TEST(Time, UnixConversionsRoundTowardsThePast) {
    EXPECT_EQ(base::to_unix_seconds(at(december17, 999ms)), december17);
    EXPECT_EQ(base::to_unix_millis(at(december17, 999999ns)), december17 * 1000);
    // Integer division truncates towards zero and would give 0 here; one nanosecond before the
    // epoch must land in second -1.
    EXPECT_EQ(base::to_unix_seconds(at(0, -1ns)), -1);
    EXPECT_EQ(base::to_unix_millis(at(0, -1ns)), -1);
    // -1500 ms is -2 s plus 500 ms, so the conversion must keep the sub-second part of a negative
    // count.
    EXPECT_EQ(base::from_unix_millis(-1500), at(-2, 500ms));
    EXPECT_EQ(base::from_unix_seconds(december17), at(december17));
    EXPECT_EQ(base::to_unix_millis(base::from_unix_millis(december17 * 1000 + 123)), december17 * 1000 + 123);
}

TEST(Time, NonnegativeSecondsReadBefore1970AsZero) {
    const std::pair<SystemTime, std::int64_t> cases[] = {
        {at(december17, 999ms), december17},
        {at(0), 0},
        {at(0, -1ns), 0},
        {at(-86400), 0},
        {SystemTime::min(), 0},
        {SystemTime::max(), base::to_unix_seconds(SystemTime::max())},
    };
    for (const auto& [time, seconds] : cases)
        EXPECT_EQ(base::to_nonnegative_unix_seconds(time), seconds) << base::format_rfc3339(time);
}

// Outside values (a peer's timestamp, a corrupt row) must not overflow the clock.
TEST(Time, ConversionsSaturateAtTheClockEnds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Scaling these counts to the clock's nanoseconds would overflow 64 bits, so the limit has to
    // be tested before multiplying.
    EXPECT_EQ(base::from_unix_seconds(max), SystemTime::max());
    EXPECT_EQ(base::from_unix_seconds(min), SystemTime::min());
    EXPECT_EQ(base::from_unix_millis(max), SystemTime::max());
    EXPECT_EQ(base::from_unix_millis(min), SystemTime::min());
    EXPECT_EQ(base::format_rfc3339_millis(SystemTime::max()), "2262-04-11T23:47:16.854Z");
    // The earliest instant is -9223372036.854775808 s. Rounding down to milliseconds gives
    // -9223372036.855, which is .145 past the second before; truncation would print .146.
    EXPECT_EQ(base::format_rfc3339_millis(SystemTime::min()), "1677-09-21T00:12:43.145Z");
}

TEST(Time, FormatsUtcWithAndWithoutMillis) {
    struct Case { SystemTime time; std::string_view seconds, millis; };
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {at(december17), "2026-12-17T18:00:00Z", "2026-12-17T18:00:00.000Z"},
        {at(1709210096, 789999999ns), "2024-02-29T12:34:56Z", "2024-02-29T12:34:56.789Z"},
        {at(0, -1ns), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {at(951782400 - 1), "2000-02-28T23:59:59Z", "2000-02-28T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::format_rfc3339(c.time), c.seconds);
        EXPECT_EQ(base::format_rfc3339_millis(c.time), c.millis);
        // The text holds only milliseconds, so the round trip is compared with the time rounded
        // down: 789999999 ns comes back as 789 ms.
        EXPECT_EQ(base::parse_rfc3339(c.millis), base::from_unix_millis(base::to_unix_millis(c.time)));
    }
}

TEST(Time, ParsesRfc3339Forms) {
    struct Case { std::string_view text; SystemTime expected; };
    // An offset is subtracted to reach UTC: 12:30 at -05:30 becomes 18:00. Fraction digits past
    // the ninth are dropped, not rounded. Second 60 becomes the first instant of the next minute,
    // and is judged in UTC, so 00:59:60.25+01:00 on 1 January counts as 23:59:60.25 on 31
    // December.
    const Case cases[] = {
        {"2026-12-17T18:00:00Z", at(december17)},
        {"2026-12-17T19:00:00+01:00", at(december17)},
        {"2026-12-17T12:30:00-05:30", at(december17)},
        {"2026-12-17T18:00:00-00:00", at(december17)},
        {"2026-12-17t18:00:00z", at(december17)},
        {"2026-12-17T18:00:00.5Z", at(december17, 500ms)},
        {"2026-12-17T18:00:00.123456789Z", at(december17, 123456789ns)},
        {"2026-12-17T18:00:00.12345678999999Z", at(december17, 123456789ns)},
        {"2026-01-01T00:30:00+01:00", at(1767223800)},
        {"2024-02-29T00:00:00Z", at(1709164800)},
        {"2000-02-29T00:00:00Z", at(951782400)},
        {"1969-12-31T23:59:59.999Z", at(0, -1ms)},
        {"1970-01-01T00:00:00+23:59", at(-86340)},
        {"2016-12-31T23:59:60Z", at(1483228800)},
        {"2017-01-01T00:59:60.25+01:00", at(1483228800, 250ms)},
    };
    for (const auto& c : cases) {
        const auto parsed = base::parse_rfc3339(c.text);
        // A fatal check, because the value is dereferenced next and exists only on success. The
        // error is read only when the check fails.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(Time, RefusesMalformedAndOutOfRangeTimes) {
    // The last rows are well formed but refused for their value. 23:59:60+01:00 is 22:59:60 in
    // UTC, so it isn't a leap second, and 1900 has no 29 February although 2000 does. The years
    // 1677 and 9999 fall outside the clock.
    const std::string_view cases[] = {
        "",
        "2026-12-17",
        "2026-12-17T18:00:00",
        "2026-12-17 18:00:00Z",
        "2026-12-17T18:00Z",
        "26-12-17T18:00:00Z",
        "+2026-12-17T18:00:00Z",
        "2026-1-17T18:00:00Z",
        "2026-12-17T18:00:00.Z",
        "2026-12-17T18:00:00,5Z",
        "2026-12-17T18:00:00+0100",
        "2026-12-17T18:00:00+01",
        "2026-12-17T18:00:00+01:00:00",
        "2026-12-17T18:00:00ZZ",
        "2026-12-17T18:00:00Z ",
        " 2026-12-17T18:00:00Z",
        "2026-12-17T18:00:00UTC",
        "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x96-12-17T18:00:00Z",  // full-width digits
        "2026-00-17T18:00:00Z",
        "2026-13-17T18:00:00Z",
        "2026-12-00T18:00:00Z",
        "2026-12-32T18:00:00Z",
        "2026-04-31T18:00:00Z",
        "2026-02-29T18:00:00Z",
        "1900-02-29T18:00:00Z",
        "2026-12-17T24:00:00Z",
        "2026-12-17T18:60:00Z",
        "2026-12-17T18:00:61Z",
        "2026-12-17T18:00:60Z",
        "2026-06-15T23:59:60Z",
        "2016-12-31T23:59:60+01:00",
        "2026-12-17T18:00:00+24:00",
        "2026-12-17T18:00:00+01:60",
        "0000-01-01T00:00:00Z",
        "1677-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z",
    };
    for (const auto text : cases) {
        const auto parsed = base::parse_rfc3339(text);
        // Stops the test if the text was accepted, since there would be no error to inspect on the
        // next line.
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().kind, base::ErrorKind::invalid_input) << text;
    }
}

}  // namespace

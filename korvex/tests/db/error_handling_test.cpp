/*
 * Pins down how a failure is sorted into transient, permanent or unknown, and what that kind then
 * decides. I/O and database errors go through from_io_error and from_db_error to a kind;
 * should_retry takes the kind with the number of retries already made, and backoff_delay gives the
 * wait from the attempt and a draw. An errno that fits neither list, such as ENOSPC, ends as
 * unknown and gets one retry.
 */
#include "korvex/db/error_handling.hpp"

#include <cerrno>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"

namespace {

using korvex::db::error_handling::ErrorKind;
using korvex::db::error_handling::ProcessingError;
namespace error_handling = korvex::db::error_handling;

TEST(ProcessingErrorTest, IoErrorsAreSortedByWhetherTryingAgainCanHelp) {
    struct Case {
        int code;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {EAGAIN, ErrorKind::transient}, {ETIMEDOUT, ErrorKind::transient}, {EINTR, ErrorKind::transient},
        {ENOENT, ErrorKind::permanent}, {EACCES, ErrorKind::permanent},    {EPERM, ErrorKind::permanent},
        {EINVAL, ErrorKind::permanent}, {ENOSPC, ErrorKind::unknown},      {EIO, ErrorKind::unknown},
        {ENOTDIR, ErrorKind::unknown},
    };
    for (const auto& c : cases) {
        const auto error = ProcessingError::from_io_error(std::error_code(c.code, std::generic_category()));
        EXPECT_EQ(error.kind, c.kind) << c.code;
        EXPECT_EQ(error.message, std::generic_category().message(c.code));
        // The same errno must give the same kind when it arrives wrapped in the project's own
        // error type.
        EXPECT_EQ(ProcessingError::from_io_error(base::errno_error("open", "/x", c.code)).kind, c.kind) << c.code;
    }
    // End of file is no errno; neither is an error of another category.
    EXPECT_EQ(ProcessingError::from_io_error(std::make_error_code(std::io_errc::stream)).kind, ErrorKind::unknown);
    // EINTR by itself would read as transient; the error's kind, invalid_input, shows that its
    // code is no errno.
    EXPECT_EQ(ProcessingError::from_io_error(base::Error{base::ErrorKind::invalid_input, "truncated", EINTR}).kind,
              ErrorKind::unknown);
}

TEST(ProcessingErrorTest, OnlyABusyOrLockedDatabaseIsTransient) {
    const auto of = [](int code) {
        return ProcessingError::from_db_error(base::Error{base::ErrorKind::database, "db says no", code}).kind;
    };
    EXPECT_EQ(of(SQLITE_BUSY), ErrorKind::transient);
    EXPECT_EQ(of(SQLITE_LOCKED), ErrorKind::transient);
    // An extended code whose low byte is SQLITE_BUSY: equality with SQLITE_BUSY alone would miss
    // it.
    EXPECT_EQ(of(SQLITE_BUSY_SNAPSHOT), ErrorKind::transient);
    EXPECT_EQ(of(SQLITE_CONSTRAINT_FOREIGNKEY), ErrorKind::permanent);
    EXPECT_EQ(of(SQLITE_CORRUPT), ErrorKind::permanent);
}

TEST(Backoff, GrowsFromAboutATenthOfASecondToFiveSecondsWithinTwentyPercent) {
    struct Case {
        std::uint32_t attempt;
        std::int64_t low, high;
    };
    for (const auto& c : std::vector<Case>{{0, 80, 119}, {1, 160, 239}, {2, 320, 479}, {3, 640, 959},
                                           {5, 2560, 3839}, {6, 4000, 5999}, {40, 4000, 5999}}) {
        SCOPED_TRACE(c.attempt);
        // The wait is 100 ms doubled per attempt, capped at 5000, then scaled by 0.8 to 1.2 as the
        // draw goes from 0 to 1. Attempt 3 gives 800 * 0.8 = 640 at draw 0 and just under 960, cut
        // to 959, at 0.9999. Attempt 6 would be 6400 and is capped, so it has the same range as
        // attempt 40.
        EXPECT_EQ(error_handling::backoff_delay(c.attempt, 0.0).count(), c.low);
        EXPECT_EQ(error_handling::backoff_delay(c.attempt, 0.9999).count(), c.high);
        for (int draw = 0; draw < 200; ++draw) {
            const auto delay = error_handling::calculate_backoff_delay(c.attempt).count();
            ASSERT_GE(delay, c.low);
            ASSERT_LE(delay, c.high);
        }
    }
}

TEST(RetryPolicy, TransientThreeTimesUnknownOncePermanentNever) {
    struct Case {
        ErrorKind kind;
        std::uint32_t retry_count;
        bool retried;
    };
    for (const auto& c : std::vector<Case>{{ErrorKind::transient, 0, true},
                                           {ErrorKind::transient, 2, true},
                                           {ErrorKind::transient, 3, false},
                                           {ErrorKind::unknown, 0, true},
                                           {ErrorKind::unknown, 1, false},
                                           {ErrorKind::permanent, 0, false}}) {
        EXPECT_EQ(error_handling::should_retry(c.kind, c.retry_count), c.retried)
            << to_string(c.kind) << " after " << c.retry_count;
    }
}

}  // namespace

#include "korvex/error_handling.hpp"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"

namespace {

using korvex::scanner::error_handling::ErrorKind;
using korvex::scanner::error_handling::ProcessingError;

TEST(ProcessingErrorTest, IoErrorsAreSortedByWhetherTryingAgainCanHelp) {
    struct Case {
        int code;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {EAGAIN, ErrorKind::Transient}, {ETIMEDOUT, ErrorKind::Transient}, {EINTR, ErrorKind::Transient},
        {ENOENT, ErrorKind::Permanent}, {EACCES, ErrorKind::Permanent},   {EPERM, ErrorKind::Permanent},
        {EINVAL, ErrorKind::Permanent}, {ENOSPC, ErrorKind::Unknown},     {EIO, ErrorKind::Unknown},
        {ENOTDIR, ErrorKind::Unknown},
    };
    for (const auto& c : cases) {
        const auto error = ProcessingError::from_io_error(std::error_code(c.code, std::generic_category()));
        EXPECT_EQ(error.kind, c.kind) << c.code;
        EXPECT_EQ(error.message, std::generic_category().message(c.code));
        EXPECT_EQ(ProcessingError::from_io_error(base::errno_error("open", "/x", c.code)).kind, c.kind) << c.code;
    }
    // End of file is no errno; neither is an error of another category.
    EXPECT_EQ(ProcessingError::from_io_error(std::make_error_code(std::io_errc::stream)).kind, ErrorKind::Unknown);
    EXPECT_EQ(ProcessingError::from_io_error(base::Error{base::ErrorKind::invalid_input, "truncated", EINTR}).kind,
              ErrorKind::Unknown);
}

TEST(ProcessingErrorTest, OnlyABusyOrLockedDatabaseIsTransient) {
    const auto of = [](int code) {
        return ProcessingError::from_db_error(base::Error{base::ErrorKind::database, "db says no", code}).kind;
    };
    EXPECT_EQ(of(SQLITE_BUSY), ErrorKind::Transient);
    EXPECT_EQ(of(SQLITE_LOCKED), ErrorKind::Transient);
    EXPECT_EQ(of(SQLITE_BUSY_SNAPSHOT), ErrorKind::Transient);
    EXPECT_EQ(of(SQLITE_CONSTRAINT_FOREIGNKEY), ErrorKind::Permanent);
    EXPECT_EQ(of(SQLITE_CORRUPT), ErrorKind::Permanent);
}

}  // namespace

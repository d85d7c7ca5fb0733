#include "base/error.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

base::Result<int> parse_port(int raw) {
    if (raw <= 0 || raw > 65535) return base::fail(base::ErrorKind::invalid_input, "port out of range");
    return raw;
}

TEST(Error, ContextPrefixesAndKeepsKind) {
    auto result = base::with_context(parse_port(70000), "start SearchService");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, base::ErrorKind::invalid_input);
    EXPECT_EQ(result.error().message, "start SearchService: port out of range");

    auto ok = base::with_context(parse_port(8080), "start SearchService");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 8080);
}

TEST(Error, ErrnoMapsMissingFileToNotFound) {
    EXPECT_EQ(base::errno_error("open", "/x", ENOENT).kind, base::ErrorKind::not_found);
    auto denied = base::errno_error("open", "/x", EACCES);
    EXPECT_EQ(denied.kind, base::ErrorKind::io);
    EXPECT_EQ(denied.message, "open /x: Permission denied");
}

// The error reaches a Result of another value type whole; a const result keeps its own.
TEST(Error, FailedPassesTheErrorOn) {
    const base::Error refused{base::ErrorKind::database, "disk I/O error", 10};
    const auto pass_on = [](auto&& result) -> base::Result<std::string> {
        return base::failed(std::forward<decltype(result)>(result));
    };

    base::Result<int> mutable_result = std::unexpected(refused);
    const base::Result<void> const_result = std::unexpected(refused);
    EXPECT_EQ(pass_on(mutable_result).error(), refused);
    EXPECT_EQ(pass_on(base::Result<double>(std::unexpected(refused))).error(), refused);
    EXPECT_EQ(pass_on(const_result).error(), refused);
    EXPECT_EQ(const_result.error(), refused);
}

}  // namespace

#include "base/error.hpp"

#include <cerrno>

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

}  // namespace

/*
 * Checks the process-wide list of paths the system refused to open up: note adds a path only for a
 * permission error, and allowed takes it off again.
 */
#include "korvex/scanner/refused.hpp"

#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace refused = korvex::scanner::refused;

TEST(RefusedTest, OnlyRefusalsAreListedOnceEachInComponentOrder) {
    const auto denied = std::make_error_code(std::errc::permission_denied);
    refused::note("/r/a-b", denied);
    refused::note("/r/a/b", denied);
    refused::note("/r/a/b", denied);
    refused::note("/r/c", std::make_error_code(std::errc::operation_not_permitted));
    refused::note("/r/missing", std::make_error_code(std::errc::no_such_file_or_directory));
    refused::note("/r/io", std::make_error_code(std::errc::io_error));
    // Sorted as plain text, "/r/a-b" would come first, since '-' is below '/'. By components, "a"
    // comes before "a-b".
    EXPECT_EQ(refused::list(), (std::vector<fs::path>{"/r/a/b", "/r/a-b", "/r/c"}));

    refused::allowed("/r/a/b");
    // Allowing a path that was never noted changes nothing.
    refused::allowed("/r/never-noted");
    EXPECT_EQ(refused::list(), (std::vector<fs::path>{"/r/a-b", "/r/c"}));
    refused::allowed("/r/a-b");
    refused::allowed("/r/c");
    EXPECT_TRUE(refused::list().empty());
}

}  // namespace

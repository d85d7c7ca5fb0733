/*
 * Checks that retrying a work item yields a new item in which only the retry count has grown, and
 * that an operation has its display text.
 */
#include "korvex/scanner/types.hpp"

#include <gtest/gtest.h>

namespace {

using korvex::scanner::types::FileOperation;
using korvex::scanner::types::FileWorkItem;

TEST(FileWorkItemTest, ARetryKeepsPathAndOperationAndCountsOneMore) {
    // The byte 0xff never occurs in UTF-8, so the path has to be carried as raw bytes.
    const FileWorkItem item{"/p/\xff-odd.txt", 0, FileOperation::validate};
    const FileWorkItem twice = item.retried().retried();
    EXPECT_EQ(twice.path, item.path);
    EXPECT_EQ(twice.operation, FileOperation::validate);
    EXPECT_EQ(twice.retry_count, 2u);
    EXPECT_EQ(to_string(FileOperation::reindex), "Reindex");
}

}  // namespace

#include "korvex/db/library_overview.hpp"

#include <gtest/gtest.h>

namespace {

namespace store = korvex::db::library_overview;

TEST(DeviceFilters, NoneAndAllCoverEveryDevice) {
    for (const auto& device : {std::optional<std::string>(), std::optional<std::string>("all")}) {
        EXPECT_EQ(store::device_filter(device).first, "");
        EXPECT_TRUE(store::device_filter_aliased(device).second.empty());
    }
    EXPECT_EQ(store::device_filter("d1").first, " WHERE device_id = ?");
    EXPECT_EQ(store::device_filter_aliased("d1").first, " WHERE f.device_id = ?");
    EXPECT_EQ(store::where_clause("", "c"), " WHERE c");
    EXPECT_EQ(store::where_clause(" WHERE a", "c"), " WHERE a AND c");
    EXPECT_EQ(store::pretty_format("books"), "Books");
    EXPECT_EQ(store::pretty_format("other"), "Other");
    EXPECT_EQ(store::pretty_format("nonsense"), "Other");
}

}  // namespace

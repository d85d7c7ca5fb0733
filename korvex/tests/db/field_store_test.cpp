/*
 * Checks how a tagged group of fields is written to file_fields and read back column by column.
 * Writes go through the store's own async connection, while rows() and the trigger use the
 * fixture's `db` on the same database. A set() call with fields replaces what its tag held for the
 * file, takes over keys that another tag held, and either lands whole or changes nothing.
 */
#include "korvex/db/field_store.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"

namespace {

namespace fields = korvex::db::field_store;
using velk_testing::ok;

using Row = std::tuple<std::string, std::optional<std::string>, std::optional<double>, std::optional<double>, std::string>;

class FieldStoreTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    // The EngineRows base is built before the members, so db_path exists when the store opens it
    // and file() can add the row that `id` names.
    fields::FieldStore store{std::make_shared<base::sqlite::AsyncConnection>(ok(korvex::db::open_async_rw(db_path)))};
    std::string id = file("/docs/a.txt");

    std::vector<Row> rows() {
        return ok(db.query_all<std::string, std::optional<std::string>, std::optional<double>, std::optional<double>,
                               std::string>("SELECT key, value_text, value_num, confidence, extractor FROM file_fields "
                                            "WHERE file_id = ?1 ORDER BY key",
                                            id));
    }
};

TEST_F(FieldStoreTest, EachFormLandsInItsColumns) {
    ok(store.set(id, "t", {{"a", std::string("text")}, {"b", 2.5}, {"c", fields::TextWithConfidence{"x", 0.5f}},
                           {"d", fields::NumberWithConfidence{7, 0.25f}}}));
    const std::vector<Row> expected = {
        {"a", "text", std::nullopt, std::nullopt, "t"},
        {"b", std::nullopt, 2.5, std::nullopt, "t"},
        {"c", "x", std::nullopt, 0.5, "t"},
        {"d", std::nullopt, 7.0, 0.25, "t"},
    };
    EXPECT_EQ(rows(), expected);
}

TEST_F(FieldStoreTest, ATagIsReplacedWholeOtherTagsStayAndAnEmptyListWritesNothing) {
    ok(store.set(id, "old", {{"stale", 1.0}, {"moved", 1.0}}));
    ok(store.set(id, "other", {{"kept", 1.0}}));
    ok(store.set(id, "new", {{"moved", 2.0}}));
    ok(store.set(id, "old", {}));
    const std::vector<Row> after = {
        {"kept", std::nullopt, 1.0, std::nullopt, "other"},
        {"moved", std::nullopt, 2.0, std::nullopt, "new"},
        {"stale", std::nullopt, 1.0, std::nullopt, "old"},
    };
    EXPECT_EQ(rows(), after);
    // The empty list above left 'stale' in place; a list with one field removes it, so three rows
    // remain: fresh, kept and moved.
    ok(store.set(id, "old", {{"fresh", 3.0}}));
    EXPECT_EQ(std::get<0>(rows().at(0)), "fresh");
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(FieldStoreTest, ARefusedWriteKeepsTheOldGroupAndReadsAsADatabaseError) {
    ok(store.set(id, "t", {{"a", 1.0}}));
    const auto refused = store.set("no-such-file", "t", {{"a", 1.0}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Database error: ")) << refused.error().message;
    ok(db.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON file_fields WHEN NEW.key = 'b' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    // The trigger refuses 'b' alone, yet 'c' must not stay and the old 'a' must: removal and
    // inserts stand or fall together.
    EXPECT_FALSE(store.set(id, "t", {{"c", 1.0}, {"b", 1.0}}));
    EXPECT_EQ(rows(), (std::vector<Row>{{"a", std::nullopt, 1.0, std::nullopt, "t"}}));
}

}  // namespace

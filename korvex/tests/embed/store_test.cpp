/*
 * Runs the embedding store against a real database file. The fixture creates file rows over one
 * connection and hands the store a second connection to the same database, so a check made with
 * plain SQL sees what the store committed, not what it holds in memory. The tests write vectors
 * and passages, make some writes fail, and then read the tables to see that a failed write left
 * the earlier rows in place.
 */
#include "korvex/embed/store.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/db/database.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::embed::store {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using velk_testing::ok;

class Store : public ::testing::Test {
protected:
    Store() : store_(std::make_shared<base::sqlite::AsyncConnection>(ok(db::open_async_rw(rows_.db_path)))) {}

    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> passages_of(const std::string& file) {
        return ok(rows_.db.query_all<std::int64_t, std::int64_t, std::int64_t>(
            "SELECT seq, char_start, char_end FROM passages WHERE file_id = ?1 ORDER BY seq", file));
    }

    // Must stay declared before store_: members are initialised in declaration order, and store_
    // opens the database at rows_.db_path.
    korvex_testing::EngineRows rows_;
    EmbeddingStore store_;
};

TEST_F(Store, AFileVectorIsWrittenAsLittleEndianFloatsAndReplacedInPlace) {
    const std::string file = rows_.file("/d/a.txt");
    ok(store_.upsert_text(file, std::string(text_model), {1.0f, -2.5f}, "semantic_text"));
    const auto [bytes, dimensions, version, use_case] =
        ok(rows_.db.query_row<std::vector<std::uint8_t>, std::int64_t, std::string, std::string>(
               "SELECT vector, dimensions, model_version, use_case FROM embeddings WHERE file_id = ?1", file))
            .value();
    // 1.0f has the bits 0x3F800000 and -2.5f has 0xC0200000; with the lowest byte first they give
    // these eight bytes.
    EXPECT_THAT(bytes, ElementsAre(0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0));
    EXPECT_EQ(dimensions, 2);
    EXPECT_EQ(version, "1.0");
    EXPECT_EQ(use_case, "semantic_text");

    ok(store_.upsert_text(file, std::string(text_model), {3.0f}, "another use"));
    // An aggregate without GROUP BY answers one row whatever matches, so COUNT(*) is what shows a
    // second row; with one row, MAX is simply its value.
    const auto [rows, second_dimensions, kept_use] = ok(rows_.db.query_row<std::int64_t, std::int64_t, std::string>(
                                                            "SELECT COUNT(*), MAX(dimensions), MAX(use_case) FROM "
                                                            "embeddings WHERE file_id = ?1",
                                                            file))
                                                         .value();
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(second_dimensions, 1);
    EXPECT_EQ(kept_use, "semantic_text") << "the first use case stays";
}

TEST_F(Store, RefusesWhatCannotBeStoredAndLeavesTheOldRows) {
    const std::string file = rows_.file("/d/a.txt");
    ok(store_.upsert_text(file, std::string(text_model), {1.0f}, "semantic_text"));
    ok(store_.replace_passages(file, {{0, 0, 5, {1.0f}}}));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // The bad value stands second, so looking at the first number alone would not catch it.
        EXPECT_FALSE(store_.upsert_text(file, std::string(text_model), {0.5f, bad}, "semantic_text"));
        EXPECT_FALSE(store_.replace_passages(file, {{0, 0, 5, {bad}}}));
    }
    // The refused vectors held two numbers, so a dimension of 1 can only come from the first
    // write.
    EXPECT_EQ(ok(rows_.db.query_row<std::int64_t>("SELECT dimensions FROM embeddings WHERE file_id = ?1", file)), 1)
        << "never an empty row";
    EXPECT_EQ(passages_of(file).size(), 1u);

    const auto missing = store_.upsert_text("no such file", std::string(text_model), {1.0f}, "semantic_text");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, testing::StartsWith("Database error: "));
    EXPECT_THAT(missing.error().message, HasSubstr("FOREIGN KEY"));
    EXPECT_EQ(rows_.rows_of("embeddings", "no such file"), 0);
}

TEST_F(Store, PassagesAreReplacedWholeOrNotAtAll) {
    const std::string file = rows_.file("/d/a.txt");
    std::vector<Passage> many;
    // Neighbours overlap by two characters: passage 1 covers 10 to 22 and passage 2 starts at 20.
    for (std::uint32_t i = 0; i < 24; ++i) many.push_back({i, i * 10, i * 10 + 12, {float(i), 1.0f}});
    ok(store_.replace_passages(file, many));
    // Going from 24 passages to 3 would leave seq 3 to 23 behind if rows were only overwritten by
    // seq.
    ok(store_.replace_passages(file, {{0, 0, 4, {1}}, {1, 3, 9, {2}}, {2, 8, 12, {3}}}));
    EXPECT_THAT(passages_of(file), ElementsAre(std::tuple(0, 0, 4), std::tuple(1, 3, 9), std::tuple(2, 8, 12)));

    // Only seq 1 is refused, so seq 0 is acceptable by itself; a replacement not done as one unit
    // could lose the old rows or keep half of the new.
    ok(
        rows_.db.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON passages WHEN NEW.seq = 1 "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto refused = store_.replace_passages(file, {{0, 0, 1, {9}}, {1, 1, 2, {9}}});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, testing::StartsWith("Database error: "));
    EXPECT_EQ(passages_of(file).size(), 3u) << "the old passages stay";
    ok(rows_.db.execute_batch("DROP TRIGGER refuse"));

    // An empty list is a valid replacement and clears the file's passages.
    ok(store_.replace_passages(file, {}));
    EXPECT_TRUE(passages_of(file).empty());
}

TEST_F(Store, TheCatalogueWorkPassesThroughForTheTextModel) {
    const auto kinds = ok(store_.kinds_to_embed());
    ASSERT_EQ(kinds.size(), 99u);
    // One vector is given for each example text of the kind, which then leaves the list: 99
    // becomes 98.
    ok(store_.put_kind_examples(kinds[1].first, kinds[1].second,
                                std::vector<std::vector<float>>(kinds[1].second.size(), {1.0f, 0.0f})));
    EXPECT_EQ(ok(store_.kinds_to_embed()).size(), 98u);
    EXPECT_EQ(ok(store_.kind_names_to_embed()).size(), 98u);
    EXPECT_EQ(ok(store_.label_names_to_embed()).size(), 1303u);
    ok(store_.put_label_names("label:cat", {"cat"}, {{1.0f}}));
    EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM kind_examples WHERE model_name = ?1 AND role = 'name'", text_model), 1);
    // No file was added in this test, so there is nothing to match.
    EXPECT_EQ(ok(store_.match_kinds(128)), 0u);
}

}  // namespace
}  // namespace korvex::embed::store

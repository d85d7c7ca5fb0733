/*
 * Runs kinds_pass on a real database with a fake model that records the texts it is asked for. The
 * tests share one fixture: the pass writes through store_, and rows counts the results through
 * rows_.db. They cover the budget of a call, going on from what the database already holds, a
 * refused text and a missing model.
 */
#include "korvex/embed/names.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/db/database.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/kinds/store.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::embed::names {
namespace {

using velk_testing::ok;

// Counts and keeps every text it is asked for; fails on one chosen text.
struct Model {
    std::vector<std::string> asked;
    std::string failing;
    Embed embed() {
        // The lambda keeps a pointer to this Model, which must outlive the function returned.
        return [this](const std::string& text) -> base::Result<std::vector<float>> {
            // Recorded before the refusal check, so a refused text counts as asked.
            asked.push_back(text);
            if (text == failing) return base::fail(base::ErrorKind::unavailable, "the model refused " + text);
            return std::vector<float>{1.0f, float(asked.size())};
        };
    }
};

class NamesStep : public ::testing::Test {
protected:
    NamesStep() : store_(std::make_shared<base::sqlite::AsyncConnection>(ok(db::open_async_rw(rows_.db_path)))) {}

    std::int64_t rows(std::string_view role, std::string_view family) {
        return ok(rows_.db.query_row<std::int64_t>(
                      "SELECT COUNT(*) FROM kind_examples e JOIN tag_defs td ON td.id = e.tag_id "
                      "WHERE e.role = ?1 AND td.family = ?2",
                      role, family))
            .value_or(0);
    }

    // Declared before store_, which is opened from its path; members are built in this order.
    korvex_testing::EngineRows rows_;
    store::EmbeddingStore store_;
};

TEST_F(NamesStep, EmbedsWholeItemsUntilTheBudgetIsSpentThenMatchesThenLabels) {
    Model model;
    // The background first (20 texts), then each kind's examples in order.
    std::vector<std::size_t> item_sizes{kinds::CATALOG().background.size()};
    for (const auto& kind : kinds::CATALOG().kinds) item_sizes.push_back(kind.examples.size());
    std::size_t whole_items = 0;
    // Adds whole items until the sum reaches 256, so an item met at 255 is still taken and
    // whole_items ends as the number the first call should embed.
    for (std::size_t sum = 0; sum < 256; sum += item_sizes[whole_items++]) {}

    EXPECT_EQ(ok(kinds_pass(store_, model.embed(), 128, 256)), Step::more);
    std::size_t first_call = 0;
    for (std::size_t i = 0; i < whole_items; ++i) first_call += item_sizes[i];
    EXPECT_EQ(model.asked.size(), first_call) << "the item that starts under budget is embedded whole";
    EXPECT_GE(first_call, 256u);

    // Calls go on where the database says, until the labels are done too.
    int calls = 1;
    while (ok(kinds_pass(store_, model.embed(), 128, 256)) == Step::more) ++calls;
    EXPECT_EQ(rows("example", "kind"), 532 + 20);
    EXPECT_EQ(rows("name", "label"), 2674);
    // Each call that answered "more" took at least 256 texts, and no call
    // more than 255 and one whole item of at most 16.
    const auto total = static_cast<int>(model.asked.size());
    // calls leaves out the last call, which answered done though its texts are in model.asked;
    // hence calls + 1 in the next check. A total of 3,226 would allow 10 to 12 calls.
    EXPECT_LE(calls, total / 256);
    EXPECT_GE(calls + 1, total / (255 + 16));
    const std::size_t before = model.asked.size();
    EXPECT_EQ(ok(kinds_pass(store_, model.embed(), 128, 256)), Step::done);
    EXPECT_EQ(model.asked.size(), before) << "a current catalogue embeds nothing";
}

TEST_F(NamesStep, AFailedEmbeddingWritesNothingOfItsItem) {
    Model model;
    model.failing = kinds::CATALOG().kinds.front().examples[3];  // inside the receipts' item
    // The budget exceeds the 3,226 rows of a full catalogue, so the refusal is what ends this
    // call, and the retry below can finish in one.
    const auto failed = kinds_pass(store_, model.embed(), 128, 10'000);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, testing::HasSubstr("the model refused"));
    EXPECT_EQ(rows("example", "kind"), std::int64_t(kinds::CATALOG().background.size())) << "the background stays";
    model.failing.clear();
    EXPECT_EQ(ok(kinds_pass(store_, model.embed(), 128, 10'000)), Step::done);
    EXPECT_EQ(rows("example", "kind"), 532 + 20);
}

TEST_F(NamesStep, WithoutAModelTheKindsAreRegisteredAndNothingIsEmbedded) {
    // Answering done rather than more matters to a caller that loops until done: without a model
    // it would never finish.
    EXPECT_EQ(ok(kinds_pass(store_, Embed{}, 128, 256)), Step::done);
    EXPECT_TRUE(ok(kinds::kind_named(rows_.db, "Receipt"))) << "a person can keep a paper in it";
    EXPECT_EQ(rows("example", "kind"), 0);
    EXPECT_EQ(rows("name", "label"), 0);
}

}  // namespace
}  // namespace korvex::embed::names

/*
 * Checks the steps that search arms share after finding their hits: ordering by evidence or
 * distance, cutting and numbering, and rebuilding a list from ids. It also checks the kind two
 * arms report and the stopword lookup. Hits are built by hand, so no database is involved.
 */
#include "korvex/search/signals/arms.hpp"

#include <limits>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/search/signals/name.hpp"
#include "korvex/search/signals/words.hpp"

namespace {

using namespace korvex::search;
using namespace korvex::search::signals;
using testing::ElementsAre;

std::vector<std::string> ids(const std::vector<SignalHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.file_id);
    return out;
}

// The rank starts at 0, so the numbering from one in the cut test must come from cut_and_number.
// Distance tests leave the evidence empty and put the distance in the score.
SignalHit hit(std::string id, std::optional<double> evidence, double score = 0) {
    return {evidence, std::nullopt, std::move(id), score, 0};
}

TEST(SearchArms, EvidenceDescendsTiesByIdNotANumberHasItsPlace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<SignalHit> hits{hit("b", 0.5), hit("ab", 0.5), hit("a", 0.5), hit("low", 0.1), hit("nan", nan),
                                hit("neg-nan", -nan), hit("top", 0.9)};
    order_by_evidence(hits);
    // The three hits at 0.5 fall back to id order: a, ab, b. NaN compares false with every number,
    // so it needs a fixed place for the sort to be well defined: positive NaN first, negative NaN
    // last.
    EXPECT_THAT(ids(hits), ElementsAre("nan", "top", "a", "ab", "b", "low", "neg-nan"));

    std::vector<SignalHit> distances{hit("far", {}, 0.9), hit("y", {}, 0.2), hit("x", {}, 0.2), hit("near", {}, 0.1)};
    order_by_distance(distances);
    EXPECT_THAT(ids(distances), ElementsAre("near", "x", "y", "far"));
}

TEST(SearchArms, CutKeepsTheFirstAndNumbersFromOne) {
    for (const std::uint64_t limit : {0u, 2u, 5u}) {
        std::vector<SignalHit> hits{hit("a", 1), hit("b", 1), hit("c", 1)};
        cut_and_number(hits, limit);
        ASSERT_EQ(hits.size(), std::min<std::uint64_t>(limit, 3));
        for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].rank, i + 1);
    }
}

TEST(SearchArms, RebuildFollowsTheIdListAndSkipsMissingIds) {
    std::unordered_map<std::string, SignalHit> by_id{{"a", hit("a", 1)}, {"c", hit("c", 1)}, {"d", hit("d", 1)}};
    const std::vector<std::string> order{"c", "b", "a"};
    EXPECT_THAT(ids(rebuild_in_order(order, by_id)), ElementsAre("c", "a"));
    // Used hits are taken out of the map, which leaves only "d". The same map therefore cannot
    // serve a second rebuild.
    EXPECT_EQ(by_id.size(), 1u);
}

TEST(SearchArms, ArmsAnswerTheirKind) {
    const std::vector<std::pair<std::unique_ptr<Signal>, SignalKind>> arms = [] {
        // Filled one by one because an initializer list copies its elements, and a unique_ptr
        // cannot be copied.
        std::vector<std::pair<std::unique_ptr<Signal>, SignalKind>> list;
        list.emplace_back(std::make_unique<FilenamePathSignal>(), SignalKind::filename_path);
        list.emplace_back(std::make_unique<ContentFtsSignal>(), SignalKind::content_fts);
        return list;
    }();
    for (const auto& [arm, kind] : arms) EXPECT_EQ(arm->kind(), kind);
}

TEST(SearchArms, StopwordsAreTheRulesLowerCaseWords) {
    EXPECT_TRUE(is_stopword("the"));
    EXPECT_FALSE(is_stopword("The"));  // callers lower-case first
    EXPECT_FALSE(is_stopword("bill"));
}

}  // namespace

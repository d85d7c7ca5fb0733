/*
 * Checks the built-in example phrases of each lane and the ranking of lanes for a line of text.
 * The ranking works on vectors passed in directly, so these tests need no model to produce them. A
 * lane's score is that of its closest example, and the result runs from the highest score to the
 * lowest.
 */
#include "korvex/lanes.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex::lanes {
namespace {

using testing::ElementsAre;

TEST(Lanes, TheFiveLanesHoldTwelvePhrasesEach) {
    const Examples& lanes = examples();
    std::vector<std::string> names;
    for (const auto& [lane, phrases] : lanes) {
        names.push_back(lane);
        EXPECT_EQ(phrases.size(), 12u) << lane;
    }
    EXPECT_THAT(names, ElementsAre("ask", "do", "keep", "mine", "web"));
    EXPECT_EQ(lanes.at("mine").front(), "last week's receipts");
    EXPECT_EQ(lanes.at("do").back(), "在这个网站填入我的登录");
    // Equal addresses show that a second call returns the same object, not a new copy.
    EXPECT_EQ(&examples(), &lanes) << "read once";
}

TEST(Lanes, ByMeaningOrdersLanesByTheirClosestExample) {
    struct Case {
        std::string name;
        std::vector<float> line;
        std::vector<ExampleVector> examples;
        Scored order;
    };
    // Scores are cosines: {3, 0} against {0.5, 0.5} gives 1.5 / (3 × 0.7071) = 0.7071. For {1, 0,
    // 0} against {1, 1} the product covers two elements but the norms cover everything, giving 1 /
    // √2. A zero vector has no direction and would mean dividing by zero, so it scores 0, which
    // still ranks above an opposite vector at -1.
    const Case cases[] = {
        {"the same vector first",
         {1, 0},
         {{"web", {0, 1}}, {"mine", {1, 0}}, {"mine", {0, 1}}},
         {{"mine", 1.0f}, {"web", 0.0f}}},
        {"lengths do not matter",
         {3, 0},
         {{"ask", {0.5f, 0.5f}}, {"keep", {10, 0}}},
         {{"keep", 1.0f}, {"ask", 0.70710677f}}},
        {"equal scores in name order",
         {1, 1},
         {{"web", {1, 0}}, {"ask", {0, 1}}},
         {{"ask", 0.70710677f}, {"web", 0.70710677f}}},
        {"zero vectors score 0", {0, 0}, {{"do", {1, 0}}, {"ask", {-1, 0}}}, {{"ask", 0.0f}, {"do", 0.0f}}},
        {"a zero example scores 0", {1, 0}, {{"do", {0, 0}}, {"web", {-1, 0}}}, {{"do", 0.0f}, {"web", -1.0f}}},
        {"a lane of the person's own",
         {1, 0},
         {{"mine", {0, 1}}, {"reading list", {1, 0.1f}}},
         {{"reading list", 0.99503719f}, {"mine", 0.0f}}},
        {"over the shorter length, norms of the whole", {1, 0, 0}, {{"web", {1, 1}}}, {{"web", 0.70710677f}}},
        {"no examples", {1, 0}, {}, {}},
    };
    for (const auto& c : cases) {
        const Scored got = by_meaning(c.line, c.examples);
        // Stops here on a wrong count, since the loop indexes both lists.
        ASSERT_EQ(got.size(), c.order.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.order[i].first) << c.name;
            EXPECT_NEAR(got[i].second, c.order[i].second, 1e-6) << c.name;
        }
    }
}

}  // namespace
}  // namespace korvex::lanes

/*
 * Checks the two arms that compare vectors: meaning, over passages and whole-file text vectors,
 * and pictures, over image vectors. at() builds stored vectors at a chosen cosine distance from
 * query_vector, so the expected scores can be read straight from the test data. Hits carry that
 * distance as their score, nearest first, and leave the evidence empty. The fixture opens a store
 * over real SQLite rows for each meaning search.
 */
#include "korvex/search/signals/meaning.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/search_rows.hpp"

namespace {

using namespace korvex::search::signals;
using korvex_testing::FileRow;
using testing::ElementsAre;
using velk_testing::ok;
namespace vi = korvex::search::vector_index;

const std::vector<float> query_vector{1.0f, 0.0f};

// A unit vector at cosine distance `distance` from query_vector.
std::vector<float> at(double distance) {
    // Cosine distance is 1 minus the cosine, and the second number is the matching sine, which
    // keeps the length at 1. A distance of 0.2 gives (0.8, 0.6), whose dot product with (1, 0) is
    // 0.8.
    const double cosine = 1.0 - distance;
    return {static_cast<float>(cosine), static_cast<float>(std::sqrt(1.0 - cosine * cosine))};
}

struct Found {
    std::string id;
    double score;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
    std::uint64_t rank;
};

std::vector<Found> found(const std::vector<SignalHit>& hits) {
    std::vector<Found> out;
    for (const auto& hit : hits) {
        EXPECT_FALSE(hit.evidence) << hit.file_id;  // the fusion alone grades a distance
        out.push_back({hit.file_id, hit.score, hit.span, hit.rank});
    }
    return out;
}

class MeaningArms : public ::testing::Test {
protected:
    std::string file(const std::string& id) { return rows_.put(FileRow{.id = id, .path = "/d/" + id + ".txt"}); }

    std::vector<Found> meaning(std::vector<float> query, std::uint64_t limit = 10) {
        auto store = rows_.store();
        return found(ok(ContentSemanticSignal().retrieve(QueryContext{.meaning_vector = std::move(query)}, store, limit)));
    }

    korvex_testing::SearchRows rows_;
};

using Span = std::pair<std::uint64_t, std::uint64_t>;

TEST_F(MeaningArms, TheNearerOfPassageAndWholeFileCountsAndTheSpanStaysOnlyWithAPassage) {
    // After the id come the passage's number and the start and end of its span. Here the
    // whole-file vector is nearer, 0.30 against 0.35, so the hit has no span to show.
    rows_.passage(file("whole-nearer"), 0, 5, 9, at(0.35));
    rows_.vector("whole-nearer", vi::text_model, at(0.30));
    rows_.passage(file("passage-nearer"), 0, 10, 20, at(0.35));
    rows_.vector("passage-nearer", vi::text_model, at(0.40));
    // Three passages of one file give a single hit at the nearest distance, 0.2, with the span of
    // that passage, 30 to 44.
    rows_.passage(file("many"), 0, 0, 4, at(0.6));
    rows_.passage("many", 1, 30, 44, at(0.2));
    rows_.passage("many", 2, 50, 60, at(0.5));
    rows_.vector(file("whole-only"), vi::text_model, at(0.45));

    const auto hits = meaning(query_vector);
    ASSERT_EQ(hits.size(), 4u);
    const std::vector<std::tuple<std::string, double, std::optional<Span>>> expected{
        {"many", 0.2, Span{30, 44}},
        {"whole-nearer", 0.30, std::nullopt},
        {"passage-nearer", 0.35, Span{10, 20}},
        {"whole-only", 0.45, std::nullopt},
    };
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].id, std::get<0>(expected[i]));
        // The vectors are stored as floats, so the distances match only to about this precision.
        EXPECT_NEAR(hits[i].score, std::get<1>(expected[i]), 1e-6) << hits[i].id;
        EXPECT_EQ(hits[i].span, std::get<2>(expected[i])) << hits[i].id;
        EXPECT_EQ(hits[i].rank, i + 1);
    }
}

TEST_F(MeaningArms, EqualDistancesGoByIdAndTheListIsCutToTheLimit) {
    // Four whole-file vectors, added out of id order, and one passage all lie at the same
    // distance. Ids alone decide, so the limit of 3 keeps a, b and c.
    for (const std::string id : {"d", "b", "c", "a"}) rows_.vector(file(id), vi::text_model, at(0.25));
    rows_.passage(file("e"), 0, 0, 1, at(0.25));
    const auto hits = meaning(query_vector, 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].id, "a");
    EXPECT_EQ(hits[1].id, "b");
    EXPECT_EQ(hits[2].id, "c");
}

TEST_F(MeaningArms, QuestionVectorsThatCannotBeComparedFindNothing) {
    // The file has a text vector, an image vector and a passage, all close to query_vector, so an
    // empty answer can only be due to the question's vector.
    rows_.vector(file("a"), vi::text_model, at(0.1));
    rows_.vector("a", vi::image_model, at(0.1));
    rows_.passage("a", 0, 0, 3, at(0.1));
    // A zero vector has no direction, and its cosine would divide by zero. Three numbers cannot be
    // compared with the stored two. Both count as finding nothing, not as errors.
    const std::vector<std::pair<std::string, std::vector<float>>> cases{
        {"zero", {0.0f, 0.0f}},
        {"wrong length", {1.0f, 0.0f, 0.0f}},
    };
    for (const auto& [name, query] : cases) {
        EXPECT_TRUE(meaning(query).empty()) << name;
        auto store = rows_.store();
        EXPECT_TRUE(ok(ClipImageSignal().retrieve(QueryContext{.picture_vector = query}, store, 10)).empty()) << name;
    }
    // The vector is good here; the limit of 0 alone empties the list.
    EXPECT_TRUE(meaning(query_vector, 0).empty());
}

TEST_F(MeaningArms, AnEmptyVectorReadsNothingAndAFailedReadIsAnError) {
    rows_.drop_search_tables();
    // With the tables gone any read fails, so the two successes below show that an arm given an
    // empty vector returns before it touches the database.
    ok(rows_.db.execute_batch("DROP TABLE passages; DROP TABLE embeddings;"));
    auto store = rows_.store();
    EXPECT_TRUE(ok(ContentSemanticSignal().retrieve(QueryContext{}, store, 10)).empty());
    EXPECT_TRUE(ok(ClipImageSignal().retrieve(QueryContext{}, store, 10)).empty());

    const auto meaning_failure =
        ContentSemanticSignal().retrieve(QueryContext{.meaning_vector = query_vector}, store, 10);
    ASSERT_FALSE(meaning_failure);
    // Both tables are missing, and the passage search is the failure that gets reported.
    EXPECT_THAT(meaning_failure.error().message, testing::StartsWith("Passage search error: "));
    const auto picture_failure = ClipImageSignal().retrieve(QueryContext{.picture_vector = query_vector}, store, 10);
    ASSERT_FALSE(picture_failure);
    EXPECT_THAT(picture_failure.error().message, testing::StartsWith("Image vector search error: "));
}

TEST_F(MeaningArms, PicturesRankByTheirImageVectorsOnly) {
    rows_.vector(file("far"), vi::image_model, at(0.7));
    rows_.vector(file("near"), vi::image_model, at(0.1));
    // At distance 0 this file would come first if the picture arm also looked at text vectors.
    rows_.vector(file("text-only"), vi::text_model, at(0.0));
    auto store = rows_.store();
    const auto hits = found(ok(ClipImageSignal().retrieve(QueryContext{.picture_vector = query_vector}, store, 10)));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, "near");
    EXPECT_NEAR(hits[0].score, 0.1, 1e-6);
    EXPECT_EQ(hits[1].id, "far");
    EXPECT_EQ(hits[1].rank, 2u);
    // Spans point into text, so a picture hit has none.
    EXPECT_FALSE(hits[0].span);
}

}  // namespace

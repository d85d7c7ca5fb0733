/*
 * Checks how PlaceSignal and WhenSignal turn stored rows into ranked hits with evidence, on a
 * small database built for each test. Rows go in through the fixture, a store is opened on them,
 * and retrieve runs against that store; the ids helper reduces hits to file ids and checks their
 * ranks on the way. The last test drops the tables before it opens the store, so an answer there
 * can come from the question alone, and a read has to fail under its arm's prefix.
 */
#include "korvex/search/signals/place_when.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/search_rows.hpp"

namespace {

using namespace korvex::search::signals;
using korvex_testing::FileRow;
using testing::ElementsAre;
using velk_testing::ok;

// Besides collecting ids it expects ranks to run 1, 2, 3 in hit order and no hit to carry a span,
// so a test that compares ids also covers both.
std::vector<std::string> ids(const std::vector<SignalHit>& hits) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].rank, i + 1);
        EXPECT_FALSE(hits[i].span);
        out.push_back(hits[i].file_id);
    }
    return out;
}

class PlaceAndWhenArms : public ::testing::Test {
protected:
    // The creation time is fixed at 0, outside the windows asked below, so a file falls in a day
    // by its change time. The id comes back, so the call can stand as an argument of text_field.
    std::string file(const std::string& id, std::int64_t modified_at = 100) {
        return rows_.put(FileRow{.id = id, .path = "/d/" + id, .modified_at = modified_at, .created_at = 0});
    }

    korvex_testing::SearchRows rows_;
};

TEST_F(PlaceAndWhenArms, PlacesGiveTheirWeightAsEvidence) {
    // Written as p3, p1, p2: the expected p1, p2, p3 can then come from the tie break on id, not
    // from the order of insertion.
    for (const std::string id : {"p3", "p1", "p2"}) rows_.text_field(file(id), "city", "Lisbon", "geo");
    rows_.text_field(file("state"), "state", "Bavaria", "geo");
    // The same file matches by state and by country; it must come once, with the state's 0.9.
    rows_.text_field("state", "country", "Germany", "geo");
    auto store = rows_.store();
    const auto hits = ok(PlaceSignal().retrieve(QueryContext{.text = "photos lisbon bavaria germany"}, store, 10));
    EXPECT_THAT(ids(hits), ElementsAre("p1", "p2", "p3", "state"));
    const std::vector<double> weights{1.0, 1.0, 1.0, 0.9};
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].evidence, weights[i]);
        EXPECT_EQ(hits[i].score, weights[i]);
    }
    EXPECT_TRUE(ok(PlaceSignal().retrieve(QueryContext{.text = ""}, store, 10)).empty());
}

TEST_F(PlaceAndWhenArms, DaysAreReadNewestFirstFirstDayFirstWithFullEvidence) {
    file("day1-old", 1'010);
    file("day1-new", 1'020);
    file("day2", 2'010);
    file("elsewhere", 5'000);
    auto store = rows_.store();
    // 1'010 and 1'020 lie in the first window, 2'010 in the second and 5'000 in neither. The file
    // of day two is newer than both of day one and still comes last, since window order goes
    // before time.
    const QueryContext question{.windows = {{1'000, 1'100}, {2'000, 2'100}}};
    const auto hits = ok(WhenSignal().retrieve(question, store, 10));
    EXPECT_THAT(ids(hits), ElementsAre("day1-new", "day1-old", "day2"));
    for (const auto& hit : hits) EXPECT_EQ(hit.evidence, 1.0);
    EXPECT_THAT(ids(ok(WhenSignal().retrieve(question, store, 2))), ElementsAre("day1-new", "day1-old"));
    EXPECT_TRUE(ok(WhenSignal().retrieve(QueryContext{}, store, 10)).empty());
}

TEST_F(PlaceAndWhenArms, DayFilesAlreadyFoundAreTakenWholeWithoutARead) {
    rows_.drop_search_tables();
    auto store = rows_.store();
    const QueryContext question{
        .windows = {{1'000, 1'100}},
        .day_files = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x", "y", "z"})};
    // The limit of 1 does not cut a list the question brings along: all three come back, in the
    // list's order.
    EXPECT_THAT(ids(ok(WhenSignal().retrieve(question, store, 1))), ElementsAre("x", "y", "z"));

    // The same window without day_files has to go to the database, where the dropped tables make
    // it fail.
    const auto failed = WhenSignal().retrieve(QueryContext{.windows = {{1'000, 1'100}}}, store, 10);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, testing::StartsWith("when search error: "));
    const auto place_failed = PlaceSignal().retrieve(QueryContext{.text = "lisbon"}, store, 10);
    ASSERT_FALSE(place_failed);
    EXPECT_THAT(place_failed.error().message, testing::StartsWith("Place search error: "));
}

}  // namespace

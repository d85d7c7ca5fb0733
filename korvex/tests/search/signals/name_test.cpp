#include "korvex/search/signals/name.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rule_cases.hpp"
#include "velk_testing/search_rows.hpp"

namespace {

using namespace korvex::search::signals;
using korvex_testing::rule_cases;
using korvex_testing::SearchRows;
using testing::ElementsAre;
using testing::IsEmpty;
using velk_testing::ok;

TEST(NameLadder, CasesOfTheRule) {
    for (const auto& c : rule_cases()["name"]) {
        EXPECT_NEAR(score_filename_path(c["q"].get<std::string>(), c["name"].get<std::string>(),
                                        c["path"].get<std::string>()),
                    c["score"].get<double>(), 1e-12)
            << c["q"] << " / " << c["name"];
    }
}

TEST(NameLadder, StemsExtensionsAndSeparators) {
    const std::vector<std::tuple<const char*, const char*, const char*, double>> table{
        {"bashrc", ".bashrc", "/h/.bashrc", 0.7},          // no stem: the word is in the whole name
        {"notes", "notes", "/h/notes", 1.0},               // a name without a dot is its own stem
        {"pdf", "report.pdf", "/h/report.pdf", 0.7},       // a word may match the extension
        {"report.pdf", "report.pdf.zip", "/h/x", 1.0},     // the stem ends at the last dot
        {"tax\u3000return", "tax_return.pdf", "/h/x", 0.7},  // an ideographic space separates words
        {"  Tax  ", "TAX.pdf", "/h/x", 1.0},
        {"h", "report.pdf", "/h/report.pdf", 0.25},        // only in the folder path
    };
    for (const auto& [question, name, path, score] : table) {
        EXPECT_NEAR(score_filename_path(question, name, path), score, 1e-12) << question << " / " << name;
    }
    EXPECT_THAT(candidate_terms("the flight-to_itinerary\tof  2024"), ElementsAre("flight", "itinerary", "2024"));
    EXPECT_THAT(candidate_terms(" - _ to THE "), IsEmpty());
}

std::vector<std::string> ids(const std::vector<SignalHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.file_id);
    return out;
}

TEST(NameArm, OrdersByLadderThenIdAndCuts) {
    SearchRows rows;
    rows.put({.id = "b-exact", .path = "/d/flight-itinerary.pdf"});
    rows.put({.id = "a-exact", .path = "/e/flight-itinerary.docx"});
    rows.put({.id = "prefix", .path = "/d/flight-itinerary-2024.pdf"});
    rows.put({.id = "words", .path = "/d/itinerary of flight.pdf"});
    rows.put({.id = "folder", .path = "/d/flight-itinerary/scan.png"});
    rows.put({.id = "unrelated", .path = "/d/recipe.txt"});
    auto store = rows.store();
    const auto hits = ok(FilenamePathSignal{}.retrieve({.text = "flight-itinerary"}, store, 25));
    EXPECT_THAT(ids(hits), ElementsAre("a-exact", "b-exact", "prefix", "words", "folder"));
    EXPECT_EQ(hits[2].evidence, 0.9);
    EXPECT_EQ(hits[2].score, 0.9);
    EXPECT_EQ(hits[4].rank, 5u);
    EXPECT_THAT(ids(ok(FilenamePathSignal{}.retrieve({.text = "flight-itinerary"}, store, 2))),
                ElementsAre("a-exact", "b-exact"));
    EXPECT_THAT(ok(FilenamePathSignal{}.retrieve({.text = "flight-itinerary"}, store, 0)), IsEmpty());
    const auto unbounded = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(ok(FilenamePathSignal{}.retrieve({.text = "flight-itinerary"}, store, unbounded)).size(), 5u);
}

// A word common in paths must not hide the file the question names: the
// candidate read is bounded, so files holding the words in their name go first.
TEST(NameArm, AnExactNameIsNotLostBehindCommonPathWords) {
    SearchRows rows;
    ok(rows.db.execute_batch("BEGIN"));
    for (int i = 0; i < 300; ++i) {
        rows.put({.id = "f" + std::to_string(i), .path = "/home/u/documents/n" + std::to_string(i) + ".txt"});
    }
    rows.put({.id = "wanted", .path = "/x/Documents.txt"});
    ok(rows.db.execute_batch("COMMIT"));
    auto store = rows.store();
    const auto hits = ok(FilenamePathSignal{}.retrieve({.text = "documents"}, store, 10));
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_EQ(hits[0].file_id, "wanted");
    EXPECT_EQ(hits[0].evidence, 1.0);
    EXPECT_EQ(hits[1].evidence, 0.25);
}

TEST(NameArm, AwkwardQuestions) {
    SearchRows rows;
    rows.put({.id = "sale", .path = "/d/50%_off.pdf"});
    rows.put({.id = "lookalike", .path = "/d/50x off.pdf"});
    auto store = rows.store();
    // Low lines separate words, so the look-alike shares the word "off"; the
    // percent sign and the low line still match only themselves.
    const auto hits = ok(FilenamePathSignal{}.retrieve({.text = "50%_off"}, store, 25));
    EXPECT_THAT(ids(hits), ElementsAre("sale", "lookalike"));
    EXPECT_EQ(hits[0].evidence, 1.0);
    EXPECT_NEAR(*hits[1].evidence, 0.295, 1e-12);

    rows.drop_search_tables();
    for (const char* question : {"", "  \t", "to the", "-_-"}) {
        const auto none = FilenamePathSignal{}.retrieve({.text = question}, store, 25);
        ASSERT_TRUE(none) << question;
        EXPECT_THAT(*none, IsEmpty());
    }
    const auto failed = FilenamePathSignal{}.retrieve({.text = "sale"}, store, 25);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, testing::StartsWith("filename search error: no such table: files"));
}

}  // namespace

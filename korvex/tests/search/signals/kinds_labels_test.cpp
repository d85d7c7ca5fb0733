#include "korvex/search/signals/kinds_labels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/search_rows.hpp"

namespace {

using namespace korvex::search::signals;
using korvex::search::store::Asked;
using korvex::search::store::CatalogueRead;
using korvex::search::store::Catalogues;
using korvex_testing::FileRow;
using velk_testing::ok;

// A catalogue that asks for fixed entries whatever the (non-empty) vector.
CatalogueRead asking(Asked asked) {
    // The function owns its entries and returns a copy on each call, so one catalogue can serve
    // several stores and runs.
    return [asked = std::move(asked)](base::sqlite::Connection&, std::string_view model,
                                      std::span<const float>) -> base::Result<Asked> {
        // Checks from inside the read that the arm names the expected model.
        EXPECT_EQ(model, "bge_m3_int8");
        return asked;
    };
}

// The numbers do not matter to the fixed catalogues, but the vector must not be empty, or the arms
// find nothing.
const QueryContext sample_question{.text = "q", .meaning_vector = {1.0f, 0.0f}};

struct Graded {
    std::string id;
    double evidence;
};

std::vector<Graded> graded(const std::vector<SignalHit>& hits) {
    std::vector<Graded> out;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // For these arms the score repeats the evidence. Missing evidence becomes -1 in the
        // result, a value no correct grade can have.
        EXPECT_EQ(hits[i].evidence, hits[i].score);
        EXPECT_EQ(hits[i].rank, i + 1);
        out.push_back({hits[i].file_id, hits[i].evidence.value_or(-1)});
    }
    return out;
}

class KindAndLabelArms : public ::testing::Test {
protected:
    // Returns the id, so a file can be added inside the call that tags it. Further tags for that
    // file use the plain id and do not add it again.
    std::string file(const std::string& id) { return rows_.put(FileRow{.id = id, .path = "/d/" + id}); }

    std::vector<Graded> run(const Signal& arm, Catalogues catalogues, std::uint64_t limit = 10,
                            const QueryContext& question = sample_question) {
        auto store = rows_.store(std::move(catalogues));
        return graded(ok(arm.retrieve(question, store, limit)));
    }

    korvex_testing::SearchRows rows_;
};

TEST_F(KindAndLabelArms, AFileCountsByItsBestAskedKindAndNothingIsNotEvidence) {
    rows_.tag(file("both"), "kind:passport", "system", 0.6);
    rows_.tag("both", "kind:receipt", "system", 1.0);
    rows_.tag(file("receipt"), "kind:receipt", "system", 0.9);
    rows_.tag(file("zero"), "kind:passport", "system", 0.0);
    rows_.tag(file("unasked"), "kind:contract", "system", 1.0);
    // Each product is strength times confidence, and the best one counts, not the sum. "both" gets
    // the larger of 0.9 × 0.6 = 0.54 and 0.5 × 1.0 = 0.5; "receipt" gets 0.5 × 0.9 = 0.45. "zero"
    // was asked for but its product is 0, so it is left out, as is the file whose kind was not
    // asked.
    const auto hits = run(KindIntentSignal(), {.kinds = asking({{"kind:passport", 0.9f}, {"kind:receipt", 0.5f}})});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, "both");
    EXPECT_NEAR(hits[0].evidence, 0.54, 1e-6);
    EXPECT_EQ(hits[1].id, "receipt");
    EXPECT_NEAR(hits[1].evidence, 0.45, 1e-6);

    // A strength of 0 makes each product 0, so even files with that tag are not hits.
    EXPECT_TRUE(run(KindIntentSignal(), {.kinds = asking({{"kind:receipt", 0.0f}})}).empty());
}

TEST_F(KindAndLabelArms, PhotosAreGradedOverAllAskedLabelsEachLabelOnceAtItsBest) {
    rows_.tag(file("dog-twice"), "dog", "system", 0.2);
    rows_.tag(file("p2"), "dog", "system", 1.0);
    rows_.tag("p2", "beach", "system", 0.5);
    rows_.tag(file("by-hand"), "dog", "user", 1.0);  // only classification's labels count
    // Replaces the 0.2 given above, so the grade below must come from 0.9.
    ok(rows_.db.execute("UPDATE file_tags SET confidence = 0.9 WHERE file_id = 'dog-twice'"));
    // Labels are summed and divided by the strength of all that were asked, 0.8 + 0.4 = 1.2. "p2"
    // gets (0.8 × 1.0 + 0.4 × 0.5) / 1.2, about 0.83. "dog-twice" has no beach label, which adds
    // nothing but still weighs in the divisor: 0.72 / 1.2 = 0.6.
    const auto hits = run(LabelSignal(), {.labels = asking({{"dog", 0.8f}, {"beach", 0.4f}})});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, "p2");
    EXPECT_NEAR(hits[0].evidence, 1.0 / 1.2, 1e-6);
    EXPECT_EQ(hits[1].id, "dog-twice");
    EXPECT_NEAR(hits[1].evidence, 0.9 * 0.8 / 1.2, 1e-6);
}

TEST_F(KindAndLabelArms, EqualEvidenceGoesByIdAndIsCut) {
    // Added out of id order, so a result in insertion order would not pass. The limit of 2 then
    // has to drop "c", the last by id.
    for (const std::string id : {"c", "a", "b"}) {
        rows_.tag(file(id), "kind:receipt", "system", 1.0);
        rows_.tag(id, "dog", "system", 1.0);
    }
    for (const auto& hits : {run(KindIntentSignal(), {.kinds = asking({{"kind:receipt", 1.0f}})}, 2),
                             run(LabelSignal(), {.labels = asking({{"dog", 1.0f}})}, 2)}) {
        ASSERT_EQ(hits.size(), 2u);
        EXPECT_EQ(hits[0].id, "a");
        EXPECT_EQ(hits[1].id, "b");
    }
}

TEST_F(KindAndLabelArms, NothingAskedFindsNothingAndAFailedReadIsAnError) {
    rows_.tag(file("a"), "kind:receipt", "system", 1.0);
    // Both catalogues have something to ask, so the empty answers in the next two checks come from
    // the missing vector.
    const Catalogues everything{.kinds = asking({{"kind:receipt", 1.0f}}), .labels = asking({{"dog", 1.0f}})};
    EXPECT_TRUE(run(KindIntentSignal(), everything, 10, QueryContext{.text = "no vector"}).empty());
    EXPECT_TRUE(run(LabelSignal(), everything, 10, QueryContext{.text = "no vector"}).empty());
    EXPECT_TRUE(run(KindIntentSignal(), {}).empty());  // no catalogue
    // Here the catalogue is present and is read, but asks for no labels.
    EXPECT_TRUE(run(LabelSignal(), {.labels = asking({})}).empty());

    const CatalogueRead broken = [](base::sqlite::Connection& connection, std::string_view,
                                    std::span<const float>) -> base::Result<Asked> {
        // A real failing statement, so the arm receives an actual database error to pass on.
        auto read = connection.query_row<std::int64_t>("SELECT COUNT(*) FROM no_such_table");
        if (!read) return base::failed(read);
        return Asked{};
    };
    auto store = rows_.store({.kinds = broken, .labels = broken});
    const auto kinds = KindIntentSignal().retrieve(sample_question, store, 10);
    ASSERT_FALSE(kinds);
    // The prefix tells which step failed: reading what to ask, or, further down, searching the
    // tags.
    EXPECT_THAT(kinds.error().message, testing::StartsWith("kinds asked error: "));
    const auto labels = LabelSignal().retrieve(sample_question, store, 10);
    ASSERT_FALSE(labels);
    EXPECT_THAT(labels.error().message, testing::StartsWith("labels asked error: "));

    rows_.drop_search_tables();
    // The catalogue works in this store, so the failure can only come from the tag query on the
    // dropped tables. This stays last because the fixture's tables are gone afterwards.
    auto dropped = rows_.store(everything);
    const auto tags = KindIntentSignal().retrieve(sample_question, dropped, 10);
    ASSERT_FALSE(tags);
    EXPECT_THAT(tags.error().message, testing::StartsWith("kind tag search error: "));
}

}  // namespace

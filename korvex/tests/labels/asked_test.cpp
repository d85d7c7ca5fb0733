/*
 * Tests which labels a question asks for and how those labels weigh a photo. The fixture stores
 * label names with put_names as vectors at chosen cosines to one fixed question, then asks with
 * labels_asked, so a case is just a few cosines and the tags it expects. names_to_embed lists the
 * labels that still lack vectors for a model. Calls within a test share the database in rows_, so
 * names stored earlier stay in play until they are replaced or deleted.
 */
#include "korvex/labels/asked.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/labels/dictionary.hpp"
#include "unit_vectors.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::labels {
namespace {

using testing::ElementsAre;
using velk_testing::ok;

constexpr std::string_view model = "bge_m3_int8";
using Vector = std::vector<float>;

using korvex_testing::at_cosine;

const Vector question = at_cosine(1.0f);

class LabelNames : public ::testing::Test {
protected:
    // Every label's names, far from the question.
    void embed_dictionary() {
        // The same vector is repeated once per name because put_names stores no more rows than it
        // is given vectors; a shorter list would leave names unembedded.
        for (const auto& [tag, names] : ok(names_to_embed(rows_.db, model)))
            ok(put_names(rows_.db, tag, model, names, std::vector<Vector>(names.size(), at_cosine(0.1f, 2))));
    }
    // One call gives a label its whole set of names: put_names replaces what the tag held before,
    // so a second call for the same tag does not add to the first.
    void names_at(std::string_view tag, std::vector<float> cosines) {
        std::vector<std::string> names;
        std::vector<Vector> vectors;
        for (std::size_t i = 0; i < cosines.size(); ++i) {
            names.push_back(std::string(tag) + " name " + std::to_string(i));
            vectors.push_back(at_cosine(cosines[i], 1 + i % 3));
        }
        ok(put_names(rows_.db, tag, model, names, vectors));
    }
    AskedLabels asked(std::span<const float> q = question, std::string_view for_model = model) {
        return ok(labels_asked(rows_.db, for_model, q));
    }

    korvex_testing::EngineRows rows_;
};

TEST_F(LabelNames, EveryLabelIsEmbeddedOnceInBothLanguages) {
    const auto first = ok(names_to_embed(rows_.db, model));
    ASSERT_EQ(first.size(), 1303u);
    const auto cat = std::ranges::find(first, std::string("label:cat"), &NamesToEmbed::value_type::first);
    ASSERT_NE(cat, first.end());
    EXPECT_THAT(cat->second, ElementsAre("cat", "猫", "猫咪", "小猫"));
    embed_dictionary();
    EXPECT_TRUE(ok(names_to_embed(rows_.db, model)).empty());
    EXPECT_EQ(ok(names_to_embed(rows_.db, "another model")).size(), 1303u);
    // Losing one of its four names is enough to bring the label back into the list, while the
    // other 1302 labels stay done.
    ok(
        rows_.db.execute("DELETE FROM kind_examples WHERE text = '小猫' "
                         "AND tag_id = (SELECT id FROM tag_defs WHERE name = 'label:cat')"));
    const auto again = ok(names_to_embed(rows_.db, model));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].first, "label:cat");
    const auto [family, description] = ok(rows_.db.query_row<std::string, std::string>(
                                              "SELECT family, description FROM tag_defs WHERE name = 'label:cat'"))
                                           .value();
    EXPECT_EQ(family, "label");
    EXPECT_EQ(description, "image label");
}

TEST_F(LabelNames, AQuestionAsksForTheLabelsNearItsClosest) {
    // The shipped gate for this model: 0.71, and 0.03 below the closest.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<float>>> labels;
        std::vector<std::string> asked;
    };
    // Worked through: 0.70 misses the gate of 0.71. With 0.90 as the closest, the cut is 0.87, so
    // 0.88 is asked for and 0.86 is not. In the third case dog counts as 0.95, which moves the cut
    // to 0.92 and drops cat, although 0.80 passes the gate.
    const Case cases[] = {
        {"below the gate", {{"label:dog", {0.70f}}}, {}},
        {"the closest and one within near",
         {{"label:dog", {0.90f}}, {"label:cat", {0.88f}}, {"label:cow", {0.86f}}},
         {"label:dog", "label:cat"}},
        {"a label counts with its closest name", {{"label:dog", {0.2f, 0.95f}}, {"label:cat", {0.80f}}}, {"label:dog"}},
        {"equal strengths in name order", {{"label:owl", {0.80f}}, {"label:emu", {0.80f}}}, {"label:emu", "label:owl"}},
    };
    for (const auto& c : cases) {
        korvex_testing::EngineRows fresh;
        // Only the database handle changes places, so names_at and asked, which both go through
        // rows_.db, work on a store without the labels of earlier cases. The second swap hands the
        // fixture its own database back for the checks after the loop.
        std::swap(rows_.db, fresh.db);
        for (const auto& [tag, cosines] : c.labels) names_at(tag, cosines);
        std::vector<std::string> got;
        for (const auto& [tag, strength] : asked()) got.push_back(tag);
        EXPECT_EQ(got, c.asked) << c.name;
        std::swap(rows_.db, fresh.db);
    }
    // Strength runs from 0 at the gate to 1 at a cosine of 1, hence the divisor 1 - 0.71 = 0.29;
    // here 0.145 / 0.29 = 0.5.
    names_at("label:dog", {0.855f});
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_NEAR(asked()[0].second, 0.5f, 1e-3) << "(0.855 - 0.71) / 0.29";
}

TEST_F(LabelNames, NothingIsAskedOfAnotherModelOrLength) {
    names_at("label:dog", {0.95f});
    EXPECT_TRUE(asked(Vector{}).empty());
    EXPECT_TRUE(asked(Vector{1, 0, 0, 0, 0}).empty()) << "a length no stored name has";
    EXPECT_TRUE(asked(question, "clip_vit_b_32").empty()) << "a model without a gate";
    EXPECT_FALSE(asked(Vector{3, 0, 0, 0}).empty()) << "the question's own length does not matter";
}

TEST_F(LabelNames, StoredNamesReplaceWhatQuestionsHeld) {
    names_at("label:dog", {0.95f});
    ASSERT_EQ(asked().size(), 1u);
    // The asked() call above has already read the 0.95 name, so this also checks that storing new
    // names replaces what was read; 0.5 lies under the gate.
    names_at("label:dog", {0.5f});
    EXPECT_TRUE(asked().empty()) << "put_names let go of the held names";
    names_at("label:cat", {0.9f});
    // Another writer changes the rows behind this process's back: the count tells.
    ok(rows_.db.execute("DELETE FROM kind_examples WHERE tag_id = (SELECT id FROM tag_defs WHERE name = 'label:cat')"));
    EXPECT_TRUE(asked().empty());
}

TEST_F(LabelNames, PutNamesPairsToTheShorterListAndRollsBackOnError) {
    // The third name has no vector and is dropped, while the all-zero vector is still stored,
    // which makes two rows.
    ok(put_names(rows_.db, "label:dog", model, std::vector<std::string>{"dog", "狗", "extra"},
                 std::vector<Vector>{{3, 4}, {0, 0}}));
    EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM kind_examples WHERE model_name = ?1", model), 2);
    // A TEMP trigger fires only for the connection that made it, which works here because
    // put_names is handed that same connection.
    ok(
        rows_.db.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON kind_examples WHEN NEW.seq = 1 "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(put_names(rows_.db, "label:dog", model, std::vector<std::string>{"a", "b"},
                           std::vector<Vector>{{1, 0}, {0, 1}}));
    EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM kind_examples WHERE text = ?1", "狗"), 1) << "the old names stay";
}

TEST(PhotoEvidence, AveragesOverTheAskedStrengthsWithoutScalingWeakQuestionsUp) {
    struct Case {
        std::string name;
        AskedLabels asked;
        std::unordered_map<std::string, double> labels;
        double expected;
    };
    // The expected values are the sum of strength times confidence, divided by the sum of
    // strengths or by 1 if that is larger. Both labels: (0.8 * 1.0 + 0.4 * 0.5) / 1.2. Weak
    // question: 0.5 * 1.0 / 1, not 0.5 / 0.5, so a faint match cannot count as full evidence.
    const std::vector<Case> cases{
        {"both labels", {{"dog", 0.8f}, {"beach", 0.4f}}, {{"dog", 1.0}, {"beach", 0.5}}, 1.0 / 1.2},
        {"one of two", {{"dog", 0.6f}, {"cat", 0.6f}}, {{"dog", 1.0}}, 0.5},
        {"weak question", {{"dog", 0.5f}}, {{"dog", 1.0}}, 0.5},
        {"a photo of one label at a half, asked at full strength", {{"dog", 1.0f}}, {{"dog", 0.5}}, 0.5},
        {"other labels", {{"dog", 0.5f}}, {{"tree", 1.0}}, 0.0},
        {"nothing asked", {}, {{"dog", 1.0}}, 0.0},
        {"no labels", {{"dog", 1.0f}}, {}, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(photo_evidence(c.asked, c.labels), c.expected, 1e-6) << c.name;
}

}  // namespace
}  // namespace korvex::labels

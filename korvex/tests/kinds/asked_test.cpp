/*
 * Tests how a question's vector picks the kinds to ask for, and how the kinds stored on a file are
 * listed, ranked and turned into words. Each test has its own fixture, whose database gets the
 * catalogue before the test body runs. The question tests put in names at chosen cosines to one
 * fixed vector and compare what is asked; the file tests mostly write file_tags rows directly, so
 * that source and confidence can take whatever values a case needs.
 */
#include "korvex/kinds/asked.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/kinds/store.hpp"
#include "unit_vectors.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::kinds {
namespace {

using testing::ElementsAre;
using velk_testing::ok;

constexpr std::string_view model = "bge_m3_int8";

using korvex_testing::at_cosine;

const Vector question = at_cosine(1.0f);

class KindsAsked : public ::testing::Test {
protected:
    // rows_ is built before this body runs, so the catalogue can go into its database here, ahead
    // of the rows each test adds.
    KindsAsked() { ok(catalog_to_embed(rows_.db, model)); }

    // The kind's names, each at its cosine to the question.
    void names(std::string_view kind, std::vector<float> cosines) {
        std::vector<std::string> texts;
        std::vector<Vector> vectors;
        for (std::size_t i = 0; i < cosines.size(); ++i) {
            texts.push_back(std::string(kind) + std::to_string(i));
            // The second argument cycles through 1, 2 and 3, so up to three names of one kind
            // differ in it even where their cosines are equal.
            vectors.push_back(at_cosine(cosines[i], 1 + i % 3));
        }
        ok(put_catalog_names(rows_.db, kind, model, texts, vectors));
    }

    AskedKinds asked(std::span<const float> q = question) { return ok(kinds_asked(rows_.db, model, q)); }

    std::int64_t tag(std::string_view name) {
        // The name must already have a tag_defs row, since value() is taken without a check for an
        // empty result.
        return ok(rows_.db.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = ?1", name)).value();
    }

    void tag_file(const std::string& file, std::string_view kind, std::string_view source,
                  std::optional<double> confidence) {
        ok(
            rows_.db.execute("INSERT INTO file_tags (file_id, tag_id, source, confidence, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, 0)",
                             file, tag(kind), source, confidence));
    }

    korvex_testing::EngineRows rows_;
};

TEST_F(KindsAsked, TheClosestKindIsAskedFromTheGateOn) {
    // Cosines a hair off 0.58 keep single-precision rounding out of the case.
    struct Case {
        std::string name;
        float cosine;
        std::optional<float> confidence;
    };
    // Confidence is the distance past the gate as a share of what is left up to 1: at 0.79 it is
    // (0.79 - 0.58) / (1 - 0.58) = 0.21 / 0.42 = 0.5. At 0.5801 it is about 0.0002, which the
    // tolerance of 1e-3 accepts as 0.
    const Case cases[] = {
        {"below the gate", 0.57f, std::nullopt},
        {"at the gate", 0.5801f, 0.0f},
        {"halfway", 0.79f, 0.5f},
        {"the same", 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        // The far name at 0.1 shows that a kind is judged by its closest name; a mean of the two
        // would keep even the last case, at 0.55, under the gate.
        names("kind:receipt", {0.1f, c.cosine});
        const auto got = asked();
        if (!c.confidence) {
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].first, "kind:receipt") << c.name;
        EXPECT_NEAR(got[0].second, *c.confidence, 1e-3) << c.name;
    }
}

TEST_F(KindsAsked, OnlyTheClosestWithEqualKindsInNameOrder) {
    // Visa goes in before contract, so the expected order can't come from insertion. Menu at 0.7
    // is over the gate of 0.58 too, and is left out only because two other kinds are closer.
    names("kind:visa", {0.8f});
    names("kind:contract", {0.8f});
    names("kind:menu", {0.7f});
    const auto got = asked();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "kind:contract");
    EXPECT_EQ(got[1].first, "kind:visa");
    EXPECT_FLOAT_EQ(got[0].second, got[1].second);
}

TEST_F(KindsAsked, NothingIsAskedWithoutGatesAVectorOrNamesOfItsLength) {
    // At 0.9 the name is well over the gate, so an empty answer below comes from the question or
    // the model and not from the distance.
    names("kind:receipt", {0.9f});
    EXPECT_TRUE(asked(Vector{}).empty());
    EXPECT_TRUE(asked(Vector{1, 0, 0, 0, 0, 0}).empty()) << "another model's length";
    EXPECT_TRUE(ok(kinds_asked(rows_.db, "a model without gates", question)).empty());
    EXPECT_FALSE(asked(Vector{2, 0, 0, 0}).empty()) << "the question is made unit length";
    EXPECT_TRUE(asked(Vector{0, 0, 0, 0}).empty()) << "a zero question is like nothing, not NaN";
}

TEST_F(KindsAsked, APersonsKindIsAskedByItsWords) {
    // Receipt at 0.3 stays under the gate, which leaves the person's own kind as the only
    // candidate.
    names("kind:receipt", {0.3f});
    const std::int64_t made = ok(make_kind(rows_.db, "tax stuff", model, at_cosine(0.95f, 2)));
    const auto got = asked();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "kind:tax stuff");
    EXPECT_EQ(tag("kind:tax stuff"), made);
}

TEST_F(KindsAsked, AFilesKindsComeThePersonsFirstThenByConfidence) {
    const std::string file = rows_.file("/d/scan.pdf");
    // Receipt gets two rows, one from the person without a confidence and one from the system at
    // 0.4. They must merge into one entry that comes first in spite of its low number. The rest
    // follow by falling confidence, 1.0, 0.95, 0.9, with the missing one last, and label:cat drops
    // out because its family is not kind.
    tag_file(file, "kind:invoice", "system", 0.9);
    tag_file(file, "kind:receipt", "user", std::nullopt);
    tag_file(file, "kind:receipt", "system", 0.4);
    tag_file(file, "kind:menu", "system", std::nullopt);
    tag_file(file, "kind:letter", "system", 0.95);
    ok(
        rows_.db.execute("INSERT INTO tag_defs (name, family, created_at) VALUES ('kind:loose', 'kind', 0), "
                         "('label:cat', 'label', 0)"));
    tag_file(file, "kind:loose", "system", 1.0);
    tag_file(file, "label:cat", "system", 1.0);

    const auto kinds = ok(kinds_of_file(rows_.db, file));
    std::vector<std::string> keys;
    for (const auto& kind : kinds) keys.push_back(kind.key);
    EXPECT_THAT(keys, ElementsAre("receipt", "loose", "letter", "invoice", "menu"));
    EXPECT_TRUE(kinds[0].by_person);
    EXPECT_NEAR(*kinds[0].confidence, 0.4f, 1e-6) << "the highest of its rows";
    EXPECT_EQ(kinds[1].label, "loose") << "no kinds row: the key";
    EXPECT_EQ(kinds[4].confidence, std::nullopt);
    // The long fraction is 0.4 held in single precision and written out as a double, so the text
    // changes if the field's type does.
    EXPECT_EQ(
        kinds[0].to_json().dump(),
        R"({"tag_id":)" + std::to_string(tag("kind:receipt")) +
            R"(,"key":"receipt","label":"Receipt","label_zh":"收据","by_person":true,"confidence":0.4000000059604645})");

    // This step comes last because the file's kinds can't be read once the row holds text.
    ok(rows_.db.execute("UPDATE file_tags SET confidence = 'high' WHERE tag_id = ?1", tag("kind:menu")));
    EXPECT_FALSE(kinds_of_file(rows_.db, file)) << "a confidence that is no number is a database error";
}

TEST_F(KindsAsked, WhatItIsIsTheMostSpecificKind) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, double>> kinds;
        std::optional<std::string> is;
    };
    // A child beats its parent even with less confidence: invoice at 0.8 wins over receipt at 0.9.
    // The background kind is no answer, whether it stands alone or, as in the last case, has the
    // highest number of all.
    const Case cases[] = {
        {"an invoice under its receipt", {{"kind:receipt", 0.9}, {"kind:invoice", 0.8}}, "invoice"},
        {"a birth certificate", {{"kind:certificate", 0.9}, {"kind:birth_certificate", 0.7}}, "birth_certificate"},
        {"only the background", {{"kind:document", 0.5}}, std::nullopt},
        {"nothing", {}, std::nullopt},
        {"the most confident of two", {{"kind:menu", 0.6}, {"kind:letter", 0.7}, {"kind:document", 0.9}}, "letter"},
    };
    const auto key = [](const std::optional<FileKind>& kind) {
        return kind.transform([](const FileKind& k) { return k.key; });
    };
    std::vector<std::string> files;
    std::map<std::string, std::optional<std::string>> expected{{"no such file", std::nullopt}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string file = rows_.file("/d/" + std::to_string(i));
        for (const auto& [kind, confidence] : cases[i].kinds) tag_file(file, kind, "system", confidence);
        EXPECT_EQ(key(ok(what_it_is(rows_.db, file))), cases[i].is) << cases[i].name;
        files.push_back(file);
        expected[file] = cases[i].is;
    }
    // All at once, backwards, with a file unknown and one asked twice: each answer in its place.
    std::ranges::reverse(files);
    // The five files now run 4, 3, 2, 1, 0. The unknown one lands at index 2 and file 4 is
    // repeated at the end, so seven answers must come back, and a lookup that merged repeats or
    // skipped unknowns would shift them.
    files.insert(files.begin() + 2, "no such file");
    files.push_back(files.front());
    const auto each = ok(what_they_are(rows_.db, files));
    ASSERT_EQ(each.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(key(each[i]), expected.at(files[i])) << files[i];
}

TEST_F(KindsAsked, KindsAtGivesTheWordsOfThisDevicesFile) {
    const std::string here = rows_.file("/d/receipt.jpg");
    const std::string there = rows_.file("/d/elsewhere.jpg", 100, 1000, rows_.other_device);
    // Both files carry the same tag, so the device is what separates a full answer from an empty
    // one.
    tag_file(here, "kind:receipt", "system", 0.9);
    tag_file(there, "kind:receipt", "system", 0.9);
    // The blanks and capitals test the clean-up of a person's words, which come back as "tax
    // stuff".
    const std::int64_t person = ok(make_kind(rows_.db, " Tax Stuff ", model, at_cosine(1.0f)));
    ok(keep(rows_.db, person, here, model));

    // The key "receipt" and the label "Receipt" are one word once in lower case, and it is listed
    // once. The person's kind comes first, as it does in kinds_of_file.
    EXPECT_THAT(ok(kinds_at(rows_.db, "/d/receipt.jpg")), ElementsAre("tax stuff", "receipt", "收据"));
    EXPECT_TRUE(ok(kinds_at(rows_.db, "/d/elsewhere.jpg")).empty()) << "another device's file";
    EXPECT_TRUE(ok(kinds_at(rows_.db, "/d/none.jpg")).empty());
    EXPECT_EQ(ok(file_at(rows_.db, "/d/receipt.jpg")), here);
    EXPECT_EQ(ok(file_at(rows_.db, "/d/elsewhere.jpg")), std::nullopt);
}

}  // namespace
}  // namespace korvex::kinds

/*
 * Exercises the kind store on a real database by calling its writers and reading back the rows
 * they leave in kind_examples, kinds, tag_defs and file_tags. catalog_to_embed and
 * catalog_names_to_embed say which texts need vectors, and the put functions store them, after
 * which the same questions return nothing. Registration of the catalogue's kinds happens inside
 * catalog_to_embed, so tests that look up a catalogue kind by its label call it first. make_kind,
 * keep and turn_away add a person's choices to the same tables, and the tests check that these
 * replace each other, survive repeats and roll back whole.
 */
#include "korvex/kinds/store.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/db/vector_blob.hpp"
#include "korvex/kinds/catalog.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::kinds {
namespace {

using testing::ElementsAre;
using velk_testing::ok;

// Example and name rows are kept per model, so rows_of must filter by the same name the writers
// were given.
constexpr std::string_view model = "bge_m3_int8";

class KindStore : public ::testing::Test {
protected:
    // Vectors for texts, one dimension per call so none is zero.
    std::vector<Vector> vectors_for(const std::vector<std::string>& texts) {
        std::vector<Vector> out;
        // The second value grows with the index, so texts of one call point in different
        // directions. The length of 4 is what later shows as the dimensions of catalogue rows and
        // tells them from a person's shorter vectors.
        for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({1.0f, float(i + 1), 0.0f, 2.0f});
        return out;
    }

    // Plays the part of an embedding run: it asks what is needed, stores a vector for each text,
    // and leaves both lists empty. Examples go first, as asking for them also registers the kinds.
    void embed_catalogue() {
        for (const auto& [kind, texts] : ok(catalog_to_embed(rows_.db, model)))
            ok(put_catalog_examples(rows_.db, kind, model, texts, vectors_for(texts)));
        for (const auto& [kind, texts] : ok(catalog_names_to_embed(rows_.db, model)))
            ok(put_catalog_names(rows_.db, kind, model, texts, vectors_for(texts)));
    }

    // Has no fallback for an unknown name, so call it only once the kind has been registered or
    // written.
    std::int64_t tag(std::string_view name) {
        return ok(rows_.db.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = ?1", name)).value();
    }

    // (role, text or file id, dimensions) of a kind's rows in seq order, of one role or all.
    std::vector<std::tuple<std::string, std::string, std::int64_t>> rows_of(std::int64_t tag_id,
                                                                            std::string_view role = "") {
        // Name and example rows show their text, kept and turned_away rows their file id, since
        // those have no text. An empty role selects them all.
        return ok(rows_.db.query_all<std::string, std::string, std::int64_t>(
            "SELECT role, COALESCE(text, file_id, ''), dimensions FROM kind_examples WHERE tag_id = ?1 "
            "AND model_name = ?2 AND (?3 = '' OR role = ?3) ORDER BY seq",
            tag_id, model, role));
    }

    // Stores passage 0, the opening that keep copies into the kind's examples.
    void passage(std::string_view file, const Vector& vector) {
        ok(
            rows_.db.execute("INSERT INTO passages (file_id, model_name, seq, char_start, char_end, vector, "
                             "dimensions, indexed_at) VALUES (?1, ?2, 0, 0, 1, ?3, ?4, 100)",
                             file, model, db::vector_blob::bytes(vector), std::int64_t(vector.size())));
    }

    korvex_testing::EngineRows rows_;
};

TEST_F(KindStore, TheCatalogueIsEmbeddedOnceAndAgainOnlyWhereItChanged) {
    const auto first = ok(catalog_to_embed(rows_.db, model));
    ASSERT_EQ(first.size(), 99u) << "the background and the 98 kinds";
    // The background texts travel under kind:document and come first; the kinds follow in
    // catalogue order.
    EXPECT_EQ(first.front().first, "kind:document");
    EXPECT_EQ(first.front().second, CATALOG().background);
    EXPECT_EQ(first[1].first, "kind:receipt");
    embed_catalogue();
    // The stored texts now equal the catalogue's, so nothing is embedded twice.
    EXPECT_TRUE(ok(catalog_to_embed(rows_.db, model)).empty());
    EXPECT_TRUE(ok(catalog_names_to_embed(rows_.db, model)).empty());
    EXPECT_EQ(ok(catalog_to_embed(rows_.db, "another model")).size(), 99u) << "kept per model";

    // One changed text brings back its kind alone; a null text is no text.
    ok(rows_.db.execute("UPDATE kind_examples SET text = 'changed' WHERE tag_id = ?1 AND seq = 0", tag("kind:visa")));
    // An extra row without text at seq 99. Were it counted, kind:menu would differ from the
    // catalogue and come back beside kind:visa.
    ok(
        rows_.db.execute("INSERT INTO kind_examples (tag_id, model_name, seq, role, text, vector, dimensions, "
                         "created_at) VALUES (?1, ?2, 99, 'example', NULL, x'', 0, 0)",
                         tag("kind:menu"), model));
    const auto again = ok(catalog_to_embed(rows_.db, model));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].first, "kind:visa");

    // Registration follows the catalogue and keeps a row's origin and age.
    const auto [label, label_zh, parent, origin] =
        ok(rows_.db.query_row<std::string, std::string, std::string, std::string>(
               "SELECT label, label_zh, parent, origin FROM kinds WHERE tag_id = ?1", tag("kind:invoice")))
            .value();
    EXPECT_EQ(label, "Invoice");
    EXPECT_EQ(label_zh, "发票");
    // The parent is stored as a full tag name with its prefix, not as a tag id.
    EXPECT_EQ(parent, "kind:receipt");
    EXPECT_EQ(origin, "catalog");
}

TEST_F(KindStore, StoredVectorsAreUnitLengthAndPairedToTheShorterList) {
    const std::vector<std::string> texts{"one", "two", "three"};
    // Three texts but two vectors: the third text is dropped rather than stored without a vector.
    ok(put_catalog_examples(rows_.db, "kind:menu", model, texts, std::vector<Vector>{{3, 4}, {0, 0}}));
    const auto stored = ok(rows_.db.query_all<std::string, std::vector<std::uint8_t>, std::int64_t>(
        "SELECT text, vector, dimensions FROM kind_examples WHERE tag_id = ?1 ORDER BY seq", tag("kind:menu")));
    ASSERT_EQ(stored.size(), 2u);
    // {3, 4} has length 5, so it is stored as {0.6, 0.8}.
    EXPECT_EQ(db::vector_blob::floats(std::span(std::get<1>(stored[0]))), (Vector{0.6f, 0.8f}));
    EXPECT_EQ(db::vector_blob::floats(std::span(std::get<1>(stored[1]))), (Vector{0, 0})) << "zero stays zero, no NaN";
    EXPECT_EQ(std::get<2>(stored[0]), 2);
    // An empty vector comes back empty, with no division by its zero length.
    EXPECT_EQ(unit(Vector{}), Vector{});
}

TEST_F(KindStore, NameTextsAreLabelsThenNamesAndReplaceAPersonsRows) {
    const auto names = ok(catalog_names_to_embed(rows_.db, model));
    const auto proposal = std::ranges::find(names, std::string("kind:proposal"), &TextsToEmbed::value_type::first);
    ASSERT_NE(proposal, names.end());
    // The order matters because rows are stored in it: English label, Chinese label, then the
    // other names.
    EXPECT_THAT(proposal->second, ElementsAre("Proposal", "申请书", "business plan", "商业计划书", "grant proposal"));
    embed_catalogue();
    // The words lead to the existing kind:receipt, so no second kind is made; its words are added
    // as one more name row.
    const std::int64_t same = ok(make_kind(rows_.db, "receipt", model, Vector{1, 0}));
    EXPECT_EQ(same, tag("kind:receipt")) << "words naming a catalogue kind find its tag";
    EXPECT_EQ(rows_of(same, "name").size(), 3u) << "Receipt, 收据 and the person's row";
    const auto again = ok(catalog_names_to_embed(rows_.db, model));
    // That added row makes the stored names differ from the catalogue's, so this one kind is
    // offered again.
    ASSERT_EQ(again.size(), 1u);
    ok(put_catalog_names(rows_.db, again[0].first, model, again[0].second, vectors_for(again[0].second)));
    // Storing the names replaced every name row of the kind, the person's two-value one included.
    // Both remaining rows have the 4 dimensions of vectors_for.
    EXPECT_THAT(rows_of(same, "name"), ElementsAre(std::tuple("name", "Receipt", 4), std::tuple("name", "收据", 4)));
}

TEST_F(KindStore, MakeKindTrimsTheLabelAndNormalisesTheTagName) {
    const std::int64_t made = ok(make_kind(rows_.db, "  Tax  Stuff ", model, Vector{0, 2}));
    // The tag name is put in lower case and its inner spaces are reduced to one, while the label
    // below is only trimmed. Spellings that differ in just these ways therefore share a tag.
    EXPECT_EQ(ok(rows_.db.query_row<std::string>("SELECT name FROM tag_defs WHERE id = ?1", made)), "kind:tax stuff");
    const auto [label, origin, is_system] = ok(rows_.db.query_row<std::string, std::string, bool>(
                                                   "SELECT k.label, k.origin, td.is_system FROM kinds k JOIN tag_defs "
                                                   "td ON td.id = k.tag_id WHERE k.tag_id = ?1",
                                                   made))
                                                .value();
    EXPECT_EQ(label, "Tax  Stuff") << "inner spaces kept";
    EXPECT_EQ(origin, "person");
    EXPECT_FALSE(is_system);
    EXPECT_EQ(ok(make_kind(rows_.db, "tax stuff", model, Vector{0, 2})), made);
    // Repeats the first words exactly; the row already there is kept, so the list below has two
    // entries and not three.
    EXPECT_EQ(ok(make_kind(rows_.db, "  Tax  Stuff ", model, Vector{0, 2})), made);
    EXPECT_THAT(rows_of(made), ElementsAre(std::tuple("name", "Tax  Stuff", 2), std::tuple("name", "tax stuff", 2)))
        << "the label kept, a second name row, the first words not twice";

    // The last one is an ideographic space and a tab, so trimming has to know more than ASCII
    // spaces.
    for (const std::string_view blank : {"", "   ", "\u3000\t"}) {
        const auto refused = make_kind(rows_.db, blank, model, Vector{1});
        ASSERT_FALSE(refused) << "'" << blank << "'";
        EXPECT_EQ(refused.error().kind, base::ErrorKind::invalid_input);
    }
    // A blank label would have become the bare prefix as a tag name; the refusal comes without
    // leaving such a row.
    EXPECT_EQ(rows_.count("SELECT COUNT(*) FROM tag_defs WHERE name = ?1", "kind:"), 0);
}

TEST_F(KindStore, KeepAndTurnAwayReplaceEachOther) {
    const std::string with = rows_.file("/d/with.pdf");
    const std::string without = rows_.file("/d/without.pdf");
    // Only this file gets an opening. The other one shows what keep and turn_away do when there is
    // no vector to copy.
    passage(with, {0, 3, 4});
    const std::int64_t kind = ok(make_kind(rows_.db, "tax stuff", model, Vector{1}));
    const auto tags_of = [&](const std::string& file) {
        return ok(
            rows_.db.query_all<std::string>("SELECT source FROM file_tags WHERE file_id = ?1 AND tag_id = ?2 "
                                            "ORDER BY source",
                                            file, kind));
    };

    // The tag is the person's decision and is written even though there is nothing to learn from
    // the file.
    ok(keep(rows_.db, kind, without, model));
    EXPECT_THAT(tags_of(without), ElementsAre("user"));
    EXPECT_EQ(rows_of(kind).size(), 1u) << "no opening, no kept example";
    ok(turn_away(rows_.db, kind, without, model));
    EXPECT_TRUE(tags_of(without).empty());
    // The refusal is recorded with 0 dimensions even without an opening. Without that row nothing
    // would remember that this file was turned away.
    EXPECT_THAT(rows_of(kind), ElementsAre(std::tuple("name", "tax stuff", 1), std::tuple("turned_away", without, 0)));

    // Stands for a tag the matcher wrote earlier, to show that turning away isn't limited to the
    // person's own tags.
    ok(rows_.db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) VALUES (?1, ?2, 'system', 0)",
                        with, kind));
    ok(turn_away(rows_.db, kind, with, model));
    EXPECT_TRUE(tags_of(with).empty()) << "a matcher's tag goes too";
    ok(keep(rows_.db, kind, with, model));
    EXPECT_THAT(tags_of(with), ElementsAre("user"));
    // The file's turned_away row has given way to a kept one at the end, with the 3 dimensions of
    // its opening. The other file's refusal is untouched.
    EXPECT_THAT(rows_of(kind), ElementsAre(std::tuple("name", "tax stuff", 1), std::tuple("turned_away", without, 0),
                                           std::tuple("kept", with, 3)));
    const auto kept =
        ok(rows_.db.query_row<std::vector<std::uint8_t>>("SELECT vector FROM kind_examples WHERE file_id = ?1", with));
    // The stored passage is {0, 3, 4}; keep scales its copy to unit length, dividing by 5.
    EXPECT_EQ(db::vector_blob::floats(std::span(*kept)), (Vector{0, 0.6f, 0.8f}));
    ok(turn_away(rows_.db, kind, with, model));
    EXPECT_EQ(std::get<0>(rows_of(kind).back()), "turned_away");
    // Still three, as the kept row was replaced and not joined by a second row for the same file.
    EXPECT_EQ(rows_of(kind).size(), 3u);
}

TEST_F(KindStore, WritersLeaveNothingBehindWhenTheDatabaseRefuses) {
    embed_catalogue();
    const std::string file = rows_.file("/d/a.pdf");
    passage(file, {1, 0});
    // Created after the catalogue is in, or it would refuse those rows too. Of the four texts
    // below, seq 0 to 2 go in and seq 3 fails, so the error strikes when the replacement is half
    // done.
    ok(
        rows_.db.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON kind_examples WHEN NEW.seq > 2 "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto before = rows_of(tag("kind:receipt"));
    const std::vector<std::string> texts{"a", "b", "c", "d"};
    EXPECT_FALSE(put_catalog_examples(rows_.db, "kind:receipt", model, texts, vectors_for(texts)));
    // The old rows must come back with the rollback, not just the three new ones disappear.
    EXPECT_EQ(rows_of(tag("kind:receipt")), before) << "the old examples are still there";
    // Now only the example insert of keep is refused. The file has an opening, so that insert is
    // really attempted.
    ok(
        rows_.db.execute_batch("DROP TRIGGER refuse; CREATE TEMP TRIGGER refuse BEFORE INSERT ON kind_examples "
                               "WHEN NEW.role = 'kept' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(keep(rows_.db, tag("kind:menu"), file, model));
    EXPECT_EQ(rows_.rows_of("file_tags", file), 0) << "no tag without its example";
}

TEST_F(KindStore, KindNamedFindsByKeyLabelOrChineseLabel) {
    ok(catalog_to_embed(rows_.db, model));
    const std::int64_t person = ok(make_kind(rows_.db, "Tax Stuff", model, Vector{1}));
    struct Case {
        std::string words;
        std::optional<std::int64_t> found;
    };
    // Letter case and surrounding or repeated spaces don't matter, but the match is otherwise
    // whole: the plural finds nothing, nor does a key with its kind: prefix. "Other" leads to
    // kind:document because that is its label.
    const Case cases[] = {
        {"receipt", tag("kind:receipt")},
        {"RECEIPT", tag("kind:receipt")},
        {" 收据 ", tag("kind:receipt")},
        {"Receipts", std::nullopt},
        {"tax stuff", person},
        {"TAX  STUFF", person},
        {"Other", tag("kind:document")},
        {"kind:receipt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(kind_named(rows_.db, c.words)), c.found) << "'" << c.words << "'";
}

// Needs no database, so it asks about the catalogue alone and knows nothing of kinds a person
// made.
TEST(KindCatalogKnows, AnswersByKeyLabelAndName) {
    // Wider than kind_named's key and labels: "business plan" is neither, but one of the further
    // names of the proposal kind.
    for (const std::string_view known :
         {"receipt", "Receipt", " 收据 ", "business plan", "Business Plan", "电路图", "cv", "to_do"}) {
        EXPECT_TRUE(catalog_knows(known)) << known;
    }
    // Narrower in one place: "Other" and its Chinese label are refused here, though kind_named
    // finds kind:document by its label.
    for (const std::string_view unknown : {"kind:receipt", "Other", "其他", "", "  ", "receipts"})
        EXPECT_FALSE(catalog_knows(unknown)) << "'" << unknown << "'";
}

TEST_F(KindStore, KindsListsThePersonsFirstAndCountsThisDevicesFiles) {
    ok(catalog_to_embed(rows_.db, model));
    const std::int64_t person = ok(make_kind(rows_.db, "zebra papers", model, Vector{1}));
    ok(make_kind(rows_.db, "Apple notes", model, Vector{1}));
    const std::string here = rows_.file("/d/here.pdf");
    const std::string there = rows_.file("/d/there.pdf", 100, 1000, rows_.other_device);
    // Both files carry the person's tag, yet only the one on this device may be counted.
    for (const auto& file : {here, there}) ok(keep(rows_.db, person, file, model));
    // A second tag row for the same file and kind from another source. Counting rows instead of
    // files would give 2.
    ok(rows_.db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) VALUES (?1, ?2, 'system', 0)",
                        here, person));

    const auto listed = ok(kinds(rows_.db));
    // The 99 registered from the catalogue, kind:document among them, and the two made here.
    ASSERT_EQ(listed.size(), 101u);
    // Made second but listed first, so the person's kinds are ordered by label and not by age.
    EXPECT_EQ(listed[0].label, "Apple notes");
    EXPECT_EQ(listed[1].key, "zebra papers");
    EXPECT_TRUE(listed[1].by_person);
    EXPECT_EQ(listed[1].files, 1) << "one file of this device, counted once";
    EXPECT_EQ(listed[2].label, "Article") << "then the catalogue's by label";
    // KindInfo holds the key without the kind: prefix, unlike the tag names used elsewhere.
    const auto other = std::ranges::find(listed, std::string("document"), &KindInfo::key);
    ASSERT_NE(other, listed.end());
    EXPECT_EQ(other->label, "Other");
    const auto cv = std::ranges::find(listed, std::string("CV"), &KindInfo::label);
    const auto certificate = std::ranges::find(listed, std::string("Certificate"), &KindInfo::label);
    // After the shared C, 'V' (0x56) sorts before 'e' (0x65); an order that ignored case would put
    // Certificate first.
    EXPECT_LT(cv, certificate) << "byte order puts capitals first";
    // Compared as text, so the order of the fields is checked too, and so is that a missing
    // Chinese label or parent is written as null and not left out.
    EXPECT_EQ(
        listed[1].to_json().dump(),
        R"({"tag_id":)" + std::to_string(person) +
            R"(,"key":"zebra papers","label":"zebra papers","label_zh":null,"parent":null,"by_person":true,"files":1})");
}

}  // namespace
}  // namespace korvex::kinds

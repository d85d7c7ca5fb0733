/*
 * Checks how similarity becomes kind tags, first through the plain functions score and
 * least_alike, then through match_waiting on a real database. A Scene gives each kind's examples
 * as cosines to one fixed opening vector, so the expected margins and confidences can be worked
 * out by hand. give stores those examples, paper stores a file whose first passage carries the
 * opening, match runs the matcher, and kinds_of reads back the system tags. Examples, refusals and
 * person-made kinds have to be in place before match is called, as it scores against whatever is
 * stored at that moment. Later tests cover replacement of old results, which papers wait, rollback
 * and odd vectors.
 */
#include "korvex/kinds/matcher.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/db/vector_blob.hpp"
#include "korvex/enricher/store.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/kinds/store.hpp"
#include "unit_vectors.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace korvex::kinds {
namespace {

using testing::HasSubstr;
using velk_testing::ok;

// The name has to be one the matcher holds gates for; with a name it doesn't know, match_waiting
// handles 0 papers and every expectation here would fail.
constexpr std::string_view model = "bge_m3_int8";
// Axis 0 carries the similarity to the opening and axes 1 to 7 take the rest, so a spread must
// stay below 8.
constexpr std::size_t dimensions = 8;

// At a chosen similarity to the paper's opening.
Vector toward(float similarity, std::size_t spread = 1) {
    // Two vectors with different spreads share only axis 0, so their similarity is the product of
    // their cosines: 0.8 and 0.2 give 0.16. With the same spread they share a second axis too and
    // come out closer.
    return korvex_testing::at_cosine(similarity, spread, dimensions);
}

// Lies wholly on axis 0, so its dot product with toward(s) is s itself. That lets a Scene's
// numbers be read directly as scores.
const Vector opening = toward(1.0f);

TEST(KindScores, ScoreAveragesTheThreeClosestAndLeastAlikeTheWorstFellow) {
    // The lowest float rather than 0, so a kind without vectors ranks beneath one whose similarity
    // is 0 or even negative.
    EXPECT_EQ(score(opening, {}), std::numeric_limits<float>::lowest());
    // Given out of order, so the three closest have to be picked and not just the first three. The
    // empty vector counts as 0 and falls outside them.
    const std::vector<Vector> vectors{toward(0.1f), toward(0.9f), toward(0.5f), toward(0.7f), Vector{}};
    // Comes to 0.7; averaging all five would give 0.44.
    EXPECT_NEAR(score(opening, vectors), (0.9f + 0.7f + 0.5f) / 3, 1e-6);
    // With fewer than three vectors the sum is divided by how many there are: 0.4, not 0.4 / 3.
    EXPECT_NEAR(score(opening, std::vector<Vector>{toward(0.4f)}), 0.4f, 1e-6);
    EXPECT_EQ(score(opening, std::vector<Vector>{Vector{}}), 0.0f) << "no shared length is a dot product of 0";
    EXPECT_NEAR(score(Vector{1, 0, 0}, std::vector<Vector>{{0.5f}}), 0.5f, 1e-6) << "over the shorter length";

    // Two examples give no bar at all, so callers must handle nullopt before they dereference.
    EXPECT_EQ(least_alike(std::vector<Vector>{opening, opening}), std::nullopt);
    // Three examples on one axis with one far out: the far one is least like its fellows.
    const std::vector<Vector> examples{opening, toward(0.8f), toward(0.2f, 2)};
    // Works out to (0.2 + 0.16) / 2 = 0.18. The opening averages (0.8 + 0.2) / 2 = 0.5 and the
    // middle one (0.8 + 0.16) / 2 = 0.48, so 0.18 is the smallest and becomes the result.
    const float far = (0.2f + 0.8f * 0.2f) / 2;  // its mean similarity to the other two
    EXPECT_NEAR(*least_alike(examples), far, 1e-6);
}

// Kinds given as similarities to the paper's opening, the background as one.
struct Scene {
    // The level a kind must beat: the gates measure how far a score lies past this, not the score
    // alone.
    float background = 0.20f;
    // From full tag name, prefix included, to one similarity per example.
    std::map<std::string, std::vector<float>> kinds;
};

// Each test starts with the catalogue's kinds registered but no example vectors, so a kind can
// only match once the test has given it some.
class Matcher : public ::testing::Test {
protected:
    Matcher() { start_again(); }  // registers every kind and its parent

    void give(const Scene& scene) {
        // The background is stored as the examples of kind:document. Spread 7 is kept for it, as
        // the kinds below use 1 to 6.
        ok(put_catalog_examples(rows_->db, "kind:document", model, std::vector<std::string>{"screen"},
                                std::vector<Vector>{toward(scene.background, 7)}));
        for (const auto& [kind, similarities] : scene.kinds) {
            std::vector<std::string> texts;
            std::vector<Vector> vectors;
            for (std::size_t i = 0; i < similarities.size(); ++i) {
                texts.push_back(kind + std::to_string(i));
                // Spreads cycle through 1 to 6, so up to six examples of one kind differ from each
                // other even at equal similarity; the seventh returns to spread 1.
                vectors.push_back(toward(similarities[i], 1 + i % 6));
            }
            ok(put_catalog_examples(rows_->db, kind, model, texts, vectors));
        }
    }

    // Stores the least a file needs to be matched: a file row, its text and one passage. The id
    // returned equals the address, which the rollback test's trigger relies on.
    std::string paper(std::string_view address, std::string_view text = "a short text", double words = 0,
                      const Vector& vector = opening) {
        const std::string file = rows_->file(address);
        // Without this row the paper would never be matched, as the file at /d.pdf shows in the
        // waiting test.
        rows_->content(file, text);
        // indexed_at is fixed at 100 because the matcher copies it into its mark, where a later
        // test looks for it. The dimensions follow the vector given, so shorter ones can be stored
        // as well.
        ok(rows_->db.execute(
            "INSERT INTO passages (file_id, model_name, seq, char_start, char_end, vector, dimensions, "
            "indexed_at) VALUES (?1, ?2, 0, 0, 1, ?3, ?4, 100)",
            file, model, db::vector_blob::bytes(vector), std::int64_t(vector.size())));
        // Zero words means no word_count field at all, not a field holding 0.
        if (words > 0) rows_->number_field(file, "word_count", words, "text_v1");
        return file;
    }

    // Reads system tags from every extractor, so a kind written by the enricher shows up beside
    // the matched ones, while a person's own tags don't.
    std::map<std::string, float> kinds_of(const std::string& file) {
        std::map<std::string, float> out;
        for (const auto& [name, confidence] : ok(rows_->db.query_all<std::string, double>(
                 "SELECT td.name, ft.confidence FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id "
                 "WHERE ft.file_id = ?1 AND ft.source = 'system'",
                 file))) {
            out[name] = float(confidence);
        }
        return out;
    }

    // Returns the number of papers handled, counting those that took no kind. The limit of 512 is
    // far above what a test here stores.
    std::uint64_t match() { return ok(match_waiting(rows_->db, model, 512)); }

    // A fresh database for each case of a table.
    void start_again() {
        rows_ = std::make_unique<korvex_testing::EngineRows>();
        // Called for its side effect of registering the kinds; the texts it returns are dropped
        // because give supplies made-up vectors instead.
        ok(catalog_to_embed(rows_->db, model));
    }

    std::unique_ptr<korvex_testing::EngineRows> rows_;
};

// Equal sizes plus every wanted kind present means the two sets are the same, so an extra tag
// fails as surely as a missing one. An ASSERT here leaves only this helper, and the calling test
// runs on.
void expect_kinds(const std::map<std::string, float>& got, const std::map<std::string, float>& want,
                  const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name << ": " << testing::PrintToString(got);
    for (const auto& [kind, confidence] : want) {
        // Has to stop the helper, since at() below would throw for a missing kind.
        ASSERT_TRUE(got.contains(kind)) << name << ": " << kind << " in " << testing::PrintToString(got);
        EXPECT_NEAR(got.at(kind), confidence, 1e-4) << name << ": " << kind;
    }
}

TEST_F(Matcher, GatesDecideWhichKindsAPaperTakes) {
    // Confidence by distance past the background: 0.5 at the margin of 0.07, rising evenly to 1 at
    // 0.14 and capped there. A distance of 0.10 gives 0.5 + 0.5 * 0.03 / 0.07, about 0.71.
    const auto past = [](float distance) { return std::min(1.0f, 0.5f + 0.5f * (distance - 0.07f) / 0.07f); };
    struct Case {
        std::string name;
        Scene scene;
        std::string address;
        double words;
        std::map<std::string, float> kinds;
    };
    // Read each row as score minus background. 0.30 over 0.25 is only 0.05 and falls short of
    // 0.07. A second kind 0.02 behind the closest is kept, while one 0.06 behind is dropped
    // although it lies 0.14 past the background. An invoice at 0.33 is 0.13 past and refused; at
    // 0.35 it passes and adds its parent with the same confidence. In the novel row the book tag
    // carries the novel's confidence, about 0.79, not the 1.0 a long PDF gets otherwise.
    const Case cases[] = {
        {"past the margin", {0.20f, {{"kind:receipt", {0.30f}}}}, "/p.pdf", 0, {{"kind:receipt", past(0.10f)}}},
        {"short of the margin", {0.25f, {{"kind:receipt", {0.30f}}}}, "/p.pdf", 0, {}},
        {"two kinds within near",
         {0.20f, {{"kind:receipt", {0.40f}}, {"kind:contract", {0.38f}}}},
         "/p.pdf",
         0,
         {{"kind:receipt", 1.0f}, {"kind:contract", past(0.18f)}}},
        {"one kind beyond near",
         {0.20f, {{"kind:receipt", {0.40f}}, {"kind:contract", {0.34f}}}},
         "/p.pdf",
         0,
         {{"kind:receipt", 1.0f}}},
        {"lecture notes only when closest",
         {0.20f, {{"kind:contract", {0.40f}}, {"kind:lecture_notes", {0.39f}}}},
         "/p.pdf",
         0,
         {{"kind:contract", 1.0f}}},
        {"lecture notes when closest",
         {0.20f, {{"kind:lecture_notes", {0.40f}}}},
         "/p.pdf",
         0,
         {{"kind:lecture_notes", 1.0f}}},
        {"an invoice needs 0.14 past the background", {0.20f, {{"kind:invoice", {0.33f}}}}, "/p.pdf", 0, {}},
        {"an invoice past it brings its parent",
         {0.20f, {{"kind:invoice", {0.35f}}}},
         "/p.pdf",
         0,
         {{"kind:invoice", 1.0f}, {"kind:receipt", 1.0f}}},
        {"one of a family and the parent",
         {0.20f, {{"kind:flight_ticket", {0.30f}}, {"kind:boarding_pass", {0.31f}}}},
         "/p.pdf",
         0,
         {{"kind:boarding_pass", past(0.11f)}, {"kind:ticket", past(0.11f)}}},
        {"a form or an identity paper, the closer",
         {0.20f, {{"kind:form", {0.30f}}, {"kind:id_card", {0.31f}}}},
         "/p.pdf",
         0,
         {{"kind:id_card", past(0.11f)}}},
        {"a form on a tie",
         {0.20f, {{"kind:form", {0.31f}}, {"kind:passport", {0.31f}}}},
         "/p.pdf",
         0,
         {{"kind:form", past(0.11f)}}},
        {"the two closest of three families",
         {0.20f, {{"kind:receipt", {0.33f}}, {"kind:contract", {0.32f}}, {"kind:resume", {0.31f}}}},
         "/p.pdf",
         0,
         {{"kind:receipt", past(0.13f)}, {"kind:contract", past(0.12f)}}},
        {"a long PDF is a book first",
         {0.20f, {{"kind:invoice", {0.35f}}, {"kind:contract", {0.31f}}}},
         "/p.pdf",
         40000,
         {{"kind:book", 1.0f}, {"kind:invoice", 1.0f}, {"kind:receipt", 1.0f}}},
        {"one word short is no book",
         {0.20f, {{"kind:contract", {0.31f}}}},
         "/p.pdf",
         39999,
         {{"kind:contract", past(0.11f)}}},
        {"a long novel's book is its parent",
         {0.20f, {{"kind:novel", {0.31f}}}},
         "/p.PDF",
         50000,
         {{"kind:novel", past(0.11f)}, {"kind:book", past(0.11f)}}},
        {"an archive takes nothing", {0.20f, {{"kind:receipt", {0.40f}}}}, "/p.tar.gz", 0, {}},
        {"an ebook is a book by format, never matched as one", {0.20f, {{"kind:book", {0.40f}}}}, "/p.epub", 0, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // give replaces examples only for the kinds it names, so without a new database the kinds
        // of earlier rows would still compete.
        start_again();
        give(c.scene);
        // The index keeps addresses apart while the ending, which decides the format, stays as the
        // row gives it: /case0/p.pdf for the first.
        const std::string file = paper("/case" + std::to_string(i) + c.address, "a short text", c.words);
        // One even for the archive and the ebook: a paper that takes nothing is still handled.
        EXPECT_EQ(match(), 1u) << c.name;
        expect_kinds(kinds_of(file), c.kinds, c.name);
    }
}

TEST_F(Matcher, TheLeastAlikeBarHoldsBackAPaperUnlikeEveryExample) {
    // Three examples close to each other and to the paper's far side.
    Scene scene{0.10f, {}};
    give(scene);
    const std::vector<std::string> texts{"a", "b", "c"};
    // About unit length (0.09 + 0.91) and 0.3 along the opening. That is 0.2 past the background
    // of 0.10, so the margin alone would let the kind through.
    const Vector apart{0.3f, 0, 0, 0, 0, 0, 0.954f, 0};
    // Three copies, because two would give no bar. Each is about 1 from its fellows, which sets
    // the bar the paper's 0.3 fails.
    ok(put_catalog_examples(rows_->db, "kind:menu", model, texts, std::vector<Vector>{apart, apart, apart}));
    const std::string file = paper("/far.pdf");
    EXPECT_EQ(match(), 1u);
    EXPECT_TRUE(kinds_of(file).empty()) << "0.3 past a bar of about 1";
}

TEST_F(Matcher, ThePersonsWordsAndRefusalsCount) {
    // The invoice is 0.16 past the background, enough for its stricter gate, and would normally
    // bring kind:receipt along as its parent.
    give({0.20f, {{"kind:receipt", {0.40f}}, {"kind:invoice", {0.36f}}}});
    const std::string refused = paper("/refused.pdf");
    // Half along the opening and about 0.87 along axis 3. The receipt example scores only 0.5 *
    // 0.4 = 0.2 against it, so the kind made on axis 3 below is by far the closest.
    const std::string theirs = paper("/theirs.pdf", "a short text", 0, toward(0.5f, 3));
    const std::int64_t receipt = ok(rows_->db.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = "
                                                                      "'kind:receipt'"))
                                     .value();
    // Must come before match, which takes the refusal into account both for the kind itself and
    // where it would be added as a parent.
    ok(turn_away(rows_->db, receipt, refused, model));
    // A person's kind is matched by its words' vector.
    ok(make_kind(rows_->db, "tax stuff", model, toward(0.0f, 3)));
    EXPECT_EQ(match(), 2u);
    expect_kinds(kinds_of(refused), {{"kind:invoice", 1.0f}}, "no receipt, not even as a parent");
    EXPECT_TRUE(kinds_of(theirs).contains("kind:tax stuff")) << testing::PrintToString(kinds_of(theirs));
}

TEST_F(Matcher, ThePaperWithoutAMatchIsOtherWhenItHasEnoughText) {
    // No kind has examples apart from the background, so whatever tag appears comes from the
    // amount of text.
    give({0.20f, {}});
    const std::string wall = paper("/wall.jpg", std::string(150, 'x'));
    const std::string page = paper("/page.jpg", "  " + std::string(250, 'x') + "  ");
    // Each character takes three bytes in UTF-8. Counted in bytes the text would be 600 long and
    // outdo the page that becomes kind:document.
    const std::string six_hundred_bytes_of_two_hundred_chars = paper("/han.jpg", [] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "字";
        return text;
    }());
    // The same 250 characters as the page, so only the format can explain the different result.
    const std::string ebook = paper("/book.epub", std::string(250, 'x'));
    EXPECT_EQ(match(), 4u);
    EXPECT_TRUE(kinds_of(wall).empty());
    expect_kinds(kinds_of(page), {{"kind:document", 0.5f}}, "250 characters");
    EXPECT_TRUE(kinds_of(six_hundred_bytes_of_two_hundred_chars).empty()) << "characters, not bytes";
    EXPECT_TRUE(kinds_of(ebook).empty()) << "a format's kind is the enricher's to write";
}

TEST_F(Matcher, AMatchReplacesEarlierKindsAndFieldsButNotOthers) {
    give({0.20f, {{"kind:letter", {0.40f}}}});
    const std::string letter = paper("/was-receipt.pdf");
    const std::string archive = paper("/bundle.zip");
    for (const auto& file : {letter, archive}) {
        // Fields go or stay by their extractor: those of receipt_v1 and id_card_v1 belong to a
        // kind the paper may no longer have, while pdf_v1's title doesn't depend on one.
        rows_->text_field(file, "merchant", "A shop", "receipt_v1");
        rows_->text_field(file, "document_number", "X1", "id_card_v1");
        rows_->text_field(file, "title", "kept", "pdf_v1");
        // Both tags inserted here have the source 'system', so the extractor is what tells a
        // matcher's earlier tag, which must go, from the enricher's kind:book, which must stay.
        ok(rows_->db.execute(
            "INSERT INTO file_tags (file_id, tag_id, source, confidence, extractor, created_at) "
            "SELECT ?1, id, 'system', 0.9, 'kinds_1_1_r6_00000000', 0 FROM tag_defs WHERE name = 'kind:receipt'",
            file));
        ok(
            rows_->db.execute("INSERT INTO file_tags (file_id, tag_id, source, confidence, extractor, created_at) "
                              "SELECT ?1, id, 'system', 1, 'classify_v6', 0 FROM tag_defs WHERE name = 'kind:book'",
                              file));
    }
    EXPECT_EQ(match(), 2u);
    expect_kinds(kinds_of(letter), {{"kind:letter", 1.0f}, {"kind:book", 1.0f}}, "the enricher's tag stays");
    expect_kinds(kinds_of(archive), {{"kind:book", 1.0f}}, "an archive keeps no matched kind");
    for (const auto& file : {letter, archive}) {
        EXPECT_EQ(rows_->count("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND extractor IN ('receipt_v1', "
                               "'id_card_v1')",
                               file),
                  0);
        EXPECT_EQ(rows_->count("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND key = 'title'", file), 1);
    }
    const auto [mark, extractor] = ok(rows_->db.query_row<double, std::string>(
                                          "SELECT value_num, extractor FROM file_fields WHERE file_id = ?1 AND "
                                          "key = 'kinds_matched_at'",
                                          letter))
                                       .value();
    // The mark is the passage's indexed_at, not the time of matching, so a later embedding can be
    // told from the one already matched.
    EXPECT_EQ(mark, 100.0);
    // The generation is stored beside the mark; a paper waits again when either one is out of
    // date.
    EXPECT_EQ(extractor, ok(generation(rows_->db, model)));
}

TEST_F(Matcher, PapersWaitUntilMatchedForTheCurrentGeneration) {
    give({0.20f, {{"kind:receipt", {0.40f}}}});
    const std::string first = paper("/a.pdf");
    paper("/b.pdf");
    // Has both text and a passage, so the other device is the only reason it isn't counted.
    const std::string elsewhere = rows_->file("/c.pdf", 100, 1000, rows_->other_device);
    rows_->content(elsewhere, "text");
    rows_->passage(elsewhere, model, 0, 100);
    const std::string unread = rows_->file("/d.pdf");
    rows_->passage(unread, model, 0, 100);  // no file_content row

    EXPECT_EQ(ok(match_waiting(rows_->db, model, 1)), 1u) << "the limit holds";
    EXPECT_EQ(match(), 1u);
    EXPECT_EQ(match(), 0u) << "nothing waits any more";
    // Moves the passage past the stored mark of 100, and only for this file, so one paper waits
    // and not two.
    ok(rows_->db.execute("UPDATE passages SET indexed_at = 200 WHERE file_id = ?1", first));
    EXPECT_EQ(match(), 1u) << "embedded anew";
    // Neither paper has changed, but both were matched under the earlier generation and have to be
    // compared with the new kind.
    ok(make_kind(rows_->db, "tax stuff", model, toward(0.1f)));
    EXPECT_EQ(match(), 2u) << "a new kind changes the generation";
    // An unknown model is no error: there is simply nothing to match.
    EXPECT_EQ(ok(match_waiting(rows_->db, "a model without gates", 512)), 0u);
}

TEST_F(Matcher, ADatabaseErrorRollsBackThatPaperAndLeavesItWaiting) {
    give({0.20f, {{"kind:receipt", {0.40f}}}});
    const std::string first = paper("/a.pdf");
    const std::string second = paper("/b.pdf");
    // Refuses the tag insert for the second paper alone, so the run fails partway with the first
    // already done.
    ok(
        rows_->db.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON file_tags WHEN NEW.file_id = '/b.pdf' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // Called directly because match() unwraps the result with ok, and here the error itself is
    // wanted.
    const auto failed = match_waiting(rows_->db, model, 512);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, HasSubstr("refused"));
    EXPECT_TRUE(kinds_of(first).contains("kind:receipt")) << "committed before the error";
    // Tags and mark are undone together. A mark left behind without its tags would keep the paper
    // from being tried again.
    EXPECT_EQ(rows_->count("SELECT COUNT(*) FROM file_fields WHERE file_id = ?1 AND key = 'kinds_matched_at'", second),
              0);
    ok(rows_->db.execute_batch("DROP TRIGGER refuse"));
    // One, not two: the first paper kept its mark and isn't matched a second time.
    EXPECT_EQ(match(), 1u) << "the failed paper waits still";
    EXPECT_TRUE(kinds_of(second).contains("kind:receipt"));
}

TEST_F(Matcher, OddStoredVectorsAreReadAsFarAsTheyGo) {
    give({0.20f, {}});
    // Five bytes: one float and a stray byte; a two-value vector of another length.
    const std::int64_t menu = ok(enricher::store::intern_tag(rows_->db, "kind:menu", true));
    std::vector<std::uint8_t> odd = db::vector_blob::bytes(Vector{1.0f});
    odd.push_back(7);
    // Inserted by hand, since put_catalog_examples writes whole floats. A reader that trusted the
    // blob's length in bytes would run past the one complete value.
    ok(
        rows_->db.execute("INSERT INTO kind_examples (tag_id, model_name, seq, role, text, vector, dimensions, "
                          "created_at) VALUES (?1, ?2, 0, 'example', 'x', ?3, 1, 0)",
                          menu, model, odd));
    const std::string file = paper("/short.pdf", "text", 0, Vector{1.0f, 0.0f});
    EXPECT_EQ(match(), 1u);
    // The paper's {1, 0} against the single 1.0 gives 1. The background, cut to the same two
    // values, gives 0.2, so the distance is 0.8 and the confidence is capped at 1.
    expect_kinds(kinds_of(file), {{"kind:menu", 1.0f}}, "the one float, over the shorter length");
}

}  // namespace
}  // namespace korvex::kinds

// The tag vocabulary and a file's system tags, on a real engine database.

#include "korvex/enricher/store.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"

namespace korvex::enricher::store {
namespace {

using korvex_testing::EngineRows;
using testing::HasSubstr;
using velk_testing::ok;

TEST(TagNames, OneNormalForm) {
    struct Case {
        const char* name;
        const char* normal;
    };
    // Ends are trimmed, inner runs of white space become one space, and letters go to lower case.
    // The wide space U+3000 and the no-break space U+00A0 count as white space, and ß stays a
    // single letter. A name of blanks alone becomes empty.
    const std::vector<Case> cases = {
        {"  Tax   STUFF ", "tax stuff"},
        {"kind:receipt", "kind:receipt"},
        {"\u3000Ärger\tÜBER\u00a0Straße ", "ärger über straße"},
        {"İSTANBUL", "i\u0307stanbul"},  // full case mapping: one letter becomes two
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_tag_name(c.name), c.normal) << c.name;
}

struct TagRow {
    std::optional<std::string> family;
    bool is_system;
    std::optional<std::string> description;
    // Lets a test compare a whole row at once; a missing family or description stays distinct from
    // an empty one.
    bool operator==(const TagRow&) const = default;
};

TagRow tag_row(EngineRows& rows, std::int64_t id) {
    // The row is optional inside the result: ok() deals with a failed query, and value() throws if
    // no tag has this id.
    const auto row = ok(rows.db.query_row<std::optional<std::string>, bool, std::optional<std::string>>(
        "SELECT family, is_system, description FROM tag_defs WHERE id = ?1", id));
    const auto& [family, is_system, description] = row.value();
    return {family, is_system, description};
}

TEST(TagVocabulary, AKnownNameIsFoundAndANewOneMadeOnce) {
    EngineRows rows;
    // A new database already holds this tag, so the test needs no insert of its own.
    const auto seeded = ok(rows.db.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = 'origin:camera'"));
    // The name is brought to its normal form before the search, so blanks and capitals still find
    // the seeded row. The false flag and the description apply to new rows and have no effect
    // here.
    EXPECT_EQ(ok(intern_tag(rows.db, "  ORIGIN:Camera ", false, "not used")), seeded.value());
    EXPECT_EQ(tag_row(rows, *seeded).is_system, true) << "an existing row is never changed";

    const auto plain = ok(intern_tag(rows.db, "Tax  Stuff", false));
    EXPECT_EQ(tag_row(rows, plain), (TagRow{std::nullopt, false, std::nullopt}));
    // The same rule the other way round: asking for a system tag returns the existing ordinary
    // one.
    EXPECT_EQ(ok(intern_tag(rows.db, "tax stuff", true)), plain);

    // The family is the text before the first colon, "place" here and not "place:lyon"; a name
    // without a colon, like the one above, has none.
    const auto place = ok(intern_tag(rows.db, "Place:Lyon:Centre", true, "a described tag"));
    EXPECT_EQ(tag_row(rows, place), (TagRow{"place", true, "a described tag"}));
    EXPECT_EQ(rows.count("SELECT COUNT(*) FROM tag_defs WHERE name = ?1", "place:lyon:centre"), 1);
}

// Tags of every sort a file can carry, before the enricher replaces its own.
struct TaggedFile {
    EngineRows rows;
    // Has to stay below rows, because members are initialised in the order they are declared and
    // this one uses the database.
    std::string file = rows.file("/home/me/a.png");

    // Seven rows, of which four outlast a replacement: the user's tag, the vision_v1 label, and
    // the two kinds whose extractor starts with "kinds_" in either case. The other three go:
    // "kindsx", which an unescaped underscore in a LIKE pattern would keep, the system tag with no
    // extractor, and the one from classify_v5.
    TaggedFile() {
        tag("vacation", "user", std::nullopt);
        tag("label:beach", "system", "vision_v1");
        tag("kind:receipt", "system", "kinds_e5_3_r7");
        tag("kind:invoice", "system", "KINDS_old");
        tag("kind:ticket", "system", "kindsx");  // the underscore is literal
        tag("origin:download", "system", std::nullopt);
        tag("origin:scan", "system", "classify_v5");
    }

    // Inserts the row directly instead of through replace_system_tags, so a test can set up any
    // source and extractor. The fixed confidence of 0.5 differs from the values the tests assign,
    // which tells an old row from a new one.
    void tag(const std::string& name, const std::string& source, const std::optional<std::string>& extractor) {
        const auto id = ok(intern_tag(rows.db, name, source == "system"));
        ok(
            rows.db.execute("INSERT INTO file_tags (file_id, tag_id, source, confidence, extractor, created_at) "
                            "VALUES (?1, ?2, ?3, 0.5, ?4, 1)",
                            file, id, source, extractor));
    }

    // replace_system_tags in a transaction of its own, as the enricher runs it.
    base::Result<std::size_t> replace(const std::vector<SystemTag>& tags) {
        // Replacing means clearing and then inserting, so both have to stand or fall together.
        // Without the commit the transaction is undone when it goes out of scope, and the error
        // goes back to the caller.
        auto transaction = ok(rows.db.begin_immediate());
        auto replaced = replace_system_tags(rows.db, file, tags);
        if (replaced) ok(transaction.commit());
        return replaced;
    }

    // Records the refusal for this one file and tag. The role is what matters to these tests; the
    // vector columns are merely filled in.
    void turn_away(const std::string& kind) {
        const auto id = ok(intern_tag(rows.db, kind, true));
        ok(
            rows.db.execute("INSERT INTO kind_examples (tag_id, model_name, seq, role, file_id, vector, dimensions, "
                            "created_at) VALUES (?1, 'e5', 0, 'turned_away', ?2, x'00', 1, 1)",
                            id, file));
    }

    // Tag name to (source, extractor, confidence).
    std::map<std::string, std::tuple<std::string, std::string, float>> tags() {
        std::map<std::string, std::tuple<std::string, std::string, float>> out;
        for (const auto& [name, source, extractor, confidence] :
             ok(rows.db.query_all<std::string, std::string, std::optional<std::string>, double>(
                 "SELECT td.name, ft.source, ft.extractor, ft.confidence FROM file_tags ft "
                 "JOIN tag_defs td ON td.id = ft.tag_id WHERE ft.file_id = ?1",
                 file))) {
            // A missing extractor is shown as the text "NULL", so it can be compared like the
            // others.
            out[name] = {source, extractor.value_or("NULL"), static_cast<float>(confidence)};
        }
        return out;
    }
};

using Tags = std::map<std::string, std::tuple<std::string, std::string, float>>;

TEST(SystemTags, TheEnrichersOwnGoAndTheRestStay) {
    TaggedFile tagged;
    // "Kind:Book" is stored as kind:book. origin:scan is already there from classify_v5 at 0.5,
    // and has to end up as the new row at 0.7.
    const std::vector<SystemTag> list = {{"origin:screenshot", "classify_v6", 0.95f},
                                         {"Kind:Book", "classify_v6", 1.0f},
                                         {"origin:scan", "classify_v6", 0.7f}};
    EXPECT_EQ(ok(tagged.replace(list)), 3u);
    EXPECT_EQ(tagged.tags(), (Tags{
                                 {"vacation", {"user", "NULL", 0.5f}},
                                 {"label:beach", {"system", "vision_v1", 0.5f}},
                                 {"kind:receipt", {"system", "kinds_e5_3_r7", 0.5f}},
                                 {"kind:invoice", {"system", "KINDS_old", 0.5f}},
                                 {"origin:screenshot", {"system", "classify_v6", 0.95f}},
                                 {"kind:book", {"system", "classify_v6", 1.0f}},
                                 {"origin:scan", {"system", "classify_v6", 0.7f}},
                             }));
}

TEST(SystemTags, AnEmptyListOnlyClears) {
    TaggedFile tagged;
    // The result counts tags assigned, not rows removed: it is 0 although three old tags go.
    EXPECT_EQ(ok(tagged.replace({})), 0u);
    EXPECT_EQ(tagged.tags(), (Tags{
                                 {"vacation", {"user", "NULL", 0.5f}},
                                 {"label:beach", {"system", "vision_v1", 0.5f}},
                                 {"kind:receipt", {"system", "kinds_e5_3_r7", 0.5f}},
                                 {"kind:invoice", {"system", "KINDS_old", 0.5f}},
                             }));
}

TEST(SystemTags, AKindThePersonTurnedAwayIsNotGivenAgain) {
    TaggedFile tagged;
    tagged.turn_away("kind:book");
    // The refused tag is passed over without an error and left out of the count, and the tag after
    // it is still assigned.
    EXPECT_EQ(ok(tagged.replace({{"kind:book", "classify_v6", 1.0f}, {"origin:camera", "classify_v6", 0.95f}})), 1u);
    const auto tags = tagged.tags();
    EXPECT_FALSE(tags.contains("kind:book"));
    EXPECT_TRUE(tags.contains("origin:camera"));
}

TEST(SystemTags, AFailureHalfwayLeavesTheTagsTheFileHad) {
    TaggedFile tagged;
    const Tags before = tagged.tags();
    // The file holds 7 rows; 4 stay after clearing, so the third new one is the 7th.
    ok(
        tagged.rows.db.execute_batch("CREATE TRIGGER third_tag BEFORE INSERT ON file_tags "
                                     "WHEN (SELECT COUNT(*) FROM file_tags WHERE file_id = NEW.file_id) >= 6 "
                                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
    // The inserts find 4, 5 and 6 rows, so the first two succeed and the third is refused. By then
    // the old tags are cleared and two new ones written, which gives the rollback something to
    // undo.
    const auto failed = tagged.replace({{"origin:screenshot", "classify_v6", 0.95f},
                                        {"kind:book", "classify_v6", 1.0f},
                                        {" Kind:Notes", "classify_v6", 1.0f}});
    ASSERT_FALSE(failed);
    // The message gives the name as the caller passed it, with its leading blank and capitals,
    // hence the two spaces.
    EXPECT_THAT(failed.error().message, HasSubstr("assigning system tag  Kind:Notes"));
    EXPECT_THAT(failed.error().message, HasSubstr("disk full"));
    // Covers both halves of the rollback: the cleared tags are back and the two new ones are gone.
    EXPECT_EQ(tagged.tags(), before);
}

}  // namespace
}  // namespace korvex::enricher::store

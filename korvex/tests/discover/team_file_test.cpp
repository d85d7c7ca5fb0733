/*
 * Pins how a team file travels between JSON text and a TeamFile value, and what is refused on the
 * way. read turns text into either a value or an error message, and from_json applies the same
 * rules to JSON already in memory. parse goes further than read: it checks the version, tidies the
 * domains and puts "not a team file: " before a reader's error. to_json and pretty go the other
 * way, and one test closes the loop by reading pretty's output back. The tests share no state, so
 * they can run in any order.
 */
#include "korvex/discover/team_file.hpp"

#include <gtest/gtest.h>

namespace {

namespace team = korvex::discover::team;
using korvex::discover::How;
using korvex::discover::Kind;

TEST(TeamFileReader, AShortFileTakesItsDefaults) {
    const auto file = team::read(R"({"velk_team": 1, "name": "Acme", "domains": ["acme.example"]})");
    // GoogleTest evaluates the streamed error() only when the assertion fails, and ASSERT_TRUE
    // then leaves the test. So error() is not asked of a good result, and *file below is not
    // reached on a bad one.
    ASSERT_TRUE(file) << file.error();
    // The whole value is compared, so the fields not named here (admins, sources, never_read,
    // models) must come back as their defaults, not merely be ignored.
    EXPECT_EQ(*file, (team::TeamFile{.velk_team = 1, .name = "Acme", .domains = {"acme.example"}}));
}

TEST(TeamFileReader, ReadsEveryFieldInAnyOrderSkippingUnknownKeys) {
    // Unknown keys sit at three depths (top level, inside a source, inside models) and hold an
    // object, an array and a number, so skipping has to step over nested values without losing its
    // place. The known keys are deliberately out of their written order.
    const auto file = team::read(R"({
        "models": {"never_leaves": ["Passport"], "note": 1, "allowed": ["alpha"]},
        "sources": [{"at": "smb://files.acme.example/Team", "kind": "share", "name": "Team share", "extra": [1],
                     "how": "needs_admin", "who": ["*"]},
                    {"kind": "wiki", "name": "Wiki", "at": "https://wiki.acme.example", "how": null}],
        "note": {"deep": [1, 2]},
        "never_read": ["/srv/hr"], "admins": ["it@acme.example"],
        "domains": ["acme.example"], "name": "Acme", "velk_team": 1})");
    ASSERT_TRUE(file) << file.error();
    // The wiki's how is null in the text and left unset here, so null reads the same as an absent
    // key.
    const team::TeamFile expected{
        .velk_team = 1,
        .name = "Acme",
        .domains = {"acme.example"},
        .admins = {"it@acme.example"},
        .sources = {{.kind = Kind::share,
                     .name = "Team share",
                     .at = "smb://files.acme.example/Team",
                     .how = How::needs_admin,
                     .who = {"*"}},
                    {.kind = Kind::wiki, .name = "Wiki", .at = "https://wiki.acme.example"}},
        .never_read = {"/srv/hr"},
        .models = {.allowed = {"alpha"}, .never_leaves = {"Passport"}}};
    EXPECT_EQ(*file, expected);
}

TEST(TeamFileReader, ArraysOfValuesReadInKeyOrder) {
    // Position alone decides the field: velk_team, name, domains, admins, sources, and within a
    // source kind, name, at. Trailing elements may be missing if their fields have defaults, which
    // is why five of seven, and three of five in the source, are enough.
    const auto file = team::read(R"([1, "Acme", ["acme.example"], [], [["code", "Git", "https://git.acme.example"]]])");
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->sources.size(), 1U);
    EXPECT_EQ(file->sources[0].kind, Kind::code);
    EXPECT_EQ(file->sources[0].at, "https://git.acme.example");
    EXPECT_TRUE(file->never_read.empty());
}

TEST(TeamFileReader, RefusesBadDocumentsWithTheReadersWords) {
    // Messages are matched word for word, so rewording one in the reader breaks its row. A
    // repeated key is an error and not "last one wins", and an unknown enum word is refused
    // although an unknown key is skipped. 4294967296 is 2^32, one more than a u32 holds. In the
    // array rows the count named is the full number of fields, not the least accepted. The last
    // row's column counts from 1: the object closes at 44, a space is 45, and the stray x is 46.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"velk_team": 1, "name": "Acme"})", "missing field `domains`"},
        {R"({"velk_team": 1, "domains": []})", "missing field `name`"},
        {R"({"name": "Acme", "domains": []})", "missing field `velk_team`"},
        {R"({"velk_team": 1, "name": "A", "name": "B", "domains": []})", "duplicate field `name`"},
        {R"({"velk_team": 1, "name": "A", "domains": [], "sources": [{"kind": "code", "name": "x", "at": "y", "at": "z"}]})",
         "duplicate field `at`"},
        {R"({"velk_team": 1, "name": "A", "domains": [], "models": {"allowed": [], "allowed": []}})",
         "duplicate field `allowed`"},
        {R"({"velk_team": -1, "name": "A", "domains": []})", "invalid value: integer `-1`, expected u32"},
        {R"({"velk_team": 4294967296, "name": "A", "domains": []})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"velk_team": "1", "name": "A", "domains": []})", "invalid type: string \"1\", expected u32"},
        {R"({"velk_team": 1, "name": "A", "domains": "acme.example"})",
         "invalid type: string \"acme.example\", expected a sequence"},
        {R"({"velk_team": 1, "name": "A", "domains": [], "sources": [{"kind": "blog", "name": "x", "at": "y"}]})",
         "unknown variant `blog`, expected one of `share`, `cloud_drive`, `mail`, `calendar`, `chat`, `directory`, "
         "`server`, `code`, `network`, `wiki`, `tickets`, `database`"},
        {R"({"velk_team": 1, "name": "A", "domains": [], "sources": [{"kind": "code", "name": "x", "at": "y", "how": "soon"}]})",
         "unknown variant `soon`, expected one of `ready`, `needs_sign_in`, `needs_admin`, `not_reachable`"},
        {R"({"velk_team": 1, "name": "A", "domains": [], "sources": [{"kind": "code", "name": "x"}]})",
         "missing field `at`"},
        {R"([1, "A"])", "invalid length 2, expected struct TeamFile with 7 elements"},
        {R"([1, "A", [], [], [], [], {}, 8])", "invalid length 8, expected fewer elements in array"},
        {R"([1, "A", [], [], [["code", "x", "y", "ready", [], 6]]])", "invalid length 6, expected fewer elements in array"},
        {R"([1, "A", [], [], [["code", "x"]]])", "invalid length 2, expected struct Named with 5 elements"},
        {R"("a team")", "invalid type: string \"a team\", expected struct TeamFile"},
        {R"({"velk_team": 1, "name": "A", "domains": []} x)", "trailing characters at line 1 column 46"},
    };
    for (const auto& c : cases) {
        const auto file = team::read(c.text);
        ASSERT_FALSE(file) << c.text;
        EXPECT_EQ(file.error(), c.error) << c.text;
    }
}

TEST(TeamFileReader, TruncatedTextIsASyntaxError) {
    const auto file = team::read(R"({"velk_team": 1, "name": "Ac)");
    ASSERT_FALSE(file);
    // Only the position is checked, so the parser's own wording for a syntax error can change
    // freely.
    EXPECT_NE(file.error().find("line 1"), std::string::npos) << file.error();
}

TEST(TeamFileReader, TheKeptCopyReadsWithTheSameRules) {
    // nlohmann turns a braced list into an object when each element is a pair starting with a
    // string, which holds for the outer list. The inner {"acme.example"} has no such pair and
    // becomes an array, as domains needs.
    const nlohmann::json kept = {{"velk_team", 1}, {"name", "Acme"}, {"domains", {"acme.example"}}, {"models", 3}};
    EXPECT_EQ(team::from_json(kept).error(), "invalid type: integer `3`, expected struct Models");
}

TEST(TeamFileWriter, WritesEveryKeyAndSourcesOnlyWhatTheyHold) {
    // velk_team is left out on purpose: the 1 in the expected output comes from the field's
    // default.
    const team::TeamFile file{.name = "Acme",
                              .domains = {"acme.example"},
                              .sources = {{.kind = Kind::server, .name = "Build", .at = "ssh://build.acme.example"},
                                          {.kind = Kind::share,
                                           .name = "Team",
                                           .at = "smb://files.acme.example/Team",
                                           .how = How::ready,
                                           .who = {"ann@acme.example"}}}};
    // Top-level keys are written even when empty, while a source drops an unset how and an empty
    // who, as the server entry shows. Key order is part of the check; a plain nlohmann::json
    // object would sort its keys and put admins first.
    EXPECT_EQ(team::to_json(file).dump(),
              R"({"velk_team":1,"name":"Acme","domains":["acme.example"],"admins":[],"sources":[)"
              R"({"kind":"server","name":"Build","at":"ssh://build.acme.example"},)"
              R"({"kind":"share","name":"Team","at":"smb://files.acme.example/Team","how":"ready",)"
              R"("who":["ann@acme.example"]}],"never_read":[],"models":{"allowed":[],"never_leaves":[]}})");
    EXPECT_EQ(team::pretty(team::TeamFile{.name = "A", .domains = {"a.example"}}),
              "{\n  \"velk_team\": 1,\n  \"name\": \"A\",\n  \"domains\": [\n    \"a.example\"\n  ],\n"
              "  \"admins\": [],\n  \"sources\": [],\n  \"never_read\": [],\n  \"models\": {\n"
              "    \"allowed\": [],\n    \"never_leaves\": []\n  }\n}");
    // Round trip: the keys omitted for the server source must read back as the same unset values,
    // or the two files would differ.
    const auto again = team::read(team::pretty(file));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, file);
}

TEST(TeamFileCheck, CleansDomainsAndRefusesWhatIsNoTeamFile) {
    // Spaces and trailing dots go and letters are lowered, so " X.Y. " gives "x.y" and "a.b.."
    // loses both dots. "abc" is dropped for having no dot inside it, a leading dot stays, and the
    // input order is kept.
    EXPECT_EQ(team::cleaned_domains({" X.Y. ", "abc", "a.b..", ".lead.example"}),
              (std::vector<std::string>{"x.y", "a.b", ".lead.example"}));
    // In the third row the list is not empty as written, but "abc" and " . " both fall away in
    // cleaning, so the emptiness check has to come after it.
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {R"({"velk_team": 2, "name": "A", "domains": ["a.example"]})",
         "team file version 2 is newer than this Velk knows"},
        {R"({"velk_team": 0, "name": "A", "domains": ["a.example"]})",
         "team file version 0 is newer than this Velk knows"},
        {R"({"velk_team": 1, "name": "A", "domains": ["abc", " . "]})", "a team file names its domains"},
        {R"({"velk_team": 1, "name": "A"})", "not a team file: missing field `domains`"},
    };
    for (const auto& c : refused) EXPECT_EQ(team::parse(c.text).error(), c.error) << c.text;
    // One usable domain is enough, and the accepted file carries the cleaned list, not the text as
    // typed.
    const auto accepted = team::parse(R"({"velk_team": 1, "name": "A", "domains": ["ACME.Example.", "abc"]})");
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->domains, std::vector<std::string>{"acme.example"});
}

TEST(TeamFileCheck, NamesTheNeverLeaveKindsTheCatalogueLacks) {
    // Matching ignores case and outer spaces, so "Passport" and "Receipt " count as known. The
    // unknown ones come back in file order with their spelling untouched.
    const team::TeamFile file{.models = {.never_leaves = {"Passport", "no_such_kind", "KIND:PASSPORT", "Receipt "}}};
    // The catalogue's own "kind:" form is no kind name a person writes.
    EXPECT_EQ(team::unknown_never_leaves(file), (std::vector<std::string>{"no_such_kind", "KIND:PASSPORT"}));
}

}  // namespace

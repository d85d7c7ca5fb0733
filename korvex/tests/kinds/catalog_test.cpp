/*
 * Tests the kind catalogue in two halves. The first parses a small catalogue held in this source,
 * or edited copies of it, and checks the fields read, the errors given, the digest of the rules,
 * and the rules that choose kinds by format, length and closeness. The second reads the catalogue
 * the program ships and pins its contents: names and parents, example counts and lengths, gates
 * and question cases. A deliberate change to the shipped data therefore needs the matching numbers
 * and lists changed here too.
 */
#include "korvex/kinds/catalog.hpp"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "korvex/enricher/classify.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"
#include "velk_text/chars.hpp"

namespace korvex::kinds {
namespace {

using nlohmann::ordered_json;
using testing::HasSubstr;
using velk_testing::ok;

// The names of the kinds the catalogue's formats settle, as the matcher and
// the enricher read them.
std::vector<std::string> format_kinds(const Catalog& catalog, std::string_view format) {
    // Takes the same road as the enricher, through classify_format, so the tests see the by_format
    // rules as they are applied and not merely as they are stored.
    std::vector<std::string> names;
    for (const auto& tag : enricher::classify::classify_format(catalog.by_format, format)) names.push_back(tag.name);
    return names;
}

// Every key of the format, each with a value unlike the shipped one.
constexpr std::string_view test_catalogue = R"({
  "_": "a note",
  "version": "kinds_v1",
  "margins": {"m": {"margin": 0.07, "near": 0.05, "strong": 0.14}},
  "margins_": "a note on margins",
  "background_kind": "kind:document",
  "background_label": "Other",
  "background_label_zh": "其他",
  "background": ["a settings screen", "设置页面"],
  "kinds": [
    {"name": "kind:receipt", "label": "Receipt", "label_zh": "收据", "parent": null, "examples": ["TOTAL 12.00"]},
    {"name": "kind:invoice", "label": "Invoice", "parent": "kind:receipt", "examples": ["INVOICE 7", "发票"],
     "names": ["bill to"]}
  ],
  "question_gates": {"m": {"gate": 0.58, "near": 0.0}},
  "question_cases": [{"q": "receipts", "kinds": ["kind:receipt"]}, {"q": "why is the sky blue", "kinds": []}],
  "kind_gates": {"m": {"kind:invoice": {"margin": 0.14, "least_ease": 0.02}, "kind:receipt": {"near": 0.0}}},
  "rivals": [["kind:form", "kind:id_card"]],
  "by_format": {"kind:book": ["epub", "mobi"], "kind:notes": ["one"]},
  "most_kinds": {"m": 2},
  "by_length": {"kind:book": {"words": 40000, "formats": ["pdf"]}}
})";

// Each call parses afresh, so a test may edit its copy freely. ordered_json keeps keys in the
// order written, which lets a test move keys and have the move survive dump().
ordered_json test_document() { return ordered_json::parse(test_catalogue); }

base::Result<Catalog> parse(const ordered_json& document) { return Catalog::parse(document.dump()); }

std::string hash_of(const ordered_json& document) { return ok(rules_hash_of(document.dump())); }

TEST(KindCatalog, ReadsEveryKeyOfTheFormat) {
    const Catalog catalog = ok(Catalog::parse(test_catalogue));
    EXPECT_EQ(catalog.version, "kinds_v1");
    ASSERT_EQ(catalog.margins.size(), 1u);
    // The catalogue keeps these numbers in single precision, where 0.14 has no exact form, hence
    // the float comparison.
    EXPECT_FLOAT_EQ(catalog.margins.at("m").strong, 0.14f);
    EXPECT_EQ(catalog.background_label_zh, "其他");
    EXPECT_EQ(catalog.background, (std::vector<std::string>{"a settings screen", "设置页面"}));
    ASSERT_EQ(catalog.kinds.size(), 2u);
    EXPECT_EQ(catalog.kinds[0].parent, std::nullopt) << "null is no parent";
    EXPECT_EQ(catalog.kinds[1].label_zh, std::nullopt);
    EXPECT_EQ(catalog.kinds[1].parent, "kind:receipt");
    EXPECT_EQ(catalog.kinds[1].names, std::vector<std::string>{"bill to"});
    EXPECT_TRUE(catalog.kinds[0].names.empty());
    EXPECT_FLOAT_EQ(catalog.question_gates.at("m").gate, 0.58f);
    ASSERT_EQ(catalog.question_cases.size(), 2u);
    EXPECT_TRUE(catalog.question_cases[1].kinds.empty());
    const KindGate& only_near = catalog.kind_gates.at("m").at("kind:receipt");
    EXPECT_EQ(only_near.margin, std::nullopt) << "the model's margin stays";
    // The two absent fields differ: a missing margin stays unset so that the model's own can
    // apply, while a missing least_ease becomes 0.
    EXPECT_EQ(only_near.least_ease, 0.0f);
    EXPECT_EQ(catalog.kind_gates.at("m").at("kind:invoice").least_ease, 0.02f);
    EXPECT_EQ(catalog.rivals, (std::vector<std::pair<std::string, std::string>>{{"kind:form", "kind:id_card"}}));
    EXPECT_EQ(catalog.most_kinds.at("m"), 2u);
    EXPECT_EQ(catalog.by_length.at("kind:book").words, 40000.0);
}

// Erases one key at a time from a fresh copy, so that each result belongs to a single missing key.
// For a required key the error must also name it, since that is what tells whoever edits the
// catalogue where to look.
TEST(KindCatalog, OptionalKeysMayBeMissingAndRequiredOnesMayNot) {
    for (const char* key : {"question_gates", "question_cases", "kind_gates", "rivals", "by_format", "most_kinds",
                            "by_length", "background_label_zh", "_", "margins_"}) {
        ordered_json document = test_document();
        document.erase(key);
        EXPECT_TRUE(parse(document)) << "without " << key;
    }
    for (const char* key : {"version", "margins", "background_kind", "background_label", "background", "kinds"}) {
        ordered_json document = test_document();
        document.erase(key);
        const auto parsed = parse(document);
        ASSERT_FALSE(parsed) << "without " << key;
        EXPECT_THAT(parsed.error().message, HasSubstr(key));
    }
    // The same split holds inside a kind: examples are required, while names may be absent and
    // then read as an empty list.
    ordered_json without_examples = test_document();
    without_examples["kinds"][0].erase("examples");
    EXPECT_FALSE(parse(without_examples));
    ordered_json without_names = test_document();
    without_names["kinds"][1].erase("names");
    EXPECT_TRUE(parse(without_names));
}

TEST(KindCatalog, RefusesMalformedCatalogues) {
    // Edits the parsed document, which suits wrong types and missing fields. A repeated key can't
    // be made this way, because a JSON object in memory holds each key once.
    const auto edited = [](auto edit) {
        ordered_json document = test_document();
        edit(document);
        return document.dump();
    };
    const std::string text(test_catalogue);
    // Edits the text itself and so can write a key twice. It changes the first place where the
    // words occur, and they must occur: with no match, find gives npos and replace throws.
    const auto replaced = [&](std::string_view what, std::string_view with) {
        std::string out = text;
        out.replace(out.find(what), what.size(), with);
        return out;
    };
    struct Case {
        std::string name;
        std::string text;
        std::string says;
    };
    // Messages are matched by a part that gives the path to the fault, such as
    // kinds[1].examples[1], counted from 0. In the repeated version case, substr(1) drops the
    // opening brace so that a new one with an extra field can stand before the rest.
    const Case cases[] = {
        {"trailing text", text + " {}", "syntax error"},
        {"a repeated field of the catalogue", "{\"version\": \"a\", " + text.substr(1), "duplicate key \"version\""},
        {"a repeated field of a kind", replaced(R"("label": "Receipt")", R"("label": "R", "label": "Receipt")"),
         "duplicate key \"label\" in kinds[]"},
        {"a repeated field of a kind gate", replaced(R"({"near": 0.0})", R"({"near": 0.0, "near": 0.1})"),
         "duplicate key \"near\" in kind_gates.m.kind:receipt"},
        {"a paper gate missing a number", edited([](ordered_json& d) { d["margins"]["m"].erase("strong"); }),
         "margins.m lacks \"strong\""},
        {"a question gate missing a number", edited([](ordered_json& d) { d["question_gates"]["m"].erase("near"); }),
         "lacks \"near\""},
        {"a rival pair of one", edited([](ordered_json& d) { d["rivals"][0] = {"kind:form"}; }), "exactly two"},
        {"a rival pair of three", edited([](ordered_json& d) {
             // A braced list of plain strings becomes a JSON array, so this pair has three members
             // and the one above has one.
             d["rivals"][0] = {"kind:form", "kind:id_card", "kind:visa"};
         }),
         "exactly two"},
        {"a label of the wrong type", edited([](ordered_json& d) { d["kinds"][0]["label"] = 7; }),
         "kinds[0].label is not a string"},
        {"an example of the wrong type", edited([](ordered_json& d) { d["kinds"][1]["examples"][1] = nullptr; }),
         "kinds[1].examples[1] is not a string"},
        {"a margin that is text", edited([](ordered_json& d) { d["margins"]["m"]["margin"] = "0.07"; }),
         "margins.m.margin is not a number"},
        {"a kind count that is not whole", edited([](ordered_json& d) { d["most_kinds"]["m"] = 2.5; }), "most_kinds.m"},
        {"a negative kind count", edited([](ordered_json& d) { d["most_kinds"]["m"] = -1; }), "most_kinds.m"},
        {"length words as text", edited([](ordered_json& d) { d["by_length"]["kind:book"]["words"] = "40000"; }),
         "words is not a number"},
        {"kinds that are an object", edited([](ordered_json& d) { d["kinds"] = ordered_json::object(); }),
         "kinds is not a list"},
        {"a top level that is a list", "[]", "not an object"},
    };
    for (const auto& c : cases) {
        const auto parsed = Catalog::parse(c.text);
        // Must stop the test when parsing succeeds, because error() may be read only from a failed
        // result.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().kind, base::ErrorKind::invalid_input) << c.name;
        EXPECT_THAT(parsed.error().message, HasSubstr(c.says)) << c.name;
    }
}

// Repeats are treated in two ways. A field with a fixed name, such as version or near, may not be
// repeated and is refused above; in a map keyed by model, the later entry replaces the earlier one
// without an error.
TEST(KindCatalog, AKeyRepeatedInAMapKeepsItsLastValue) {
    std::string text(test_catalogue);
    const std::string first_gate = R"("m": {"margin": 0.07, "near": 0.05, "strong": 0.14})";
    // Neither of the two entries holds the original 0.07, so the 0.01 read back can only come from
    // the second.
    text.replace(
        text.find(first_gate), first_gate.size(),
        R"("m": {"margin": 0.5, "near": 0.5, "strong": 0.5}, "m": {"margin": 0.01, "near": 0.02, "strong": 0.03})");
    const Catalog catalog = ok(Catalog::parse(text));
    EXPECT_FLOAT_EQ(catalog.margins.at("m").margin, 0.01f);
}

// The seven rules stand in a fixed order, one name=value line each, with newlines between them and
// none at the end. Only keys inside a value are sorted: least_ease comes before margin, though the
// catalogue has them the other way round. Changing a single byte of this layout changes the hash.
TEST(KindCatalog, RulesHashDigestsTheSevenRulesInCanonicalForm) {
    // Sorted keys, no white space, numbers as written: 0.0 and 40000 stay apart.
    const std::string lines =
        "margins={\"m\":{\"margin\":0.07,\"near\":0.05,\"strong\":0.14}}\n"
        "kind_gates={\"m\":{\"kind:invoice\":{\"least_ease\":0.02,\"margin\":0.14},\"kind:receipt\":{\"near\":0.0}}}\n"
        "rivals=[[\"kind:form\",\"kind:id_card\"]]\n"
        "most_kinds={\"m\":2}\n"
        "by_format={\"kind:book\":[\"epub\",\"mobi\"],\"kind:notes\":[\"one\"]}\n"
        "by_length={\"kind:book\":{\"formats\":[\"pdf\"],\"words\":40000}}\n"
        "background_kind=\"kind:document\"";
    // The hash is the first 8 hex digits of the BLAKE3 digest, that is 32 of its bits.
    EXPECT_EQ(ok(rules_hash_of(test_catalogue)), base::blake3_hex(lines).substr(0, 8));

    // This document lacks margins, which Catalog::parse would refuse. The hash works on the JSON
    // alone and still gives a result, with the line kept and null as its value.
    ordered_json bare = test_document();
    for (const char* key : {"margins", "kind_gates", "rivals", "most_kinds", "by_format", "by_length"}) bare.erase(key);
    EXPECT_EQ(hash_of(bare),
              base::blake3_hex("margins=null\nkind_gates=null\nrivals=null\nmost_kinds=null\nby_format=null\n"
                               "by_length=null\nbackground_kind=\"kind:document\"")
                  .substr(0, 8))
        << "an absent rule writes null";
}

// Each case makes one change and says whether the hash may stay. What feeds the seven digested
// rules must change it; labels, examples, parents, question gates and background texts must not.
TEST(KindCatalog, RulesHashFollowsTheRulesAndNothingElse) {
    const std::string shipped = hash_of(test_document());
    struct Case {
        std::string change;
        void (*edit)(ordered_json&);
        bool changes_hash;
    };
    const Case cases[] = {
        {"a label", [](ordered_json& d) { d["kinds"][0]["label"] = "Till receipt"; }, false},
        {"an example", [](ordered_json& d) { d["kinds"][1]["examples"][0] = "INVOICE 8"; }, false},
        {"a question gate", [](ordered_json& d) { d["question_gates"]["m"]["gate"] = 0.6; }, false},
        {"the background texts", [](ordered_json& d) { d["background"].push_back("a weather report"); }, false},
        {"a parent", [](ordered_json& d) { d["kinds"][1]["parent"] = nullptr; }, false},
        {"keys reordered inside margins and by_format",
         [](ordered_json& d) {
             // Braced pairs that start with a string become a JSON object, so both values are the
             // original rules with their keys in another order. Sorting the keys makes the hash
             // the same again.
             d["margins"]["m"] = {{"strong", 0.14}, {"near", 0.05}, {"margin", 0.07}};
             d["by_format"] = {{"kind:notes", {"one"}}, {"kind:book", {"epub", "mobi"}}};
         },
         false},
        {"a margin", [](ordered_json& d) { d["margins"]["m"]["margin"] = 0.08; }, true},
        {"a kind gate", [](ordered_json& d) { d["kind_gates"]["m"]["kind:receipt"]["near"] = 0.01; }, true},
        {"a rival pair", [](ordered_json& d) { d["rivals"][0][1] = "kind:visa"; }, true},
        {"a most-kinds value", [](ordered_json& d) { d["most_kinds"]["m"] = 3; }, true},
        {"a format list", [](ordered_json& d) { d["by_format"]["kind:notes"].push_back("onepkg"); }, true},
        {"formats reordered in one list",
         [](ordered_json& d) {
             // Unlike object keys, list items keep their order in the digest, so the same two
             // formats swapped count as a change.
             d["by_format"]["kind:book"] = {"mobi", "epub"};
         },
         true},
        {"a length rule written 40000.0", [](ordered_json& d) { d["by_length"]["kind:book"]["words"] = 40000.0; },
         true},
        {"the background kind", [](ordered_json& d) { d["background_kind"] = "kind:other"; }, true},
    };
    for (const auto& c : cases) {
        ordered_json document = test_document();
        c.edit(document);
        EXPECT_EQ(hash_of(document) != shipped, c.changes_hash) << c.change;
    }
    // 40000 and 40000.0 are one rule to the matcher.
    ordered_json decimal = test_document();
    // The digest keeps numbers as written, so here the hash differs while the parsed rule is the
    // same. A new hash thus does not prove that the rules act differently.
    decimal["by_length"]["kind:book"]["words"] = 40000.0;
    EXPECT_EQ(ok(parse(decimal)).long_kinds("pdf", 40000), ok(parse(test_document())).long_kinds("pdf", 40000));
}

TEST(KindCatalog, LongAndFormatKindsCompareExactly) {
    const Catalog catalog = ok(Catalog::parse(test_catalogue));
    struct Case {
        std::string format;
        double words;
        std::vector<std::string> kinds;
    };
    // The word limit is inclusive: 40000 makes a book and 39999 does not. Formats are compared
    // with their case, so "PDF" matches nothing, and docx is not in the rule's list however long
    // the text.
    const Case cases[] = {
        {"pdf", 40000, {"kind:book"}}, {"pdf", 39999, {}}, {"pdf", 1e9, {"kind:book"}}, {"PDF", 50000, {}},
        {"docx", 50000, {}},           {"", 50000, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog.long_kinds(c.format, c.words), c.kinds) << c.format << " " << c.words;
    EXPECT_EQ(format_kinds(catalog, "mobi"), std::vector<std::string>{"kind:book"});
    EXPECT_EQ(format_kinds(catalog, "one"), std::vector<std::string>{"kind:notes"});
    EXPECT_TRUE(format_kinds(catalog, "MOBI").empty());
}

// Runs the two trims one after the other on the same map: drop_rivals settles the form and id_card
// pair, then keep_closest cuts what is left to the model's limit, here 2. Both change the map they
// are given, so each case starts from a copy.
TEST(KindCatalog, RivalsAndTheMostKindsTrimThePassingFamilies) {
    Catalog catalog = ok(Catalog::parse(test_catalogue));
    struct Case {
        std::string name;
        Families passing;
        std::set<std::string> after_rivals;
        std::set<std::string> after_most;
    };
    // An entry is keyed by its family and holds the kind that passed with its closeness, where
    // higher is closer. Rivals are compared by family: passport at 0.35 stands for id_card and
    // removes form at 0.30. Of three families at 0.30, 0.40 and 0.35, the limit of 2 leaves b and
    // c.
    const Case cases[] = {
        {"the closer rival stays",
         {{"kind:form", {"kind:form", 0.30f}}, {"kind:id_card", {"kind:passport", 0.35f}}},
         {"kind:id_card"},
         {"kind:id_card"}},
        {"on a tie the first of the pair stays",
         {{"kind:form", {"kind:form", 0.30f}}, {"kind:id_card", {"kind:visa", 0.30f}}},
         {"kind:form"},
         {"kind:form"}},
        {"a lone rival stays", {{"kind:id_card", {"kind:id_card", 0.30f}}}, {"kind:id_card"}, {"kind:id_card"}},
        {"three families keep the two closest",
         {{"kind:a", {"kind:a", 0.30f}}, {"kind:b", {"kind:b", 0.40f}}, {"kind:c", {"kind:c", 0.35f}}},
         {"kind:a", "kind:b", "kind:c"},
         {"kind:b", "kind:c"}},
        {"ties keep name order",
         {{"kind:c", {"kind:c", 0.30f}}, {"kind:a", {"kind:a", 0.30f}}, {"kind:b", {"kind:b", 0.30f}}},
         {"kind:a", "kind:b", "kind:c"},
         {"kind:a", "kind:b"}},
    };
    const auto names = [](const Families& families) {
        std::set<std::string> out;
        for (const auto& [family, kind] : families) out.insert(family);
        return out;
    };
    for (const auto& c : cases) {
        Families families = c.passing;
        catalog.drop_rivals(families);
        EXPECT_EQ(names(families), c.after_rivals) << c.name;
        catalog.keep_closest("m", families);
        EXPECT_EQ(names(families), c.after_most) << c.name;
        // Starts again from the untrimmed families, because a model that has no most_kinds entry
        // must lose none of them.
        Families unlimited = c.passing;
        catalog.keep_closest("a model without a limit", unlimited);
        EXPECT_EQ(unlimited.size(), c.passing.size()) << c.name;
    }
}

TEST(KindCatalog, GenerationCountsTheModelsRowsAndTheirNewestSecond) {
    korvex_testing::EngineRows rows;
    // A model with no rows gives 0 for both numbers, so the newest second of nothing must come out
    // as 0 and not as null.
    EXPECT_EQ(ok(generation(rows.db, "m")), "kinds_0_0_r7_" + RULES_HASH());
    ok(
        rows.db.execute("INSERT INTO tag_defs (id, name, family, created_at) VALUES (900, 'kind:x', 'kind', 0), "
                        "(901, 'label:cat', 'label', 0)"));
    const auto add = [&](std::int64_t tag, std::string_view model, std::int64_t seq, std::int64_t at) {
        ok(
            rows.db.execute("INSERT INTO kind_examples (tag_id, model_name, seq, role, vector, dimensions, created_at) "
                            "VALUES (?1, ?2, ?3, 'example', x'', 0, ?4)",
                            tag, model, seq, at));
    };
    // The times are out of order, so the newest row is not the last one added. The expected 903 is
    // the newest second, 900, plus the 3 rows. The rows at 5000 and 9000 are later, and would show
    // at once if the model or the family were not filtered.
    add(900, "m", 0, 500);
    add(900, "m", 1, 900);
    add(900, "m", 2, 700);
    add(900, "another model", 3, 5000);
    add(901, "m", 4, 9000);  // not a kind
    EXPECT_EQ(ok(generation(rows.db, "m")), "kinds_3_903_r7_" + RULES_HASH());
    EXPECT_EQ(RULES_HASH().size(), 8u);
}

// ---- the shipped catalogue ----

bool is_chinese(std::string_view text) {
    // One ideograph from the main CJK block or Extension A is enough, so a text that mixes English
    // with a single Chinese word counts as Chinese. Full-width punctuation lies outside both
    // ranges and does not count by itself.
    for (const char32_t c : velk_text::to_chars(text)) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
    }
    return false;
}

TEST(ShippedKinds, HoldsTheNinetyEightKindsInOrderWithTheirParents) {
    const Catalog& catalog = CATALOG();
    EXPECT_EQ(catalog.version, "kinds_v1");
    const std::string keys =
        "receipt invoice id_card certificate contract resume ticket business_card book bill order_confirmation "
        "payment_record bank_statement credit_card_statement payslip tax_document insurance_policy insurance_claim "
        "loan_document investment_statement social_security passport drivers_license visa residence_permit "
        "travel_permit household_register vehicle_registration student_card birth_certificate marriage_certificate "
        "degree_certificate notarial_certificate property_certificate business_license vaccination_record award "
        "cover_letter offer_letter employment_letter reference_letter meeting_notes report presentation spreadsheet "
        "invitation tenancy_agreement employment_contract sale_agreement loan_agreement nda service_agreement "
        "power_of_attorney legal_document notice letter manual warranty renovation floor_plan medical_record "
        "checkup_report lab_result prescription transcript school_notice homework exam_paper timetable lecture_notes "
        "research_paper exam_admission flight_ticket train_ticket boarding_pass event_ticket hotel_booking itinerary "
        "travel_guide map novel textbook magazine article notes diary poem recipe to_do menu chat_record form "
        "source_code datasheet technical_doc log_file proposal schematic";
    // The keys are split at white space and given the "kind:" prefix. Comparing whole lists checks
    // the order as well as the names, so a kind added in the middle fails here even if nothing
    // else changed.
    std::vector<std::string> expected;
    std::istringstream words(keys);
    for (std::string key; words >> key;) expected.push_back("kind:" + key);
    std::vector<std::string> names;
    for (const auto& kind : catalog.kinds) names.push_back(kind.name);
    EXPECT_EQ(names, expected);
    ASSERT_EQ(catalog.kinds.size(), 98u);

    // Certificate stands on both sides: it is a child of id_card and the parent of eight kinds, so
    // birth_certificate is two steps below id_card. A kind that is in no list here must have no
    // parent.
    const std::map<std::string, std::vector<std::string>> children{
        {"receipt", {"invoice", "bill", "order_confirmation", "payment_record"}},
        {"id_card",
         {"certificate", "passport", "drivers_license", "visa", "residence_permit", "travel_permit",
          "household_register", "student_card"}},
        {"certificate",
         {"birth_certificate", "marriage_certificate", "degree_certificate", "notarial_certificate",
          "property_certificate", "business_license", "vaccination_record", "award"}},
        {"contract",
         {"tenancy_agreement", "employment_contract", "sale_agreement", "loan_agreement", "nda", "service_agreement"}},
        {"resume", {"cover_letter"}},
        {"ticket", {"flight_ticket", "train_ticket", "boarding_pass", "event_ticket"}},
        {"insurance_policy", {"insurance_claim"}},
        {"book", {"novel", "textbook"}},
    };
    // Turns the table round for lookup by child: invoice in receipt's list becomes "kind:invoice"
    // -> "kind:receipt".
    std::map<std::string, std::string> parent_of;
    for (const auto& [parent, kids] : children) {
        for (const auto& kid : kids) parent_of["kind:" + kid] = "kind:" + parent;
    }
    for (const auto& kind : catalog.kinds) {
        const auto parent = parent_of.find(kind.name);
        EXPECT_EQ(kind.parent, parent == parent_of.end() ? std::nullopt : std::optional(parent->second)) << kind.name;
        EXPECT_FALSE(kind.label.empty()) << kind.name;
        EXPECT_TRUE(kind.label_zh && is_chinese(*kind.label_zh)) << kind.name;
        // These two are the only shipped kinds with extra names; a third one that gains some has
        // to be added here.
        const bool has_names = kind.name == "kind:proposal" || kind.name == "kind:schematic";
        EXPECT_EQ(!kind.names.empty(), has_names) << kind.name;
    }
    EXPECT_EQ(catalog.kinds[0].label, "Receipt");
    EXPECT_EQ(catalog.kinds[0].label_zh, "收据");
    // Index 5 is kind:resume, whose label differs from its key.
    EXPECT_EQ(catalog.kinds[5].label, "CV");
    EXPECT_EQ(catalog.kinds.back().names, (std::vector<std::string>{"circuit diagram", "wiring diagram", "电路图"}));
}

TEST(ShippedKinds, ExamplesHaveTheirCountsLanguagesAndLengths) {
    // English and Chinese examples per kind; every other kind has 2 and 2.
    const std::map<std::string, std::pair<int, int>> counts{
        {"receipt", {8, 8}},        {"invoice", {8, 8}},       {"id_card", {8, 8}},     {"certificate", {8, 8}},
        {"contract", {8, 8}},       {"resume", {8, 8}},        {"ticket", {8, 8}},      {"book", {8, 8}},
        {"form", {8, 6}},           {"business_card", {4, 4}}, {"manual", {4, 4}},      {"lecture_notes", {4, 4}},
        {"research_paper", {4, 4}}, {"article", {3, 5}},       {"source_code", {5, 3}}, {"technical_doc", {5, 3}},
        {"spreadsheet", {4, 2}},    {"proposal", {3, 3}},      {"schematic", {3, 3}},
    };
    std::size_t total = 0;
    std::size_t chinese = 0;
    std::size_t characters = 0;
    for (const auto& kind : CATALOG().kinds) {
        int english_here = 0;
        int chinese_here = 0;
        for (const auto& example : kind.examples) {
            // Length is counted in characters and not in bytes, since a Chinese character usually
            // takes three bytes in UTF-8 and the limits would otherwise mean different things in
            // the two languages.
            const std::size_t length = velk_text::to_chars(example).size();
            EXPECT_GE(length, 23u) << kind.name << ": " << example;
            EXPECT_LE(length, 390u) << kind.name << ": " << example;
            characters += length;
            (is_chinese(example) ? chinese_here : english_here) += 1;
        }
        // The table is keyed without the prefix, and "kind:" is five characters long.
        const auto own = counts.find(kind.name.substr(5));
        const auto want = own == counts.end() ? std::pair(2, 2) : own->second;
        EXPECT_EQ(std::pair(english_here, chinese_here), want) << kind.name;
        total += kind.examples.size();
        chinese += std::size_t(chinese_here);
    }
    EXPECT_EQ(total, 532u);
    EXPECT_EQ(chinese, 263u);
    // The mean may drift between 93 and 133 characters, so rewording an example is fine as long as
    // it keeps within its own limits above.
    EXPECT_NEAR(double(characters) / double(total), 113.0, 20.0);
}

TEST(ShippedKinds, BackgroundRulesAndQuestionCasesAreAsShipped) {
    const Catalog& catalog = CATALOG();
    EXPECT_EQ(catalog.background_kind, "kind:document");
    EXPECT_EQ(catalog.background_label, "Other");
    EXPECT_EQ(catalog.background_label_zh, "其他");
    ASSERT_EQ(catalog.background.size(), 20u);
    int chinese_screens = 0;
    for (const auto& text : catalog.background) {
        const std::size_t length = velk_text::to_chars(text).size();
        EXPECT_GE(length, 19u) << text;
        EXPECT_LE(length, 122u) << text;
        chinese_screens += is_chinese(text) ? 1 : 0;
    }
    // With 20 texts in all, this also fixes the other half at ten without Chinese characters.
    EXPECT_EQ(chinese_screens, 10);

    const auto& bge = catalog.margins.at("bge_m3_int8");
    EXPECT_FLOAT_EQ(bge.margin, 0.07f);
    EXPECT_FLOAT_EQ(bge.near, 0.05f);
    EXPECT_FLOAT_EQ(bge.strong, 0.14f);
    EXPECT_FLOAT_EQ(catalog.margins.at("e5_small_int8").strong, 0.016f);
    const auto& gates = catalog.kind_gates.at("bge_m3_int8");
    // Margin is optional in a kind's gate and has to be dereferenced, while least_ease is a plain
    // number with a default.
    EXPECT_FLOAT_EQ(*gates.at("kind:invoice").margin, 0.14f);
    EXPECT_FLOAT_EQ(gates.at("kind:invoice").least_ease, 0.02f);
    EXPECT_EQ(gates.at("kind:lecture_notes").near, 0.0f);
    EXPECT_EQ(catalog.rivals, (std::vector<std::pair<std::string, std::string>>{{"kind:form", "kind:id_card"}}));
    // The whole map is compared, so e5_small_int8 has no limit and, as the trimming test shows,
    // keep_closest would leave its families alone.
    EXPECT_EQ(catalog.most_kinds, (std::map<std::string, std::uint64_t>{{"bge_m3_int8", 2}}));
    EXPECT_EQ(catalog.long_kinds("pdf", 40000), std::vector<std::string>{"kind:book"});
    // The order of this list matters beyond the comparison, because by_format goes into the rules
    // hash with its lists in the order written.
    EXPECT_EQ(catalog.by_format.at("kind:presentation"),
              (std::vector<std::string>{"pptx", "ppt", "pps", "ppsx", "key", "odp"}));
    EXPECT_EQ(format_kinds(catalog, "azw3"), std::vector<std::string>{"kind:book"});
    EXPECT_EQ(format_kinds(catalog, "one"), std::vector<std::string>{"kind:notes"});
    EXPECT_FLOAT_EQ(catalog.question_gates.at("bge_m3_int8").gate, 0.58f);
    EXPECT_FLOAT_EQ(catalog.question_gates.at("e5_small_int8").gate, 0.88f);

    // Holds each kind, with nullopt for those without a parent, so that contains() tells an
    // unknown kind from one at the top.
    std::map<std::string, std::optional<std::string>> parent_of;
    for (const auto& kind : catalog.kinds) parent_of[kind.name] = kind.parent;
    int chinese = 0;
    int none = 0;
    int one = 0;
    int with_parent = 0;
    for (const auto& c : catalog.question_cases) {
        chinese += is_chinese(c.q) ? 1 : 0;
        if (c.kinds.empty()) ++none;
        // This check has to stand beside the lookups below: operator[] on an unknown name would
        // add it with no parent, and a misspelt single kind would then pass as a top-level one.
        for (const auto& kind : c.kinds) EXPECT_TRUE(parent_of.contains(kind)) << c.q << ": " << kind;
        if (c.kinds.size() == 1) {
            ++one;
            // A case that expects one kind must name one without a parent. A child is listed
            // together with its parent, child first, as in invoice followed by receipt.
            EXPECT_EQ(parent_of[c.kinds[0]], std::nullopt) << c.q << ": a kind with a parent is asked with it";
        }
        if (c.kinds.size() == 2) {
            ++with_parent;
            EXPECT_EQ(parent_of[c.kinds[0]], c.kinds[1]) << c.q;
        }
    }
    // The three groups add up to the whole, 20 + 133 + 81 = 234, so no case lists more than two
    // kinds.
    EXPECT_EQ(catalog.question_cases.size(), 234u);
    EXPECT_EQ(chinese, 115);
    EXPECT_EQ(none, 20);
    EXPECT_EQ(one, 133);
    EXPECT_EQ(with_parent, 81);
}

}  // namespace
}  // namespace korvex::kinds

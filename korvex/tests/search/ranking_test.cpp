/*
 * Checks the shipped ranking document and the small text functions beside it. The shipped JSON is
 * read once as text; tests then load it as it stands, edit that text, or parse it into a JSON
 * value, change one part and dump it back through `parse_ranking`. The built-in rule from
 * `RANKING()` is the reference that loaded variations are compared with. The last two tests need
 * no document and run tables of inputs through `phrase_of` and `names_place`.
 */
#include "korvex/search/ranking.hpp"

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;
using namespace korvex::search::ranking;

// The document as shipped, for variations of it.
const std::string& shipped() {
    // The static local is filled on the first call, and later calls return a reference to the same
    // string. The path is joined from adjacent literals, so VELK_SOURCE_DIR must be a string
    // literal.
    static const std::string text = ok(base::read_file(VELK_SOURCE_DIR "/korvex/src/search/search-ranking.json", 1 << 20));
    return text;
}

// Parsed anew on each call, so a test may change its document without affecting the next case.
nlohmann::json shipped_json() { return nlohmann::json::parse(shipped()); }

TEST(Ranking, BuiltInRuleHasTheDocumentedValues) {
    const Ranking& rule = RANKING();
    const RankingWeights& w = rule.weights;
    // Values are matched by position, so both lists must keep the same order. The doubles are
    // compared exactly, with no tolerance.
    EXPECT_EQ((std::vector<double>{w.name, w.words, w.meaning, w.picture, w.kind, w.place, w.when, w.label}),
              (std::vector<double>{1.5, 1.0, 1.0, 0.4, 0.5, 1.0, 0.5, 1.0}));
    EXPECT_EQ(rule.floor, 0.5);
    EXPECT_EQ(rule.maybe_ratio, 0.6);
    EXPECT_EQ(other_language(), 0.5);
    EXPECT_EQ(rule.words.not_near, 0.6);
    EXPECT_EQ(rule.words.not_early, 0.8);
    EXPECT_EQ(rule.words.early_chars, 300u);
    EXPECT_EQ(rule.words.near_words, 10u);
    EXPECT_EQ(rule.words.min_wildcard_chars, 4u);
    const NameLadder& n = rule.name;
    EXPECT_EQ((std::vector<double>{n.exact, n.prefix, n.inside, n.every_word, n.some_words_low, n.some_words_high,
                                   n.folder}),
              (std::vector<double>{1.0, 0.9, 0.75, 0.7, 0.26, 0.33, 0.25}));
    // ASSERT stops the test on a wrong size, because front() and back() on an empty list are
    // undefined.
    ASSERT_EQ(rule.stopwords.size(), 27u);
    EXPECT_EQ(rule.stopwords.front(), "a");
    EXPECT_EQ(rule.stopwords.back(), "with");

    const RankingProfile profile = RankingProfile::default_profile();
    EXPECT_EQ(profile.meaning_gate, 0.50);
    EXPECT_EQ(profile.meaning_strong, 0.30);
    EXPECT_EQ(profile.picture_gate, 0.76);
    EXPECT_EQ(profile.picture_strong, 0.71);
    EXPECT_EQ(profile.weights.picture, 0.4);
    EXPECT_EQ(profile.floor, 0.5);
    EXPECT_EQ(profile.maybe_ratio, 0.6);
}

TEST(Ranking, FirstUseFromManyThreadsSeesOneRule) {
    // Sized before any thread starts, so each thread writes its own slot and no slot moves under
    // the references the lambdas hold.
    std::vector<const Ranking*> seen(8);
    {
        std::vector<std::jthread> threads;
        for (auto& slot : seen) threads.emplace_back([&slot] { slot = &RANKING(); });
    }
    // The inner block has ended by now, and the jthread destructors have joined, so every slot is
    // written before it is read here.
    for (const Ranking* rule : seen) EXPECT_EQ(rule, &RANKING());
}

TEST(Ranking, DocumentVariationsLoadOrFailWithTheRuleText) {
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        // Otherwise, a piece of text the error message must contain, often just the field's name.
        std::optional<std::string> error;  // none: loads like the shipped document
    };
    const std::vector<Case> cases = {
        {"other version", [](auto& d) { d["version"] = "ranking_v9"; }, std::nullopt},
        {"no version", [](auto& d) { d.erase("version"); }, std::nullopt},
        {"no comments or cases",
         [](auto& d) {
             for (const char* key : {"_", "other_language_", "meaning_gates", "cases"}) d.erase(key);
         },
         std::nullopt},
        {"extra key of any type", [](auto& d) { d["later"] = {{"x", nullptr}}; }, std::nullopt},
        {"no floor", [](auto& d) { d.erase("floor"); }, "missing field `floor`"},
        {"weight missing", [](auto& d) { d["weights"].erase("label"); }, "missing field `label`"},
        {"fractional count", [](auto& d) { d["words"]["early_chars"] = 300.5; }, "early_chars"},
        {"negative count", [](auto& d) { d["words"]["early_chars"] = -1; }, "early_chars"},
        {"text for a number", [](auto& d) { d["floor"] = "0.5"; }, "floor"},
        {"stopwords not texts", [](auto& d) { d["stopwords"] = {1, 2}; }, "stopword"},
    };
    // Documents are dumped with their keys sorted, not in the shipped order.
    const Ranking& shipped_rule = RANKING();
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's change out of the next.
        nlohmann::json document = shipped_json();
        c.change(document);
        const auto parsed = parse_ranking(document.dump());
        if (!c.error) {
            ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message;
            EXPECT_EQ(parsed->stopwords, shipped_rule.stopwords) << c.what;
            EXPECT_EQ(parsed->floor, shipped_rule.floor) << c.what;
            continue;
        }
        // Must stop here if parsing succeeded, since the lines below read error(), which a
        // successful result does not have.
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_TRUE(parsed.error().message.starts_with("search-ranking.json is the ranking rule: ")) << c.what;
        EXPECT_NE(parsed.error().message.find(*c.error), std::string::npos) << c.what << ": " << parsed.error().message;
    }
}

TEST(Ranking, DuplicateFieldsAndBrokenJsonFail) {
    std::string twice = shipped();
    // Edited as text because a JSON object value cannot hold one key twice. The 13 is the length
    // of the searched text, `"floor": 0.5,`. If the shipped file spaced it differently, find would
    // return npos and replace would throw.
    twice.replace(twice.find("\"floor\": 0.5,"), 13, "\"floor\": 0.5, \"floor\": 0.7,");
    // A repeated key, a document cut off after a key, and well-formed JSON whose root is an array
    // instead of an object.
    for (const std::string& document : {twice, std::string("{\"floor\": "), std::string("[]")}) {
        const auto parsed = parse_ranking(document);
        ASSERT_FALSE(parsed) << document;
        EXPECT_TRUE(parsed.error().message.starts_with("search-ranking.json is the ranking rule: "));
    }
}

TEST(Ranking, ProfileFollowsTheDocument) {
    nlohmann::json document = shipped_json();
    // Both new values differ from the shipped 0.5, so a profile that ignored the document would
    // fail. The meaning gate is checked to stay unchanged.
    document["floor"] = 0.25;
    document["weights"]["when"] = 2.0;
    const RankingProfile profile = RankingProfile::of(ok(parse_ranking(document.dump())));
    EXPECT_EQ(profile.floor, 0.25);
    EXPECT_EQ(profile.weights.when, 2.0);
    EXPECT_EQ(profile.meaning_gate, 0.50);
}

TEST(Ranking, PhraseOfQuotesOneSegmentedPhrase) {
    struct Case {
        std::string term;
        std::string phrase;
    };
    // Each Chinese character becomes a word of its own while a Latin run stays whole, so "AI硬件"
    // gives three words. A quote inside the term is doubled, and the full-width quote U+FF02 is
    // treated as an ASCII one first. A blank term still yields a pair of quotes.
    const std::vector<Case> cases = {
        {"report", "\"report\""},       {"东京", "\"东 京\""},  {"AI硬件", "\"AI 硬 件\""},
        {"  \t", "\"\""},               {"a\"b", "\"a\"\"b\""},  {"\uFF02x", "\"\"\"x\""},
    };
    for (const Case& c : cases) EXPECT_EQ(phrase_of(c.term), c.phrase) << c.term;
}

TEST(Ranking, NamesPlaceAsWholeAsciiWordsOrExactText) {
    struct Case {
        std::string text;
        std::string place;
        bool named;
    };
    // An ASCII place ignores case and needs no ASCII letter or digit on either side; a place with
    // other characters must occur exactly, with no word boundary. In "yorkyork york" the matches
    // at 0 and 4 touch another letter, and the one at 9 counts. Blanks around the place are
    // dropped, and a blank place is never named.
    const std::vector<Case> cases = {
        {"photos from york", "york", true},
        {"photos from yorkshire", "york", false},
        {"photos from york2020", "york", false},
        {"photos from York", "york", true},
        {"york", "  york\t", true},
        {"new york, 2020", "new york", true},
        {"yorkyork york", "york", true},  // a later occurrence counts
        {"photos from york", "   ", false},
        {"photos from york", "", false},
        {"in Zürich", "Zürich", true},
        {"in zürich", "Zürich", false},
        {"东京的照片", "东京", true},
        {"caféyork", "york", true},  // a non-ASCII neighbour is no ASCII letter
    };
    for (const Case& c : cases) EXPECT_EQ(names_place(c.text, c.place), c.named) << c.text << " / " << c.place;
}

}  // namespace

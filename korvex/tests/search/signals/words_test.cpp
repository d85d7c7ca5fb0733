/*
 * Checks the word arm from question text to graded hits. The first tests take the pure steps by
 * themselves: building FTS5 expressions, picking terms, weighing rarity, and grading evidence from
 * held terms, nearness and earliness. The WordsArm tests then run ContentFtsSignal on a database
 * of ten texts whose grades can be worked out by hand. Some of them open a store by hand or ask
 * twice, to see which connection does the reading and that kept heads change no grade.
 */
#include "korvex/search/signals/words.hpp"

#include <atomic>
#include <limits>
#include <map>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/db/database.hpp"
#include "korvex/search/rank.hpp"
#include "korvex/search/ranking.hpp"
#include "rule_cases.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_text/rule.hpp"

namespace {

using namespace korvex::search;
using namespace korvex::search::signals;
using korvex_testing::rule_cases;
using korvex_testing::SearchRows;
using testing::DoubleNear;
using testing::IsEmpty;
using velk_testing::ok;

TEST(WordsQuery, MatchExpressionsOfTheRule) {
    for (const auto& c : rule_cases()["match"]) {
        EXPECT_EQ(build_fts_query(c["q"].get<std::string>(), c["fuzzy"].get<bool>()), c["fts"].get<std::string>())
            << c["q"];
    }
    // A full-width quote folds to a quote mark, which must not reach the expression.
    EXPECT_EQ(build_fts_query("ｗａｔｅｒ＂ \"bill", false), "\"water\" OR \"bill\"");
}

// FTS5 reads a prefix mark on a phrase as one on its last token, so a word's
// last token must be long enough for its prefix form, not the whole word.
TEST(WordsQuery, AWordMatchesAsAPrefixWhenItsLastTokenIsLongEnough) {
    struct Case {
        const char* question;
        const char* fts;
    };
    // The last token decides: "8", "64", "bit" and "api" have at most three characters and get no
    // prefix form, while "mail" and "file" have four and get one. Judged by the whole word,
    // "utf-8" would pass with five characters and search for "8" as a prefix.
    const std::vector<Case> cases{
        {"utf-8", "\"utf-8\""},
        {"x86_64", "\"x86_64\""},
        {"8-bit", "\"8-bit\""},
        {"api,", "\"api,\""},
        {"e-mail", "(\"e-mail\" OR \"e-mail\"*)"},
        {"file.", "(\"file.\" OR \"file.\"*)"},
        {"utf-8 encoding", "\"utf-8\" OR (\"encoding\" OR \"encoding\"*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_fts_query(c.question, true), c.fts) << c.question;
    // "the" is dropped before the joining, so it does not become a condition that a text would
    // have to meet. Without fuzzy the same words are joined with no prefix forms.
    EXPECT_EQ(build_fts_and_query("the utf-8 encoding", true), "\"utf-8\" AND (\"encoding\" OR \"encoding\"*)");
    EXPECT_EQ(build_fts_and_query("the utf-8 encoding", false), "\"utf-8\" AND \"encoding\"");
}

TEST(WordsQuery, TermsIdfAndNearnessOfTheRule) {
    for (const auto& c : rule_cases()["terms"]) {
        EXPECT_EQ(query_terms(c["q"].get<std::string>()), c["terms"].get<std::vector<std::string>>()) << c["q"];
    }
    for (const auto& c : rule_cases()["idf"]) {
        EXPECT_THAT(idf(c["rows"].get<std::int64_t>(), c["held"].get<std::int64_t>()),
                    DoubleNear(c["idf"].get<double>(), 5e-5));
    }
    // Counts below zero are taken as zero, so the logarithm does not see a negative ratio.
    EXPECT_EQ(idf(-5, -1), idf(0, 0));
    for (const auto& c : rule_cases()["near"]) {
        std::vector<std::string> phrases;
        for (const auto& term : c["terms"]) {
            // near_query joins finished FTS5 phrases, so the raw terms go through phrase_of first.
            phrases.push_back(korvex::search::ranking::phrase_of(term.get<std::string>()));
        }
        EXPECT_EQ(near_query(phrases), c["near"].get<std::string>());
    }
}

// The rule's cases give each term's rarity and the file's text; a term is held
// when the text holds it.
TEST(WordsQuery, EvidenceCasesOfTheRule) {
    for (const auto& c : rule_cases()["words"]) {
        const std::string text = c["text"].get<std::string>();
        // The terms are matched against folded text, while words_evidence below gets the text as
        // written and has to fold it by itself.
        const std::string folded = velk_text::fold_text(text);
        std::vector<TermWeight> weights;
        std::vector<bool> held;
        for (const auto& term : c["terms"]) {
            weights.push_back({term[0].get<std::string>(), term[1].get<double>()});
            held.push_back(folded.find(weights.back().term) != std::string::npos);
        }
        EXPECT_THAT(words_evidence(weights, &held, c["near"].get<bool>(), text),
                    DoubleNear(c["evidence"].get<double>(), 1e-9))
            << text;
    }
    const std::vector<TermWeight> two{{"water", 1.0}, {"bill", 1.0}};
    // A null held means that it is not known which terms the file holds. The evidence is then 0,
    // even though near is true and the text plainly has both words.
    EXPECT_EQ(words_evidence(two, nullptr, true, "water bill"), 0.0);
}

// "Early" ends after the rule's count of folded characters, whether the text
// is ASCII or not, and a term in capitals or full width is still early.
TEST(WordsQuery, EarlyEndsAtTheRulesCharacterCount) {
    const auto& rule = korvex::search::ranking::RANKING().words;
    const auto early = static_cast<std::size_t>(rule.early_chars);
    // Builds a text in which a five-letter word ends exactly on character `end`. With end 20 and a
    // lead of one character, 14 spaces follow and the word fills characters 16 to 20. The lead's
    // length is passed in characters because size() would count "é" as two. `end` must be at least
    // lead_chars + 5, or the unsigned subtraction wraps.
    const auto ending_at = [](std::string lead, std::size_t lead_chars, std::size_t end, std::string_view word) {
        lead += std::string(end - lead_chars - 5, ' ');
        lead += word;
        return lead + " and more after it";
    };
    struct Case {
        std::string name, text;
        bool early;
    };
    const std::vector<Case> cases{
        {"first, in capitals", "WATER bill", true},
        {"ends on the last early character", ending_at("", 0, early, "Water"), true},
        {"ends one past it", ending_at("", 0, early + 1, "water"), false},
        {"after a two-byte character, ends on the last", ending_at("é", 1, early, "water"), true},
        {"after a two-byte character, ends one past", ending_at("é", 1, early + 1, "water"), false},
        {"in full width", "ＷＡＴＥＲ bill", true},
        {"absent", "nothing of the kind", false},
    };
    // With a single term that is held and near, rarity and nearness drop out of the grade, and
    // what is left is 1.0 or the rule's not_early factor.
    const std::vector<TermWeight> one{{"water", 1.0}};
    // Held stays true for the "absent" case as well: a term that the index reports but the head
    // does not show counts as not early.
    const std::vector<bool> held{true};
    for (const auto& c : cases) {
        EXPECT_EQ(words_evidence(one, &held, true, c.text), c.early ? 1.0 : rule.not_early) << c.name;
    }
}

// Ten files: "water" is in all of them, "bill" in three; the three hold the
// two words near and early, apart, and only late.
struct WordsArm : testing::Test {
    SearchRows rows;
    void SetUp() override {
        // Twenty words between "water" and "bill" put them too far apart to count as near, while
        // both words still stand early in the text.
        std::string filler20;
        for (int i = 0; i < 20; ++i) filler20 += "lorem ";
        // Grows in steps of six characters until it has at least 320, so it ends at 324. Both
        // words then start after the early part, yet stand side by side.
        std::string late;
        while (late.size() < 320) late += "ipsum ";
        const std::vector<std::pair<std::string, std::string>> texts{
            {"together", "water bill due in march"},
            {"apart", "water " + filler20 + "bill"},
            {"late", late + "water bill"},
            {"water-only", "water only here"},
        };
        for (const auto& [id, text] : texts) add(id, text);
        for (int i = 0; i < 6; ++i) add("garden-" + std::to_string(i), "water the garden");
    }
    void add(const std::string& id, const std::string& text) {
        rows.put({.id = id, .path = "/d/" + id + ".txt"});
        rows.text(id, {.text = text});
    }
    // Opens a new store for each call, so heads or counts kept by an earlier question cannot
    // affect the result. Keying by id loses the order, which is why the rank is read from the hit,
    // and a file returned twice would show as a map that is too small.
    std::map<std::string, SignalHit> retrieve(const QueryContext& context, std::uint64_t limit = 25) {
        auto store = rows.store();
        std::map<std::string, SignalHit> by_id;
        for (auto& hit : ok(ContentFtsSignal{}.retrieve(context, store, limit))) by_id.emplace(hit.file_id, hit);
        return by_id;
    }
};

TEST_F(WordsArm, RarityNearnessAndEarlinessGradeEachFile) {
    const auto hits = retrieve({.text = "the water bill"});
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_DOUBLE_EQ(*hits.at("together").evidence, 1.0);
    EXPECT_DOUBLE_EQ(*hits.at("apart").evidence, 0.6);
    EXPECT_DOUBLE_EQ(*hits.at("late").evidence, 0.8);
    // water is in every file, so holding it alone is worth little: idf 0.04652 of 1.19165, apart.
    EXPECT_THAT(*hits.at("water-only").evidence, DoubleNear(0.0234229, 1e-6));
    // The idf figures follow from the counts: ln(1 + 0.5 / 10.5) = 0.04652 for water, in ten of
    // ten files, and ln(1 + 7.5 / 3.5) = 1.14513 for bill, in three of ten. The share 0.04652 /
    // 1.19165 is 0.03904, and times 0.6 it gives 0.02342.
    EXPECT_THAT(*hits.at("garden-3").evidence, DoubleNear(0.0234229, 1e-6));

    // The map runs in id order, so the ranks are gathered and sorted before their two ends are
    // compared with 1 and 10.
    std::vector<std::uint64_t> ranks;
    for (const auto& [id, hit] : hits) {
        ranks.push_back(hit.rank);
        EXPECT_LT(hit.score, 0.0) << id;  // the FTS5 rank
        EXPECT_FALSE(hit.span);
    }
    std::sort(ranks.begin(), ranks.end());
    EXPECT_EQ(ranks.front(), 1u);
    EXPECT_EQ(ranks.back(), 10u);
    for (const auto& [id, hit] : hits) {
        // every_term tells that the words are held, not that they are near or early: "apart" and
        // "late" have it as well.
        EXPECT_EQ(hit.every_term, id == "together" || id == "apart" || id == "late") << id;
    }
    EXPECT_EQ(retrieve({.text = "water bill"}, 3).size(), 3u);
    // SQLite integers are signed 64-bit, so the largest unsigned limit must not turn negative on
    // its way into the statement.
    EXPECT_EQ(retrieve({.text = "water bill"}, std::numeric_limits<std::uint64_t>::max()).size(), 10u);
}

// A store keeps each row's head from one question to the next: the second
// question reads it as the first did, folded.
TEST_F(WordsArm, AHeadKeptFromOneQuestionGradesAsTheFirstRead) {
    add("capitals", "WATER BILL at the top");
    auto store = rows.store();
    for (int ask = 0; ask < 2; ++ask) {
        // Stays empty when the file is not found, so the comparison below fails for an absent hit
        // as it does for a wrong grade.
        std::optional<double> evidence;
        for (const auto& hit : ok(ContentFtsSignal{}.retrieve({.text = "water bill"}, store, 25))) {
            if (hit.file_id == "capitals") evidence = hit.evidence;
        }
        EXPECT_EQ(evidence, 1.0) << "ask " << ask;
    }
    EXPECT_GE(ok(store.heads_held()), 1u);
}

// Where the words stand near is told by the rows' own pass, without a read
// on the store's other connection, and grades each file as NEAR's own read
// does: a question in capitals spells its phrases otherwise than its words,
// and has NEAR read apart.
TEST_F(WordsArm, NearnessComesFromTheRowsOwnPass) {
    // Static because sqlite3_trace_v2 takes a plain function pointer, and a lambda with captures
    // does not convert to one. Atomic because the callback runs where the connection does its
    // work, which need not be this thread.
    static std::atomic<int> other_statements = 0;
    auto other = ok(korvex::db::open_async_ro(rows.db_path));
    ok(other.call_wait([](base::sqlite::Connection& c) -> base::Result<void> {
        sqlite3_trace_v2(
            c.raw(), SQLITE_TRACE_STMT,
            [](unsigned, void*, void*, void*) {
                ++other_statements;
                return 0;
            },
            nullptr);
        return {};
    }));
    auto text_connection = ok(korvex::db::open_async_ro(rows.db_path));
    // The store is put together by hand here, so the ranking functions have to be installed on the
    // text connection before the store takes it over.
    ok(text_connection.call_wait([](base::sqlite::Connection& c) { return rank::install(c); }));
    // The traced connection goes first and the text connection second; swapped, the counter would
    // see the row pass itself.
    SearchStore store(std::move(other), std::move(text_connection));
    const auto evidence = [&](const QueryContext& context) {
        std::map<std::string, double> by_id;
        for (const auto& hit : ok(ContentFtsSignal{}.retrieve(context, store, 25))) by_id[hit.file_id] = *hit.evidence;
        return by_id;
    };
    for (const bool fuzzy : {false, true}) {
        // Set back to zero just before the question, so statements of the previous round or of
        // opening the connection are not counted.
        other_statements = 0;
        const auto in_pass = evidence({.text = "water bill", .fuzzy = fuzzy});
        EXPECT_EQ(other_statements, 0) << fuzzy;
        EXPECT_DOUBLE_EQ(in_pass.at("together"), 1.0) << fuzzy;
        EXPECT_DOUBLE_EQ(in_pass.at("apart"), 0.6) << fuzzy;
        const auto read_apart = evidence({.text = "WATER BILL", .fuzzy = fuzzy});
        EXPECT_GT(other_statements, 0) << fuzzy;
        // Compared exactly, without a tolerance: both ways of telling nearness must lead to the
        // same grade for the same files.
        EXPECT_EQ(in_pass, read_apart) << fuzzy;
    }
}

TEST_F(WordsArm, AwkwardQuestionsNeitherFailNorReachTheIndexBroken) {
    // A full-width quote that folds to a quote mark, quotes left open, quotes inside words, and
    // LIKE's wildcards: each question must still become a valid expression that finds the text
    // holding "water bill".
    for (const char* question : {"ｗａｔｅｒ＂ bill", "\"water bill", "water\" \"bill\"\"", "50%_off bill"}) {
        const auto hits = retrieve({.text = question});
        ASSERT_TRUE(hits.contains("together")) << question;
        EXPECT_GT(*hits.at("together").evidence, 0.0) << question;
    }
    EXPECT_THAT(retrieve({.text = "water bill"}, 0), IsEmpty());
}

TEST_F(WordsArm, FuzzyTermsAlsoMatchAsPrefixes) {
    // "gardens" is a token of its own, so an exact search for "garden" passes over it and a prefix
    // search does not.
    add("plural", "gardens everywhere");
    EXPECT_FALSE(retrieve({.text = "garden"}).contains("plural"));
    EXPECT_TRUE(retrieve({.text = "garden", .fuzzy = true}).contains("plural"));
}

TEST_F(WordsArm, QuestionsWithoutTermsReadNothing) {
    auto store = rows.store();
    // With the tables gone, an empty answer shows that no statement ran. The question "water" at
    // the end shows that a read would fail at this point.
    rows.drop_search_tables();
    for (const char* question : {"", "   ", "to the of", "\"\" ＂", "?!"}) {
        const auto hits = ContentFtsSignal{}.retrieve({.text = question}, store, 25);
        ASSERT_TRUE(hits) << question << ": " << hits.error().message;
        EXPECT_THAT(*hits, IsEmpty());
    }
    const auto failed = ContentFtsSignal{}.retrieve({.text = "water"}, store, 25);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, testing::StartsWith("FTS search error: no such table"));
}

TEST(WordsArmScripts, UnspacedTermsAreFoundAsPhrases) {
    SearchRows rows;
    rows.put({.id = "tokyo", .path = "/d/t.txt"});
    rows.text("tokyo", {.text = "我们在东京见面"});
    rows.put({.id = "kyoto", .path = "/d/k.txt"});
    rows.text("kyoto", {.text = "京都东部的寺"});
    rows.put({.id = "chips", .path = "/d/c.txt"});
    rows.text("chips", {.text = "关于AI硬件的笔记"});
    auto store = rows.store();
    // The second text holds both characters, but apart and in the other order, so it would be
    // found if they were matched one by one and not as a phrase.
    const auto hits = ok(ContentFtsSignal{}.retrieve({.text = "东京"}, store, 25));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file_id, "tokyo");
    EXPECT_DOUBLE_EQ(*hits[0].evidence, 1.0);
    // A term that mixes Latin letters and Han characters, asked in lower case, has to be found
    // inside a run of text without spaces where the letters are capitals.
    const auto mixed = ok(ContentFtsSignal{}.retrieve({.text = "ai硬件", .fuzzy = true}, store, 25));
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].file_id, "chips");
}

}  // namespace

/*
 * Pins how text and queries are brought to one form: characters are folded, unspaced scripts are
 * split into single characters, and a query becomes distinct terms, then quoted phrases joined by
 * AND. The steps build on each other, so a change to folding or to the character classes also
 * shows in the segment, term and match cases.
 */
#include "velk_text/rule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_text/chars.hpp"

namespace {

using namespace velk_text;

TEST(TextRuleFold, KeepsOnlySingleCharacterCompatibilityForms) {
    struct Case {
        char32_t in;
        char32_t out;
    };
    // ﬁ and ½ stay because their compatibility forms are longer than one character. Case stays as
    // well, and values that are no characters, such as 0xD800, come back unchanged.
    const std::vector<Case> cases = {
        {U'Ａ', U'A'},       {U'ｚ', U'z'},        {U'９', U'9'},       {U'①', U'1'},
        {U'²', U'2'},        {U'ｶ', U'カ'},       {U'\u212B', U'Å'},   {U'ﬁ', U'ﬁ'},
        {U'½', U'½'},        {U'é', U'é'},        {U'a', U'a'},        {U'Q', U'Q'},
        {U'東', U'東'},      {U'\uFF02', U'"'},  {char32_t{0xD800}, char32_t{0xD800}}, {char32_t{0x110000}, char32_t{0x110000}},
    };
    for (const Case& c : cases) EXPECT_EQ(fold(c.in), c.out) << static_cast<std::uint32_t>(c.in);
}

TEST(TextRuleFold, FoldTextLowersWithFullMappings) {
    EXPECT_EQ(fold_text("ＴＡＸ Ü"), "tax ü");
    EXPECT_EQ(fold_text("İ"), "i\u0307");
    EXPECT_EQ(fold_text("ΟΔΟΣ"), "οδοσ");  // each character alone: no final-sigma context
    EXPECT_EQ(fold_text("a\xFF" "b"), "a\uFFFD" "b");
    EXPECT_EQ(fold_text(""), "");
}

TEST(TextRuleScripts, UnspacedScriptsAreSegmentedAndNotWordCharacters) {
    for (char32_t c : {U'東', U'あ', U'カ', U'ｶ', U'한', U'ก', U'ກ', U'ក', U'က'}) {
        EXPECT_TRUE(is_segmented(c)) << static_cast<std::uint32_t>(c);
        EXPECT_FALSE(is_word_char(c)) << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {U'a', U'Z', U'ж', U'ع', U'7', U'。', U'ー', U' ', char32_t{0xD800}}) {
        EXPECT_FALSE(is_segmented(c)) << static_cast<std::uint32_t>(c);
    }
    struct Case {
        char32_t c;
        bool word;
    };
    // The two classes do not cover everything: 。 and the space belong to neither.
    for (const Case& c : std::vector<Case>{{U'a', true}, {U'ж', true}, {U'ع', true}, {U'7', true},
                                           {U'\u0301', true}, {U'Ａ', true}, {U'①', true}, {U'-', false},
                                           {U'_', false}, {U'。', false}, {U' ', false}, {U'\uFFFD', false}}) {
        EXPECT_EQ(is_word_char(c.c), c.word) << static_cast<std::uint32_t>(c.c);
    }
}

TEST(TextRuleSegment, SetsUnspacedCharactersApartAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each unspaced character gets a space on both sides and nothing is merged, so 東京 gives two
    // spaces between its characters, and the space before "tower" adds to the one after 京.
    const std::vector<Case> cases = {
        {"東京 tower", " 東  京  tower"},
        {"ｶﾀ", " カ  タ "},
        {"Ｔax  Ü\n", "Tax  Ü\n"},  // case and spacing kept, full-width folded
        {"한국어", " 한  국  어 "},
        {"a\xED\xA0\x80" "b", "a\uFFFD\uFFFD\uFFFD" "b"},  // an encoded surrogate is malformed
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(segment(c.in), c.out) << c.in;
}

TEST(TextRuleTerms, SplitsFoldsDropsQuotesAndDuplicates) {
    struct Case {
        std::string query;
        std::vector<std::string> terms;
    };
    // Duplicates are judged after folding and quote removal but with case kept: "tax" in quotes
    // repeats tax, while Tax and tax are two terms. 東京 stays without a word character, so a
    // segmented one is enough to keep a term.
    const std::vector<Case> cases = {
        {"tax \"tax\" return", {"tax", "return"}},
        {"-- ??", {}},
        {"Tax tax", {"Tax", "tax"}},
        {"  ＴＡＸ\u3000report\t", {"TAX", "report"}},
        {"\"\" \"\"\"", {}},
        {"\uFF02tax\uFF02 tax", {"tax"}},  // a full-width quote folds to a quote, and goes
        {"東京 c++ \"a-b\"", {"東京", "c++", "a-b"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(terms(c.query), c.terms) << c.query;
}

TEST(TextRuleTerms, LongQuestionsKeepEveryDistinctTerm) {
    std::string question;
    // For i = 0 this adds 8 characters; half of them, 4, is the length of t0 in quotes, which is
    // what the size check on match_expr below counts on.
    for (int i = 0; i < 200'000; ++i) question += "t" + std::to_string(i) + " \"t" + std::to_string(i) + "\" ";
    const std::vector<std::string> kept = terms(question);
    // Must stop the test on failure, since back() on an empty vector is undefined.
    ASSERT_EQ(kept.size(), 200'000u);
    EXPECT_EQ(kept.back(), "t199999");
    // Each term once, quoted, joined by " AND ".
    EXPECT_EQ(match_expr(question).size(), question.size() / 2 + 5 * (200'000 - 1));
}

TEST(TextRuleMatch, QuotesEachTermAsOnePhrase) {
    struct Case {
        std::string query;
        std::string expr;
    };
    // Characters of one term stay together in one phrase, with the doubled spaces of segment
    // reduced to one and none at the ends; AND stands only between terms.
    const std::vector<Case> cases = {
        {"東京 report", "\"東 京\" AND \"report\""},
        {"AI硬件", "\"AI 硬 件\""},
        {"-- ?? \"\"", ""},
        {"\uFF02report\uFF02", "\"report\""},
        {"a\"b", "\"ab\""},
        {"x\xC0y", "\"x\uFFFDy\""},
    };
    for (const Case& c : cases) EXPECT_EQ(match_expr(c.query), c.expr) << c.query;
}

TEST(TextRuleMatch, PhraseIsValidWhateverTheTermHolds) {
    // Unlike terms, phrase doubles a quote instead of dropping it, and blank input still gives a
    // pair of quotes.
    EXPECT_EQ(phrase("   "), "\"\"");
    EXPECT_EQ(phrase("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(phrase(std::string("a\0b", 3)), "\"a b\"");
    EXPECT_EQ(phrase("AI硬件"), "\"AI 硬 件\"");
}

}  // namespace

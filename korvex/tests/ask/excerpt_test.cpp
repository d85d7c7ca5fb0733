#include "korvex/ask/excerpt.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_text/chars.hpp"

namespace {

using korvex::ask::excerpt;
using korvex::ask::excerpt_context_chars;

std::string filler(const std::string& word, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += word + " " + std::to_string(1000 + i) + ".5 ";
    return out;
}

// Every passage of the excerpt stands in the text between white space, so no
// word or number of the text is cut.
void expect_whole_words(const std::string& got, const std::string& text) {
    std::istringstream words(text);
    std::string collapsed = " ";
    for (std::string word; words >> word;) collapsed += word + " ";
    std::size_t from = 0;
    for (std::size_t cut = got.find(" ... "); from <= got.size(); cut = got.find(" ... ", from)) {
        const std::string passage = got.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        EXPECT_NE(collapsed.find(" " + passage + " "), std::string::npos) << "cut passage: " << passage;
        if (cut == std::string::npos) break;
        from = cut + 5;
    }
}

TEST(AskExcerpt, PassagesHoldTheWordsAndEndAtWordEdges) {
    const std::string invoice = "Plumbing invoice no. 2291 from Dry Pipes Ltd.\n\n" + filler("labour", 60) +
                                "Total due: 412.80 EUR. Pay within 14 days.";
    const std::string lease = "LEASE. " + filler("clause", 30) + "Monthly rent 1,250 EUR, due on the first day.";
    const struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> words;
        std::vector<std::string> holds;
        std::size_t passages;
    } cases[] = {
        {"words far apart give a passage each",
         invoice,
         {"plumbing", "invoice", "total"},
         {"Plumbing invoice no. 2291", "Total due: 412.80 EUR."},
         2},
        {"a word of the question in another case and with its mark",
         lease,
         {"monthly", "rent?"},
         {"Monthly rent 1,250 EUR, due"},
         1},
        {"a word starts the text's longer word", invoice, {"plumb"}, {"Plumbing invoice"}, 1},
        {"a word inside another word is not it", lease, {"lause", "monthly"}, {"Monthly rent"}, 1},
        {"none of the words: the opening", invoice, {"zebra"}, {"Plumbing invoice no. 2291"}, 1},
        {"Chinese words stand anywhere",
         "租约。" + filler("条款", 40) + "月租9800元，每月一日支付。",
         {"月租"},
         {"月租9800元"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = excerpt(c.text, c.words, 1200);
        for (const auto& part : c.holds) EXPECT_NE(got.find(part), std::string::npos) << got;
        std::size_t passages = 1;
        for (auto at = got.find(" ... "); at != std::string::npos; at = got.find(" ... ", at + 1)) ++passages;
        EXPECT_EQ(passages, c.passages) << got;
        EXPECT_LE(velk_text::to_chars(got).size(), 2 * (2 * excerpt_context_chars + 80)) << got;
        if (c.text.find("租约") == std::string::npos) expect_whole_words(got, c.text);
    }
}

TEST(AskExcerpt, ShortAndEmptyTexts) {
    const std::vector<std::string> words = {"rent"};
    EXPECT_EQ(excerpt("", words, 1200), "");
    EXPECT_EQ(excerpt("  Monthly   rent\n1,250 EUR  ", words, 1200), "Monthly rent 1,250 EUR");
    // One word longer than a passage is all there is to give.
    const std::string long_word(500, 'x');
    EXPECT_EQ(excerpt(long_word, words, 1200), std::string(2 * excerpt_context_chars, 'x'));
    // The budget stops further passages, never the first.
    const std::string far = "alpha " + filler("pad", 80) + "omega";
    EXPECT_EQ(excerpt(far, std::vector<std::string>{"alpha", "omega"}, 10).find("omega"), std::string::npos);
}

}  // namespace

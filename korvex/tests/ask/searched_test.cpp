#include "korvex/ask/searched.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AskSearchedWords, AQuestionIsSearchedByItsContentWords) {
    const struct {
        const char* question;
        const char* searched;
    } cases[] = {
        {"how much is my monthly rent?", "monthly rent?"},
        {"What does my lease say about the deposit", "lease the deposit"},
        {"  When did I pay the PLUMBER\tlast month ", "pay the PLUMBER last month"},
        {"what's in the invoice from May 5?", "in the invoice from May 5?"},
        {"(how) many receipts", "receipts"},
        {"我的月租是多少？", "月租"},
        {"请问 东京塔 在哪里", "东京塔 在"},
        {"monthly rent", "monthly rent"},
        {"how much is it?", "it?"},
        {"what is my", "what is my"},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(korvex::ask::searched_words(c.question), c.searched) << c.question;
}

}  // namespace

/*
 * Checks the shipped label dictionary and the parser that reads such documents. The first test
 * pins the size, a few rows and the question gates of DICTIONARY(), so an edit to the data has to
 * be repeated here. The second feeds Dictionary::parse broken documents and looks for the part of
 * the message that says where the fault lies.
 */
#include "korvex/labels/dictionary.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/support.hpp"
#include "velk_text/chars.hpp"

namespace korvex::labels {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using velk_testing::ok;

// One character from U+4E00 to U+9FFF is enough, so mixed text passes and empty text does not.
bool is_chinese(std::string_view text) {
    for (const char32_t c : velk_text::to_chars(text)) {
        if (c >= 0x4E00 && c <= 0x9FFF) return true;
    }
    return false;
}

TEST(LabelDictionary, TheShippedDictionaryHoldsEveryLabelInBothLanguages) {
    const Dictionary& dictionary = DICTIONARY();
    ASSERT_EQ(dictionary.labels.size(), 1303u);
    std::size_t names = 0;
    for (const auto& [id, words] : dictionary.labels) {
        names += words.en.size() + words.zh.size();
        ASSERT_FALSE(words.en.empty()) << id;
        ASSERT_FALSE(words.zh.empty()) << id;
        for (const auto& zh : words.zh) EXPECT_TRUE(is_chinese(zh)) << id << ": " << zh;
    }
    // The total covers both languages and catches a name added or lost while the number of labels
    // stays the same.
    EXPECT_EQ(names, 2674u);
    // The rule: underscores read as spaces; the rows that differ carry their own names.
    EXPECT_THAT(dictionary.labels.at("adult_cat").en, ElementsAre("adult cat"));
    EXPECT_THAT(dictionary.labels.at("sunset_sunrise").en, ElementsAre("sunset", "sunrise"));
    EXPECT_THAT(dictionary.labels.at("sunset_sunrise").zh, ElementsAre("日落", "日出", "夕阳"));
    EXPECT_THAT(dictionary.labels.at("people").zh, ElementsAre("人物", "人像", "合影", "人"));
    EXPECT_THAT(dictionary.labels.at("balloon_hotair").en, ElementsAre("hot air balloon"));
    EXPECT_THAT(dictionary.labels.at("water_body").en, ElementsAre("water", "lake", "river"));
    EXPECT_FLOAT_EQ(dictionary.question_gates.at("bge_m3_int8").gate, 0.71f);
    EXPECT_FLOAT_EQ(dictionary.question_gates.at("bge_m3_int8").near, 0.03f);
    EXPECT_FLOAT_EQ(dictionary.question_gates.at("e5_small_int8").gate, 0.885f);
    EXPECT_EQ(dictionary.question_gates.at("e5_small_int8").near, 0.0f);
}

TEST(LabelDictionary, RefusesMalformedDocuments) {
    struct Case {
        std::string text;
        std::string says;
    };
    // Messages carry the path to the fault, such as labels.cat.en. A key repeated inside a label
    // is refused, and a gate needs its near value too.
    const Case cases[] = {
        {R"({"version": "x"})", "lacks \"labels\""},
        {R"({"labels": {"cat": {"en": ["cat"]}}})", "labels.cat lacks \"zh\""},
        {R"({"labels": {"cat": {"en": "cat", "zh": []}}})", "labels.cat.en is not a list"},
        {R"({"labels": {"cat": {"en": [1], "zh": []}}})", "not text"},
        {R"({"labels": {"cat": {"en": [], "en": [], "zh": []}}})", "duplicate key \"en\""},
        {R"({"labels": {}, "question_gates": {"m": {"gate": 0.7}}})", "lacks \"near\""},
        {R"({"labels": {}} x)", "syntax error"},
    };
    for (const auto& c : cases) {
        const auto parsed = Dictionary::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_THAT(parsed.error().message, HasSubstr(c.says)) << c.text;
    }
    // Unlike a key repeated within a label, a repeated label is accepted. This document also shows
    // that an empty name list and an unknown key such as count pass, and that question_gates may
    // be absent.
    const auto repeated = ok(Dictionary::parse(
        R"({"labels": {"cat": {"en": ["a"], "zh": []}, "cat": {"en": ["b"], "zh": []}}, "count": 1})"));
    EXPECT_THAT(repeated.labels.at("cat").en, ElementsAre("b")) << "a repeated label keeps its last names";
    EXPECT_TRUE(repeated.question_gates.empty());
}

}  // namespace
}  // namespace korvex::labels

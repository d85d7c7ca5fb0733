/*
 * Pins the exact text that search records turn into: the words for signal kinds, why lists, unread
 * reasons and provenance, plus the rule for when filters count as set. JSON is compared as dumped
 * strings, so key order and the spelling of null matter as much as the values. The tests share no
 * state and can run in any order.
 */
#include "korvex/search/records.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/support.hpp"

namespace {

using namespace korvex::search;
using velk_testing::ok;

TEST(SearchRecords, EachArmMapsToItsWhyWord) {
    const std::vector<std::tuple<SignalKind, std::string_view, std::string_view>> table{
        {SignalKind::filename_path, "FilenamePath", "name"},
        {SignalKind::kind_intent, "KindIntent", "kind"},
        {SignalKind::content_fts, "ContentFts", "words"},
        {SignalKind::content_semantic, "ContentSemantic", "meaning"},
        {SignalKind::clip_image, "ClipImage", "picture"},
        {SignalKind::label, "Label", "label"},
        {SignalKind::place, "Place", "place"},
        {SignalKind::when, "When", "when"},
    };
    for (const auto& [kind, name, word] : table) {
        EXPECT_EQ(to_string(kind), name);
        EXPECT_EQ(to_string(why_of(kind)), word);
    }
}

TEST(SearchRecords, WhyListsRoundTripAndOnlyTheEightWordsRead) {
    // The order here is the order expected in the dump, so writing must keep the caller's order
    // and not sort by enum value or by word.
    const std::vector<Why> all{Why::name, Why::words, Why::meaning, Why::picture,
                               Why::kind, Why::label, Why::place, Why::when};
    const nlohmann::json written = why_list_json(all);
    EXPECT_EQ(written.dump(), R"(["name","words","meaning","picture","kind","label","place","when"])");
    EXPECT_EQ(ok(why_list_from_json(written)), all);

    // Five kinds of bad input: wrong case, an unknown word, an empty word, a number inside the
    // list, and a bare string where a list is expected.
    for (const char* bad : {R"(["Name"])", R"(["names"])", R"([""])", R"([1])", R"("name")"}) {
        const auto read = why_list_from_json(nlohmann::json::parse(bad));
        ASSERT_FALSE(read) << bad;
    }
    EXPECT_THAT(why_from_string("Words").error().message, testing::HasSubstr("\"Words\""));
}

TEST(SearchRecords, UnreadReasonsWriteTheirWordsAndCountsAsPairs) {
    // The casts rely on the reasons being numbered 0 to 5 without gaps. A reason added after them
    // is not covered until this bound grows.
    for (int i = 0; i < 6; ++i) {
        const auto reason = static_cast<UnreadReason>(i);
        EXPECT_EQ(ok(unread_reason_from_string(to_string(reason))), reason);
    }
    EXPECT_EQ(unread_json(std::nullopt).dump(), "null");
    EXPECT_EQ(unread_json(UnreadReason::ocr_found_nothing).dump(), R"("ocr_found_nothing")");
    EXPECT_EQ(unread_counts_json({{UnreadReason::no_reader, 12}, {UnreadReason::waiting_for_ocr, 3}}).dump(),
              R"([["no_reader",12],["waiting_for_ocr",3]])");
    EXPECT_EQ(unread_counts_json({}).dump(), "[]");
}

TEST(SearchRecords, ProvenanceWritesAllThreeKeysInOrder) {
    // The expected key order is not alphabetical, so a plain nlohmann::json object, which sorts
    // its keys, would fail here. JSON has no NaN or infinity; a confidence holding either is
    // written as null, just like an absent one.
    const std::vector<std::pair<std::optional<Provenance>, std::string>> table{
        {Provenance{"pdf_native", std::nullopt, std::nullopt},
         R"({"extraction_type":"pdf_native","ocr_engine":null,"ocr_confidence":null})"},
        {Provenance{"ocr", "tesseract", 0.5},
         R"({"extraction_type":"ocr","ocr_engine":"tesseract","ocr_confidence":0.5})"},
        {Provenance{"ocr", "tesseract", std::numeric_limits<double>::quiet_NaN()},
         R"({"extraction_type":"ocr","ocr_engine":"tesseract","ocr_confidence":null})"},
        {Provenance{"ocr", std::nullopt, std::numeric_limits<double>::infinity()},
         R"({"extraction_type":"ocr","ocr_engine":null,"ocr_confidence":null})"},
        {std::nullopt, "null"},
    };
    for (const auto& [provenance, json] : table) EXPECT_EQ(provenance_json(provenance).dump(), json);
}

TEST(SearchRecords, FiltersAreSetWhenAnyFieldIs) {
    EXPECT_FALSE(SearchFilters{}.any());
    // An empty extension list and a bound of 0 both count as set: what matters is that the
    // optional holds something, not what it holds.
    EXPECT_TRUE(SearchFilters{.extensions = std::vector<std::string>{}}.any());
    EXPECT_TRUE(SearchFilters{.max_created = 0}.any());
}

}  // namespace

// What the enricher reads from a paper's text: the evidence the recognised
// blocks support, and the typed fields its kinds call for.

#include "korvex/enricher/readers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::enricher {
namespace {

TEST(OcrEvidence, DropsTheLinesReadWithLowConfidence) {
    const std::string text = "Total 42.00\r\n  Grand Hotel  \nthanks\nGrand Hotel Lyon\n";
    struct Case {
        const char* name;
        std::optional<std::string> blocks;
        std::string evidence;
    };
    const std::vector<Case> cases = {
        {"no blocks", std::nullopt, text},
        {"empty blocks", "", text},
        {"not JSON", "{not json", text},
        {"an empty array", "[]", text},
        {"every block sure (0.5 is not weak)",
         R"([{"confidence":0.5,"text":"Total 42.00"},{"confidence":0.9,"text":"thanks"}])", text},
        {"a weak block's line goes, trimmed; one that merely holds it stays",
         R"([{"confidence":0.3,"text":"Grand Hotel"}])", "Total 42.00\nthanks\nGrand Hotel Lyon"},
        {"a block's own text is compared untrimmed; lines are joined again all the same",
         R"([{"confidence":0.3,"text":" Grand Hotel"}])", "Total 42.00\n  Grand Hotel  \nthanks\nGrand Hotel Lyon"},
        {"an integer confidence counts", R"([{"confidence":0,"text":"thanks"}])",
         "Total 42.00\n  Grand Hotel  \nGrand Hotel Lyon"},
        {"blocks without a number or a string are passed over",
         R"([{"confidence":"0.1","text":"thanks"},{"confidence":0.1,"text":7},{"text":"thanks"},5])", text},
        // 0.49999999 rounds to 0.5 as a 32-bit float.
        {"compared in single precision",
         R"([{"confidence":0.49999999,"text":"thanks"},{"confidence":0.4999,"text":"Total 42.00"}])",
         "  Grand Hotel  \nthanks\nGrand Hotel Lyon"},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr_evidence_filter(text, c.blocks), c.evidence) << c.name;
}

TEST(FieldsOfAPaper, ItsKindsChooseTheReaders) {
    using db::field_store::NumberWithConfidence;
    using db::field_store::TextWithConfidence;
    const std::string receipt = "Starbucks Coffee #123\n2024-03-05\nLatte  $4.50\nTOTAL $12.50\n";
    const std::string card = "VISA\n4111 1111 1111 1111\nVALID THRU 12/2030";
    const std::vector<ExtractedField> receipt_fields = {
        {"merchant", TextWithConfidence{"Starbucks Coffee #123", 0.9f}, "receipt_v1"},
        {"total", NumberWithConfidence{12.5, 0.95f}, "receipt_v1"},
        {"currency", std::string("USD"), "receipt_v1"},
        {"transaction_date", TextWithConfidence{"2024-03-05", 0.95f}, "receipt_v1"},
    };
    const ExtractedField unknown_card{"card_type", std::string("unknown"), "id_card_v1"};
    struct Case {
        const char* name;
        std::vector<std::string> kinds;
        std::string text;
        std::vector<ExtractedField> fields;
    };
    std::vector<Case> cases = {
        {"a receipt and an invoice read the receipt once", {"kind:invoice", "kind:receipt"}, receipt, receipt_fields},
        {"an invoice alone", {"kind:invoice"}, receipt, receipt_fields},
        {"receipt fields come before identity fields", {"kind:id_card", "kind:receipt"}, receipt, receipt_fields},
        {"kinds without a reader", {"kind:passport", "kind:drivers_license", "kind:receipts"}, receipt, {}},
        {"an identity paper with nothing found still has its type", {"kind:id_card"}, "", {unknown_card}},
        {"a payment card keeps only its last four digits",
         {"kind:id_card"},
         card,
         {{"document_number", TextWithConfidence{"1111", 0.99f}, "id_card_v1"},
          {"expiry_date", TextWithConfidence{"2030-12-01", 0.99f}, "id_card_v1"},
          {"card_type", std::string("credit_card"), "id_card_v1"}}},
        {"a passport's number is kept whole",
         {"kind:id_card"},
         "PASSPORT\nP12345678",
         {{"document_number", TextWithConfidence{"P12345678", 0.9f}, "id_card_v1"},
          {"card_type", std::string("passport"), "id_card_v1"}}},
    };
    cases[2].fields.push_back(unknown_card);
    for (const auto& c : cases) {
        std::vector<store::SystemTag> tags;
        for (const auto& kind : c.kinds) tags.push_back({kind, "kinds_e5", 0.8f});
        EXPECT_EQ(extract_fields_for(tags, c.text), c.fields) << c.name;
    }
}

}  // namespace
}  // namespace korvex::enricher

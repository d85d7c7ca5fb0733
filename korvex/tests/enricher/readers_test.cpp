// What the enricher reads from a paper's text: the evidence the recognised
// blocks support.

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

}  // namespace
}  // namespace korvex::enricher

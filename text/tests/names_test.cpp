/*
 * Checks which characters visible_name removes from a name and which it must leave, comparing
 * whole results so that a lost neighbour shows too.
 */
#include "velk_text/names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using velk_text::visible_name;

// U+200D and U+200C are as invisible as the removed U+200B, yet stay: emoji sequences and Persian
// spelling depend on them. \xC2\x85 is U+0085 in UTF-8, so it goes as one control character, while
// a lone \xFF leaves U+FFFD.
TEST(TextNames, VisibleNamesLoseWhatReordersOrHidesText) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"right-to-left override", "invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"embeddings and pop", "\u202Aa\u202Bb\u202Cc\u202Dd", "abcd"},
        {"isolates", "\u2066l\u2067r\u2068f\u2069", "lrf"},
        {"marks", "\u200Ex\u200Fy\u061Cz", "xyz"},
        {"separators", "Pixel\u20289\u2029", "Pixel9"},
        {"zero width and format", "pay\u200Bpal\u2060\uFEFF\u00AD\u180E\u2061\u206A\uFFF9", "paypal"},
        {"controls", "a\tb\nc\x7F\xC2\x85\x01", "abc"},
        {"joiners stay", "\U0001F468\u200D\U0001F469 \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645",
         "\U0001F468\u200D\U0001F469 \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
        {"variation selector stays", "\u2764\uFE0F", "\u2764\uFE0F"},
        {"right-to-left letters stay", "\u05E9\u05DC\u05D5\u05DD.pdf", "\u05E9\u05DC\u05D5\u05DD.pdf"},
        {"malformed bytes", "a\xFF", "a\uFFFD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_name(c.in), c.out) << c.name;
}

}  // namespace

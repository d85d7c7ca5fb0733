/*
 * Pins how typed text is cut into pieces at white space and how it is quoted for display, byte for
 * byte, including input that is not valid UTF-8.
 */
#include "drusk/typed_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drusk::typed_text {
namespace {

TEST(TypedText, SplitsAtUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::vector<std::string_view> pieces;
    };
    // Runs of white space yield no empty pieces, and text of nothing else yields no pieces.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"one", {"one"}},
        {"  one  two ", {"one", "two"}},
        {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
        // Zero-width and joiner characters are not white space; nor is a stray byte.
        {"a\u200bb c\u2060d", {"a\u200bb", "c\u2060d"}},
        {"a\xa0 b\xc2", {"a\xa0", "b\xc2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_at_white_space(c.text), c.pieces) << c.text;
}

TEST(TypedText, QuotesExactlyWhatWasTyped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"word,", "\"word,\""},
        {"caf\u00e9", "\"caf\u00e9\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"a\x01\x7f\u00ad\u200b\ufeff", "\"a\\u{1}\\u{7f}\\u{ad}\\u{200b}\\u{feff}\""},
        {"\xff\xc3", "\"\\x{ff}\\x{c3}\""},
    };
    for (const auto& [typed, shown] : cases) EXPECT_EQ(typed_text::quoted(typed), shown) << typed;
}

}  // namespace
}  // namespace drusk::typed_text

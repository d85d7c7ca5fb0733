/*
 * Checks that the helpers reading UTF-8 bytes agree with those working on decoded characters, and
 * that both give the written answers. Each trimming case runs three ways, so a failure shows which
 * one went astray. Trimming, decoding and case mapping share one rule: malformed bytes become
 * U+FFFD and the text after them is still read.
 */
#include "velk_text/chars.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velk_text;

// Trimming walks the bytes once; it must answer exactly what trimming the
// characters does (to_chars, trim, to_utf8), malformed bytes included.
TEST(TextChars, TrimmingTheBytesAnswersAsTrimmingTheCharacters) {
    struct Case {
        std::string_view name;
        std::string in;
        std::string out;
    };
    // A lead byte must not swallow the space after it: in "x\xC2 " the space is no continuation
    // byte, so \xC2 alone becomes U+FFFD and the space is still trimmed. The NUL case passes its
    // length, 5, because a plain literal would end at the first NUL.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"only spaces", " \t\r\n\v\f\u00a0\u3000\u0085", ""},
        {"ascii kept inside", "  two  words\t", "two  words"},
        {"Unicode spaces at both ends", "\u2003\u00a0text\u202f\u205f", "text"},
        {"line and paragraph separators", "\u2028a\u2029", "a"},
        {"a zero-width space is no White_Space", "\u200bword\u200b", "\u200bword\u200b"},
        {"control characters that are not spaces stay", "\x01 text \x1f", "\x01 text \x1f"},
        {"NUL stays", std::string("\0 a \0", 5), std::string("\0 a \0", 5)},
        {"combining marks after the last letter stay", " e\u0301\u0308 ", "e\u0301\u0308"},
        {"a leading combining mark stays", "\u0301a ", "\u0301a"},
        {"CJK with ideographic spaces", "\u3000東京\u3000都\u3000", "東京\u3000都"},
        {"astral characters", " \U0001F600x\U0001D11E ", "\U0001F600x\U0001D11E"},
        {"a genuine U+FFFD stays as it is", " \uFFFD ", "\uFFFD"},
        {"a stray continuation byte reads as U+FFFD", " \x80 ok ", "\uFFFD ok"},
        {"a truncated sequence at the end", "ok \xE2\x80", "ok \uFFFD"},
        {"a truncated sequence before a space", "\xE2\x80 ok", "\uFFFD ok"},
        {"malformed bytes inside a kept run", "a\xC0\xAF b\xED\xA0\x80" "c",
         "a\uFFFD\uFFFD b\uFFFD\uFFFD\uFFFD" "c"},
        {"bytes never valid in UTF-8", "\xFF\xFE x", "\uFFFD\uFFFD x"},
        {"a space's bytes broken in half", "x\xC2 ", "x\uFFFD"},
        {"a lead byte eating no space", "\xE3 \xE3", "\uFFFD \uFFFD"},
    };
    for (const Case& c : cases) {
        const std::string by_characters = to_utf8(trim_space(std::u32string_view(to_chars(c.in))));
        EXPECT_EQ(by_characters, c.out) << c.name;
        EXPECT_EQ(trim_space(c.in), c.out) << c.name;
        std::string in_place(c.in);
        trim_space_in_place(in_place);
        EXPECT_EQ(in_place, c.out) << c.name;
    }
}

TEST(TextChars, NextCharReadsAsToChars) {
    const std::string text = "a\u00e9\xE2\x80 \U0001F600\xFF\u6771";
    std::u32string read;
    // The loop has no step of its own: next_char must move `at` past what it read, or the loop
    // never ends. \xE2\x80 yields one U+FFFD and leaves the space, so seven characters come out.
    for (std::size_t at = 0; at < text.size();) read.push_back(next_char(text, at));
    EXPECT_EQ(read, to_chars(text));
    EXPECT_EQ(read, (std::u32string{U'a', U'é', replacement_char, U' ', U'\U0001F600', replacement_char, U'東'}));
}

TEST(TextChars, LowerTextIsTheFullMappingOfEachCharacter) {
    EXPECT_EQ(lower_text("ÄRZTE Straße ΣΑΣ İ"), "ärzte straße σασ i\u0307");
    EXPECT_EQ(lower_text("东京 ＡＢ"), "东京 ａｂ");
    EXPECT_EQ(lower_text("x\xFF"), "x\uFFFD");
}

TEST(TextChars, UpperTextIsTheFullMappingOfEachCharacter) {
    // ß and ﬁ each become two letters, so the result can hold more characters than the input.
    EXPECT_EQ(upper_text("Passport straße ﬁle ſep σς"), "PASSPORT STRASSE FILE SEP ΣΣ");
    EXPECT_EQ(upper_text("身份证 abc ａｂ"), "身份证 ABC ＡＢ");
    EXPECT_EQ(upper_text("x\xFF"), "X\uFFFD");
}

}  // namespace

/*
 * Decodes, counts and writes UTF-8 and answers class questions about single code points. char_at
 * reads continuation bytes without checking them, so a text has to pass first_invalid_utf8 before
 * it is walked. The class tests with an ASCII branch settle those characters by range and hand the
 * rest to ICU's property lookups. Nothing here keeps state between calls.
 */
#include "vector/tokenizer_unicode.hpp"

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace korvex::vector::tokenizer {

// Keeps the payload bits of the lead byte, then shifts in six bits from each byte that follows. E4
// BD A0 starts as 4, becomes 0x13d and ends as U+4F60 with length 3. `at` must be below
// text.size() and on a lead byte.
Char char_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_length(lead);
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    return {value, length};
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts characters.
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
    return count;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

std::size_t first_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = base::next_utf8(text, i);
        if (!step.valid) return i;
        i += step.length;
    }
    return std::string_view::npos;
}

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
    // Setting bit 0x20 folds capitals onto small letters, and the neighbours stay outside: '@'
    // becomes 0x60 and '[' becomes 0x7b.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return u_isUAlphabetic(static_cast<UChar32>(c)) || is_numeric(c);
}

bool is_punctuation(char32_t c) {
    // ASCII needs its own ranges because u_ispunct covers only the P categories and would refuse
    // symbols such as '$' and '+'.
    if (c < 0x80)
        return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
               (c >= 0x7b && c <= 0x7e);
    return u_ispunct(static_cast<UChar32>(c));
}

bool is_other(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: return true;
        default: return false;
    }
}

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x20000 && c <= 0x2a6df) ||
           (c >= 0x2a700 && c <= 0x2b73f) || (c >= 0x2b740 && c <= 0x2b81f) || (c >= 0x2b920 && c <= 0x2ceaf) ||
           (c >= 0xf900 && c <= 0xfaff) || (c >= 0x2f800 && c <= 0x2fa1f);
}

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
        return;
    }
    // The one character whose full lowercase is two characters.
    if (c == 0x130) {
        out += "i\u0307";
        return;
    }
    // u_tolower maps one code point to one code point, so it could not give the two characters
    // written for U+0130 above.
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

}  // namespace korvex::vector::tokenizer

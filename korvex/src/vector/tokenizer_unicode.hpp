#pragma once
// The character classes and case rule tokenizer.json's components are written
// against. They follow the Rust standard library's definitions, which the
// format's reference implementation uses (char::is_whitespace is Unicode's
// White_Space, char::is_numeric the N categories, and so on), looked up in
// ICU. Every function takes text already known to be valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex::vector::tokenizer {

struct Char {
    char32_t value;
    std::size_t length;  // bytes in the UTF-8 form
};

// The character starting at text[at]; text must be valid UTF-8 there.
Char char_at(std::string_view text, std::size_t at);

// Bytes of the character whose first byte is `lead`.
inline std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xe0) return 2;
    if (lead < 0xf0) return 3;
    return 4;
}

std::size_t char_count(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// The first invalid byte of text, or npos when it is all valid UTF-8.
std::size_t first_invalid_utf8(std::string_view text);

bool is_whitespace(char32_t c);       // White_Space
bool is_numeric(char32_t c);          // Nd, Nl, No
bool is_alphanumeric(char32_t c);     // Alphabetic or numeric
bool is_punctuation(char32_t c);      // ASCII punctuation (which counts $+<=>^`|~) or a P category
bool is_other(char32_t c);            // a C category: control, format, surrogate, private use, unassigned
bool is_nonspacing_mark(char32_t c);  // Mn
bool is_cjk_ideograph(char32_t c);    // the CJK ideograph blocks BERT puts spaces around

// Appends c lowercased one character at a time, as char::to_lowercase does:
// no context rules (a final sigma stays σ), and İ becomes i + U+0307.
void append_lowercase(std::string& out, char32_t c);

}  // namespace korvex::vector::tokenizer

#pragma once
// Characters of UTF-8 text as the text rule sees them: Unicode scalar values,
// with each malformed byte sequence read as one U+FFFD, so that no input can
// make the rule fail or emit invalid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk_text {

inline constexpr char32_t replacement_char = U'\uFFFD';

// Not a surrogate and within U+10FFFF.
constexpr bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The character starting at byte `at`, moving `at` past it; `at` must be
// below utf8.size(). Reads as to_chars does, without building the string.
char32_t next_char(std::string_view utf8, std::size_t& at);
std::u32string to_chars(std::string_view utf8);
void append_char(std::string& out, char32_t c);  // a surrogate or out-of-range value is written as U+FFFD
std::string to_utf8(std::u32string_view chars);

// The White_Space property.
bool is_space(char32_t c);

// Without White_Space characters at either end.
std::u32string_view trim_space(std::u32string_view chars);
std::string trim_space(std::string_view utf8);
// The same in the text's own storage: a long text is not copied for the
// spaces at its ends.
void trim_space_in_place(std::string& utf8);

// The full lower-case mapping of one character, without context (so a
// final capital sigma maps to σ, and İ to i followed by U+0307).
std::u32string lower(char32_t c);
// Every character of the text replaced by its full lower-case mapping:
// "ÄRZTE Straße" -> "ärzte straße".
std::string lower_text(std::string_view utf8);
// Every character replaced by its full upper-case mapping: "straße" -> "STRASSE".
std::string upper_text(std::string_view utf8);

}  // namespace velk_text

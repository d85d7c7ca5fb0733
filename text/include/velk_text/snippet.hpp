#pragma once
// One line of text around the first place a query's terms stand, with the
// hits marked. Positions and lengths count characters (Unicode scalar
// values). Nothing here fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk_text {

struct SnippetStyle {
    std::string open;      // before each marked hit
    std::string close;     // after each marked hit
    std::string ellipsis;  // where the line cuts the text
    std::size_t width = 0;  // characters of text in the line
    std::size_t lead = 0;   // characters of context before the first hit
    bool prefix = false;    // a term may match the start of a longer word
};

// How much of a long text snippet() reads before it looks deeper.
inline constexpr std::size_t snippet_head_chars = 60'000;
// How far past the deeper hit the deeper window runs, beyond the width.
inline constexpr std::size_t snippet_tail_slack = 64;

// The window of `width` characters around the first hit of the query's terms
// in the text, white space collapsed to single spaces, hits marked. Terms
// match whole words (their start only with `prefix`), longest first, without
// regard to case or fold; a term of an unspaced script matches anywhere.
std::string line_of(std::string_view text, std::string_view query, const SnippetStyle& style);

// line_of of a text that `head` begins, when the head alone decides it: none
// when the line had to read to the head's end, where the rest of the text
// could change it.
std::optional<std::string> line_of_head(std::string_view head, std::string_view query, const SnippetStyle& style);

// line_of over at most the text's first 60,000 characters; when nothing is
// marked there, one window around the first raw, case-insensitive occurrence
// of a term further on, whatever the text's length.
std::string snippet(std::string_view text, std::string_view query, const SnippetStyle& style);

}  // namespace velk_text

#pragma once
// Cuts a text into overlapping passages for the meaning model, whose input is
// short. Length is measured in weight units rather than characters, so that a
// passage of Chinese and one of English hold about as much meaning: a
// character of a script written without spaces (velk_text::is_segmented)
// weighs 1, any other 0.25. A passage ends, where it can, just after white
// space or an unspaced-script character, never in the first half of its
// window; consecutive passages share a little text so a sentence cut at a
// border is still seen whole once. A long text is sampled evenly down to a
// fixed number of passages, always keeping its first and last.
//
// Offsets count Unicode scalar values. Nothing here fails or allocates per
// character; any number of threads may call it.

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvex::embed::chunk {

// What the embedding pass asks for: windows of 512 units (2,048 characters of
// spaced scripts, 512 of unspaced ones), 32 units shared, 24 passages a file.
inline constexpr std::size_t passage_units = 512;
inline constexpr std::size_t passage_overlap_units = 32;
inline constexpr std::size_t passages_per_file = 24;

// Characters [start, end) of the text.
struct Span {
    std::size_t start;
    std::size_t end;
    bool operator==(const Span&) const = default;
};

// The passages of `text`, in order, covering it from its first character to
// its last; none when it is empty or white space only. Each holds at most
// max(max_units, 8) units (a single character always fits), and each shares
// at most min(overlap_units, that budget / 2) units with the one before. When
// there are more than `cap` (and cap > 0), `cap` of them are kept, spread
// evenly from the first to the last.
std::vector<Span> passages(std::u32string_view text, std::size_t max_units, std::size_t overlap_units, std::size_t cap);

// The same over UTF-8 text, read as velk_text::to_chars reads it (a stray
// byte or a cut-off sequence is one U+FFFD); offsets are still in
// characters, not bytes.
std::vector<Span> passages(std::string_view utf8, std::size_t max_units, std::size_t overlap_units, std::size_t cap);

}  // namespace korvex::embed::chunk

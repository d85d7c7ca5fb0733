#pragma once
// The words of a file a fact hands to the model: the passages of its text
// around the question's words. A search snippet is a display line, cut
// wherever its width ends, even inside "412.80"; a model that reads such a
// cut reads a wrong amount. A passage here begins and ends at a word's edge
// (white space, or beside a character of a script written without spaces),
// so no word or number is ever cut, and it holds the word it was made for.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvex::ask {

// How many characters of text a passage keeps on either side of its word,
// before it moves out to the nearest word edge.
inline constexpr std::size_t excerpt_context_chars = 160;

// Passages around the first place each word stands in the text, white space
// collapsed, overlapping ones merged, in text order, joined by " ... ". Words
// match without regard to case or fold, at the start of a word of the text (a
// Chinese word anywhere); a passage takes the whole word it found. Passages
// stop being added once `most_chars` characters are given. A text holding
// none of the words gives its opening, cut at a word edge. Characters are
// Unicode scalar values.
std::string excerpt(std::string_view text, std::span<const std::string> words, std::size_t most_chars);

}  // namespace korvex::ask

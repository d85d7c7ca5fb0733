#pragma once
// A web page's markup as plain text, as a terminal HTML dumper shows it
// without line wrapping: the head, scripts, styles and templates dropped;
// each block element on lines of its own (paragraphs and headings with a
// blank line around them, list items after "* "); entities decoded; runs of
// white space inside text collapsed. Runs inside korvex-reader: the markup
// is outside input.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex::extractor::html_text {

inline constexpr std::size_t max_page_bytes = std::size_t{64} << 20;

std::string html_to_text(std::string_view html);

}  // namespace korvex::extractor::html_text

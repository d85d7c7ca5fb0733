#pragma once
// Text a person typed or pasted: splitting it at Unicode white space, and
// showing a piece of it back exactly as it was typed.

#include <string>
#include <string_view>
#include <vector>

namespace drusk::typed_text {

// The runs of text between Unicode white space (spaces, tabs, line breaks,
// no-break spaces and the other space characters); none are empty.
std::vector<std::string_view> split_at_white_space(std::string_view text);

// `text` between double quotes, with '"' and '\' escaped by a backslash and
// every character that does not print (controls, invisible format characters)
// written as \u{hex}; a byte that is not UTF-8 is written as \x{hex}.
std::string quoted(std::string_view text);

}  // namespace drusk::typed_text

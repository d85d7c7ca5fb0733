#pragma once
// Which extraction type a file gets: the word stored in
// file_content.extraction_type, decided by the file's extension alone.

#include <span>
#include <string_view>

namespace korvex::extractor {

// The 52 prose and code extensions the plain-text reader serves.
std::span<const std::string_view> plain_text_extensions();
bool is_plain_text_extension(std::string_view extension);

// Compares byte for byte: callers pass the ASCII-lower-cased extension
// without its dot, so "JPG" falls through to "txt_read". The two-part forms
// "tar.gz" and "tar.bz2" are archives too.
std::string_view extraction_type_for(std::string_view extension);

}  // namespace korvex::extractor

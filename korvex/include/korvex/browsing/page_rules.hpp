#pragma once
// The reading memory's rules for a page: the domain and site of its address,
// and the stored snippet and word count of its text. Pure functions; none
// fails. The store that keeps pages in korvex.db is korvex/browsing/store.hpp;
// the form of a kept page's copy is korvex/db/page_copies.hpp.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::browsing {

// The host of an address: after the first "://" (the scheme before it only
// ASCII letters, digits, "+", "." and "-"), up to the path, query or fragment,
// without user information or port, lower-cased, less one leading "www.".
// Empty when there is no such scheme.
std::string domain_of(std::string_view url);

// The site a host belongs to: its last two labels ("news.example.com" ->
// "example.com"), or three when the last is two bytes and the one before is
// a second-level label of a country ("co", "ac", "or", "ne", "go", "com",
// "net", "org", "gov", "edu": "www.bbc.co.uk" -> "bbc.co.uk"). Empty labels
// are dropped; a host of fewer than three labels is its labels as they are.
std::string site_of(std::string_view host);

// The text on one line (white-space runs made single spaces, none at either
// end), cut to its first 200 characters.
std::string snippet_of(std::string_view text);

// The words of the text as the text rule sees them: each character of an
// unspaced script is one, and a piece of only punctuation is none.
std::int64_t word_count(std::string_view text);

}  // namespace korvex::browsing

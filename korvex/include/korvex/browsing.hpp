#pragma once
// The reading memory's text rules: the name and form of a remembered page's
// Markdown copy, the domain and site of an address, and the stored snippet and
// word count of a page's text. Pure functions; none fails. The store that
// keeps pages in korvex.db is korvex/browsing/store.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::browsing {

// The copy's path under the folder that holds korvex.db: "browsing/" and two
// FNV-1a hashes of the address's UTF-16 code units (the standard offset basis,
// then the prime as the basis), 8 lower-case hex digits each, and ".md". The
// address is taken exactly as given.
std::string page_path(std::string_view url);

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

// A copy's whole content: "# title", a blank line, "<url>", a blank line,
// the (already masked) text and a line break.
std::string copy_content(std::string_view title, std::string_view url, std::string_view masked_text);

// The page text a copy holds: what follows its second blank-line separator,
// trailing white space removed; empty when the content has no such part.
// Every reader of copies (the store, the index rebuild, the masking pass)
// reads them through this.
std::string copy_body(std::string_view content);

// The largest copy that is read back.
inline constexpr std::size_t copy_read_most = 256u << 20;

}  // namespace korvex::browsing

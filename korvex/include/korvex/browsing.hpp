#pragma once
// The reading memory of the in-app web tabs: pages read and kept, in
// korvex.db. So far the rule that names a page's site.

#include <string>
#include <string_view>

namespace korvex::browsing {

// The site a host belongs to: its last two labels ("news.example.com" ->
// "example.com"), or three when the last is two bytes and the one before is
// a second-level label of a country ("co", "ac", "or", "ne", "go", "com",
// "net", "org", "gov", "edu": "www.bbc.co.uk" -> "bbc.co.uk"). Empty labels
// are dropped; a host of fewer than three labels is its labels as they are.
std::string site_of(std::string_view host);

}  // namespace korvex::browsing

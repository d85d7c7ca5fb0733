#pragma once
// The Markdown copies of kept pages, beside korvex.db: where a page's copy
// lives and what it holds. The reading memory writes them; every reader (its
// store, the index rebuild, the masking pass over the engine's tables) reads
// them through these rules. Pure functions; none fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex::db::page_copies {

// The copy's path under the folder that holds korvex.db: "browsing/" and two
// FNV-1a hashes of the address's UTF-16 code units (the standard offset basis,
// then the prime as the basis), 8 lower-case hex digits each, and ".md". The
// address is taken exactly as given.
std::string page_path(std::string_view url);

// A copy's whole content: "# title", a blank line, "<url>", a blank line,
// the (already masked) text and a line break.
std::string copy_content(std::string_view title, std::string_view url, std::string_view masked_text);

// The page text a copy holds: what follows its second blank-line separator,
// trailing white space removed; empty when the content has no such part.
std::string copy_body(std::string_view content);

// The largest copy that is read back.
inline constexpr std::size_t copy_read_most = 256u << 20;

}  // namespace korvex::db::page_copies

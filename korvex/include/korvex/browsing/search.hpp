#pragma once
// Finding pages of the reading memory by their words: kept pages and the
// person's notes (search_kept), or pages read and watched (search_read). The
// words become one match expression by the text rule; hits are ranked by
// bm25, best first, and each carries a one-line snippet with the words marked
// "<b>"…"</b>", cut from the note, else the page's copy, else the stored
// snippet. Snippets hold page text: the interface builds them from text split
// on the marks, never as markup. Read only.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/browsing/store.hpp"
#include "velk_text/snippet.hpp"

namespace korvex::browsing {

struct Found {
    std::int64_t id = 0;
    std::string url, title, domain, snippet;
    std::string note;  // the note whose words matched; empty when the page's own did
    std::int64_t kept_at = 0;
    bool operator==(const Found&) const = default;
};

struct Read {
    std::string url, title, domain, snippet, kind;
    std::int64_t seconds = 0, duration = 0, position = 0;
    std::string channel;
    std::int64_t last_at = 0;
    bool kept = false;
    bool operator==(const Read&) const = default;
};

nlohmann::ordered_json to_json(const Found& found);
nlohmann::ordered_json to_json(const Read& read);

// The snippet style of both searches.
velk_text::SnippetStyle snippet_style();

// Notes ("commenting" marks, on kept pages or not) first, then kept pages by
// their title and words; a page once, with its best matching note if any.
// Words without a term answer nothing without asking the database.
base::Result<std::vector<Found>> search_kept(Connection& connection, const Folder& folder, std::string_view words,
                                             std::int64_t limit);
// Pages with a reading, by their title and words.
base::Result<std::vector<Read>> search_read(Connection& connection, const Folder& folder, std::string_view words,
                                            std::int64_t limit);

}  // namespace korvex::browsing

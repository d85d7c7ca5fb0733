#pragma once
// The companion browser's page archive, read only: `web_archive.db` (a
// `pages` table and its full-text table `pages_fts`) and a Markdown file per
// page beside it. The companion browser writes it; this never creates,
// changes or locks it for writing. Every call opens its own read-only
// connection and closes it before returning, so calls share nothing.
//
// Errors are plain texts, shown to the person unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"

namespace velk_terminal::browser::archive {

template <class T>
using Answer = std::expected<T, std::string>;

inline constexpr std::size_t recent_cap = 50;
inline constexpr std::size_t search_cap = 100;
// A page's text file larger than this is refused, not read.
inline constexpr std::size_t content_cap = 16 * 1024 * 1024;

struct WebPage {
    std::int64_t id = 0;
    std::string url;
    std::string title;
    std::string domain;
    std::string snippet;
    std::string content_path;
    std::int64_t word_count = 0;
    std::int64_t indexed_at = 0;
    std::string format;
};

struct ArchivedPageContent {
    WebPage page;
    std::string content;  // the text without its front matter
};

struct SearchResult {
    std::vector<WebPage> pages;  // "total" is their number
};

// The interface's records, members in their fixed order.
nlohmann::ordered_json to_json(const WebPage& page);
nlohmann::ordered_json to_json(const ArchivedPageContent& page);
nlohmann::ordered_json to_json(const SearchResult& result);

// $XDG_DATA_HOME (else ~/.local/share) + "Velk Browser/web_archive.db"; none
// without either.
std::optional<std::filesystem::path> resolve_db_path();

// The archive at `db`, read-only, never created, waiting up to 5 s on a lock.
Answer<base::sqlite::Connection> open_readonly(const std::optional<std::filesystem::path>& db);

// One row of the page columns, by position; a null anywhere is an error.
base::Result<WebPage> row_to_page(const base::sqlite::Statement& row);

// The number of pages; 0 on every failure.
std::int64_t count_pages(const std::optional<std::filesystem::path>& db);
// The newest pages first, at most `limit` clamped into 0..50.
Answer<std::vector<WebPage>> recent_pages(const std::optional<std::filesystem::path>& db, std::int64_t limit);
// Full-text match ranked by bm25, at most `limit` clamped into 0..100. A
// query that is not full-text syntax (or an archive without `pages_fts`)
// falls back to a case-insensitive substring match of title and snippet,
// where every character of the query stands for itself.
Answer<SearchResult> search_pages(const std::optional<std::filesystem::path>& db, std::string_view query,
                                  std::int64_t limit);
// The page stored under exactly `url` with its text; none when there is none.
Answer<std::optional<ArchivedPageContent>> get_page_content(const std::optional<std::filesystem::path>& db,
                                                            std::string_view url);
// A page's text without front matter. The path comes from the archive, which
// web pages fill: it must be relative, without "..", and lead (links
// followed) to a regular file inside the archive's folder, at most 16 MiB.
Answer<std::string> read_content_file(const std::optional<std::filesystem::path>& db, std::string_view content_path);

// The body after a front matter of "---" lines ("\n" or "\r\n" ends), or the
// whole text when it opens none or never closes it.
std::string_view strip_front_matter(std::string_view text);

}  // namespace velk_terminal::browser::archive

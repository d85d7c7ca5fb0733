#pragma once
// The reading memory of the in-app web tabs, in korvex.db: the pages read,
// watched and kept (`pages`, one row per address, with a Markdown copy of the
// page's masked words under "browsing/"), how each was read (`readings`), and
// what the person did with it (`marks`: keeps, likes, notes, passages). Apart
// from the file catalogue: no row here refers to `files`.
//
// Plain synchronous functions over a connection the caller opened (foreign
// keys on: deleting a page takes its reading, marks and index entries with
// it) and, where a copy is touched, the folder that holds korvex.db. Copies
// are written 0600 under a 0700 "browsing/" folder, through a temporary file
// and a rename. Page text is masked (korvex::secrets) before it reaches the
// copy, the snippet, the word count or the full-text index; titles and
// addresses are kept as given. The searches are korvex/browsing/search.hpp.
//
// Every "insert unless one exists" is a single statement or an immediate
// transaction, so callers on other connections can never make two keeps, two
// likes, two page notes or two marks of one passage. Otherwise statements
// commit on their own: a failure part-way leaves the earlier steps, and the
// next write_page of the address repairs the row and its entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::browsing {

using Connection = base::sqlite::Connection;
using Folder = std::filesystem::path;

// The refusals of mark_passage, in the order it tests them.
inline constexpr std::string_view no_words_chosen = "No words are chosen.";
inline constexpr std::string_view passage_too_long = "Too long a passage to mark.";
inline constexpr std::string_view page_not_kept = "The page is not kept.";
// Characters of a trimmed passage that can be marked; of its surroundings kept.
inline constexpr std::size_t passage_most = 2000;
inline constexpr std::size_t quote_context = 32;

struct Page {
    std::string url;
    std::string title;
    std::string text;
    std::int64_t at = 0;
};

struct Reading {
    std::string url;
    std::string title;
    std::string kind;  // "page", "video" or "audio", stored as given
    std::string channel;
    std::optional<std::string> text;
    std::int64_t seconds = 0;
    std::int64_t duration = 0;
    std::int64_t position = 0;
    std::int64_t at = 0;
    bool new_visit = false;  // opens a visit rather than continuing one
};

struct KeptPage {
    std::int64_t id = 0;
    std::string url, title, domain, snippet;
    std::int64_t kept_at = 0;
    bool liked = false;
    std::string note;
    bool operator==(const KeptPage&) const = default;
};

struct Copy {
    std::string url, title, domain, text;
    std::int64_t at = 0;
    bool kept = false;
    bool operator==(const Copy&) const = default;
};

// Where a passage stands: its words and what surrounds them.
struct Quote {
    std::string exact, prefix, suffix;
    bool operator==(const Quote&) const = default;
};

struct Passage {
    std::string id;
    Quote quote;
    std::string note;
    std::int64_t at = 0;
    bool operator==(const Passage&) const = default;
};

struct Marks {
    bool kept = false;
    bool liked = false;
    std::string note;
    bool operator==(const Marks&) const = default;
};

struct Visit {
    std::string url, title, domain, snippet, kind;
    std::int64_t seconds = 0, duration = 0, position = 0;
    std::string channel;
    std::int64_t at = 0;
    bool read = false, kept = false, liked = false;
    std::string note;
    std::int64_t highlights = 0;
    bool operator==(const Visit&) const = default;
};

nlohmann::ordered_json to_json(const KeptPage& page);
nlohmann::ordered_json to_json(const Copy& copy);
nlohmann::ordered_json to_json(const Quote& quote);
nlohmann::ordered_json to_json(const Passage& passage);
nlohmann::ordered_json to_json(const Marks& marks);
nlohmann::ordered_json to_json(const Visit& visit);
// "exact" is required (the error names it); "prefix" and "suffix" default to
// empty; other keys are ignored.
base::Result<Quote> quote_from_json(const nlohmann::json& json);
// The selector text of a quote: compact JSON, keys in order, only what JSON
// requires escaped, so one passage always gives one text.
std::string selector_of(const Quote& quote);

// Writes the copy, then the row (kept id and format) and its index entry;
// answers pages.id. A copy that cannot be written leaves the tables untouched.
base::Result<std::int64_t> write_page(Connection& connection, const Folder& folder, const Page& page);
// write_page, and a keep when the page has none.
base::Result<std::int64_t> keep_page(Connection& connection, const Folder& folder, const Page& page);
// Keeps a page already remembered; false (nothing written) for an unknown one.
base::Result<bool> keep_known(Connection& connection, std::string_view url, std::int64_t at);
// Takes the keep away; the page and its copy go when no mark and no reading is left.
base::Result<void> unkeep(Connection& connection, const Folder& folder, std::string_view url);
base::Result<bool> is_kept(Connection& connection, std::string_view url);
// Kept pages, newest copy first.
base::Result<std::vector<KeptPage>> kept_pages(Connection& connection, std::int64_t limit);
// The page and the words its copy holds; none for an unknown page. An
// unreadable copy is an empty text.
base::Result<std::optional<Copy>> copy_of(Connection& connection, const Folder& folder, std::string_view url);

// Records one report of reading or playing. A continuing report of a page
// without a reading changes nothing; a new visit of an unmarked page rewrites
// its copy with the text it brings.
base::Result<void> remember_read(Connection& connection, const Folder& folder, const Reading& reading);
base::Result<bool> is_read(Connection& connection, std::string_view url);
// Takes the reading away; the page and its copy go when it has no mark.
base::Result<void> forget_read(Connection& connection, const Folder& folder, std::string_view url);
// Addresses of read pages on the site or its subdomains (leading "www."s
// dropped, compared literally, in no order).
base::Result<std::vector<std::string>> site_reads(Connection& connection, std::string_view site);
// forget_read of each; the first failure stops it. Answers how many.
base::Result<std::int64_t> forget_site(Connection& connection, const Folder& folder, std::string_view site);
// Pages with a reading or a mark, latest first.
base::Result<std::vector<Visit>> web_history(Connection& connection, std::int64_t limit);

// ---- what was read lately ----
// A page's shown title below is its title, else its domain.

// Readings last touched in [start_s, end_s), the latest first, at most `limit`.
struct RecentReading {
    std::string url, title, domain, kind, channel;
    std::int64_t last_at = 0;
};
base::Result<std::vector<RecentReading>> readings_between(Connection& connection, std::int64_t start_s,
                                                          std::int64_t end_s, std::int64_t limit);
// Pages kept in [start_s, end_s), by their latest keep, the latest first.
struct KeptAt {
    std::string url, title, domain;
    std::int64_t at = 0;
};
base::Result<std::vector<KeptAt>> kept_between(Connection& connection, std::int64_t start_s, std::int64_t end_s,
                                               std::int64_t limit);
// The latest video or audio played since `since_s`, stopped at least
// `least_position_s` in and before `unfinished_below` of its length.
struct UnfinishedPlay {
    std::string url, title;
    std::string line;  // the channel, else the domain
    std::string kind;
    std::int64_t position = 0, duration = 0, last_at = 0;
};
base::Result<std::optional<UnfinishedPlay>> latest_unfinished_play(Connection& connection, std::int64_t since_s,
                                                                   std::int64_t least_position_s,
                                                                   double unfinished_below);
// The latest page read since `since_s`.
base::Result<std::optional<KeptAt>> latest_page_read(Connection& connection, std::int64_t since_s);
// When the page was first read; none when it never was.
base::Result<std::optional<std::int64_t>> first_read_at(Connection& connection, std::string_view url);

// Marks a passage of a kept page: a highlight without a note, a comment with
// one. The same selector again updates the same mark. Answers its id.
base::Result<std::string> mark_passage(Connection& connection, std::string_view url, const Quote& quote,
                                       std::string_view note, std::int64_t at);
// The page's passages in the order they were first marked; a selector that
// does not read leaves its passage out.
base::Result<std::vector<Passage>> passages_of(Connection& connection, std::string_view url);
// Sets the page note; a blank one removes it.
base::Result<void> set_note(Connection& connection, std::string_view url, std::string_view note, std::int64_t at);
base::Result<bool> set_liked(Connection& connection, std::string_view url, bool liked, std::int64_t at);
base::Result<Marks> marks_of(Connection& connection, std::string_view url);

// Writes the index entries pages lack from their copies' bodies, as the text
// rule now segments them. Only the copies hold a page's words, so this is how
// pages come back after text_index::bring_forward emptied pages_fts for a
// change of the rule, or mend emptied it as unsound. Answers the entries written.
base::Result<std::int64_t> write_missing_entries(Connection& connection, const Folder& folder);

}  // namespace korvex::browsing

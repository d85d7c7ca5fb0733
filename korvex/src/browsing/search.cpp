#include "korvex/browsing/search.hpp"

#include <algorithm>
#include <set>

#include "base/fs.hpp"
#include "korvex/db/page_copies.hpp"
#include "velk_text/rule.hpp"

namespace korvex::browsing {
namespace {

// The whole copy, heading and address line included, or the stored snippet
// when the copy cannot be read. Only a path of the copies' own rule is read:
// the row could name any file.
std::string copy_or_snippet(const Folder& folder, std::string_view url, std::string_view content_path,
                            std::string snippet) {
    if (content_path != db::page_copies::page_path(url)) return snippet;
    auto content = base::read_file(folder / content_path, db::page_copies::copy_read_most);
    return content ? std::move(*content) : std::move(snippet);
}

}  // namespace

nlohmann::ordered_json to_json(const Found& found) {
    return {{"id", found.id},           {"url", found.url},         {"title", found.title},
            {"domain", found.domain},   {"snippet", found.snippet}, {"note", found.note},
            {"kept_at", found.kept_at}};
}

nlohmann::ordered_json to_json(const Read& read) {
    return {{"url", read.url},           {"title", read.title},       {"domain", read.domain},
            {"snippet", read.snippet},   {"kind", read.kind},         {"seconds", read.seconds},
            {"duration", read.duration}, {"position", read.position}, {"channel", read.channel},
            {"last_at", read.last_at},   {"kept", read.kept}};
}

velk_text::SnippetStyle snippet_style() {
    return {.open = "<b>", .close = "</b>", .ellipsis = "\u2026", .width = 120, .lead = 20, .prefix = false};
}

base::Result<std::vector<Found>> search_kept(Connection& connection, const Folder& folder, std::string_view words,
                                             std::int64_t limit) {
    const std::string expr = velk_text::match_expr(words);
    if (expr.empty()) return std::vector<Found>();
    // Over-asked twice over, so pages found by a note and by their words, or
    // by several notes, fold without a second query.
    auto rows = connection.query_all<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                                     std::int64_t, std::string>(
        "SELECT id, url, title, domain, snippet, content_path, indexed_at, note FROM ("
        "  SELECT 0 AS part, p.id, p.url, p.title, p.domain, p.snippet, p.content_path, p.indexed_at, "
        "         m.body AS note, bm25(marks_fts) AS rank "
        "  FROM marks_fts CROSS JOIN marks m ON m.rowid = marks_fts.rowid CROSS JOIN pages p ON p.url = m.page_url "
        "  WHERE marks_fts MATCH ?1 AND m.motivation = 'commenting' "
        "  UNION ALL "
        "  SELECT 1, p.id, p.url, p.title, p.domain, p.snippet, p.content_path, p.indexed_at, '', bm25(pages_fts) "
        "  FROM pages_fts CROSS JOIN pages p ON p.id = pages_fts.rowid "
        "  WHERE pages_fts MATCH ?1 "
        "    AND EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'bookmarking')"
        ") ORDER BY part, rank LIMIT ?2",
        expr, 2 * limit);
    if (!rows) return base::failed(rows);
    const auto style = snippet_style();
    std::vector<Found> found;
    std::set<std::int64_t> listed;
    for (auto& [id, url, title, domain, snippet, content_path, kept_at, note] : *rows) {
        if (std::cmp_greater_equal(found.size(), limit)) break;
        if (!listed.insert(id).second) continue;
        const std::string source = note.empty() ? copy_or_snippet(folder, url, content_path, std::move(snippet)) : note;
        found.push_back({id, std::move(url), std::move(title), std::move(domain),
                         velk_text::snippet(source, words, style), std::move(note), kept_at});
    }
    return found;
}

base::Result<std::vector<Read>> search_read(Connection& connection, const Folder& folder, std::string_view words,
                                            std::int64_t limit) {
    const std::string expr = velk_text::match_expr(words);
    if (expr.empty()) return std::vector<Read>();
    auto rows = connection.query_all<std::string, std::string, std::string, std::string, std::string, std::string,
                                     std::int64_t, std::int64_t, std::int64_t, std::string, std::int64_t,
                                     std::int64_t>(
        "SELECT p.url, p.title, p.domain, p.snippet, p.content_path, r.kind, r.seconds, r.duration, r.position, "
        "r.channel, r.last_at, "
        "EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'bookmarking') "
        "FROM pages_fts CROSS JOIN pages p ON p.id = pages_fts.rowid CROSS JOIN readings r ON r.page_url = p.url "
        "WHERE pages_fts MATCH ?1 ORDER BY bm25(pages_fts) LIMIT ?2",
        expr, limit);
    if (!rows) return base::failed(rows);
    const auto style = snippet_style();
    std::vector<Read> reads;
    reads.reserve(rows->size());
    for (auto& [url, title, domain, snippet, content_path, kind, seconds, duration, position, channel, last_at,
                kept] : *rows) {
        const std::string source = copy_or_snippet(folder, url, content_path, std::move(snippet));
        reads.push_back({std::move(url), std::move(title), std::move(domain), velk_text::snippet(source, words, style),
                         std::move(kind), seconds, duration, position, std::move(channel), last_at, kept != 0});
    }
    return reads;
}

}  // namespace korvex::browsing

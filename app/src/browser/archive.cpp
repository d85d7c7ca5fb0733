#include "velk_terminal/browser/archive.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::browser::archive {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using base::sqlite::Statement;
using nlohmann::ordered_json;

constexpr std::string_view columns = "id, url, title, domain, snippet, content_path, word_count, indexed_at, format";
constexpr std::string_view no_path = "Cannot resolve web_archive.db path";

std::int64_t clamped(std::int64_t limit, std::size_t cap) {
    return std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(cap));
}

// Every row of a prepared, bound query as pages; the first failure ends it.
Answer<std::vector<WebPage>> pages_of(Statement& statement) {
    std::vector<WebPage> pages;
    auto walked = statement.for_each_row([&](const Statement& row) -> base::Result<void> {
        auto page = row_to_page(row);
        if (!page) return base::failed(page);
        pages.push_back(std::move(*page));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error().message));
    return pages;
}

template <class... Args>
Answer<std::vector<WebPage>> query_pages(Connection& archive, std::string_view sql, const Args&... args) {
    auto statement = archive.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error().message));
    if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(std::move(bound.error().message));
    return pages_of(*statement);
}

// LIKE with '\' as escape: the query's own %, _ and \ match only themselves.
std::string like_pattern(std::string_view query) {
    std::string pattern = "%";
    for (const char c : query) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// `content_path` as a file inside `folder`, or why not.
Answer<fs::path> inside(const fs::path& folder, std::string_view content_path) {
    const fs::path relative(content_path);
    const auto refused = [&](std::string_view why) {
        return std::unexpected(fmt::format("content path {} refused: {}", content_path, why));
    };
    if (relative.is_absolute()) return refused("it is absolute");
    if (std::ranges::any_of(relative, [](const fs::path& step) { return step == ".."; })) {
        return refused("it climbs out with \"..\"");
    }
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return std::unexpected(fmt::format("read {}: {}", folder.native(), error.message()));
    const fs::path file = fs::canonical(root / relative, error);
    if (error) return std::unexpected(fmt::format("read {}: {}", (root / relative).native(), error.message()));
    const auto [end, _] = std::ranges::mismatch(root, file);
    if (end != root.end()) return refused("it leads outside the archive's folder");
    return file;
}

}  // namespace

ordered_json to_json(const WebPage& page) {
    ordered_json out;
    out["id"] = page.id;
    out["url"] = page.url;
    out["title"] = page.title;
    out["domain"] = page.domain;
    out["snippet"] = page.snippet;
    out["content_path"] = page.content_path;
    out["word_count"] = page.word_count;
    out["indexed_at"] = page.indexed_at;
    out["format"] = page.format;
    return out;
}

ordered_json to_json(const ArchivedPageContent& page) {
    ordered_json out;
    out["id"] = page.page.id;
    out["url"] = page.page.url;
    out["title"] = page.page.title;
    out["domain"] = page.page.domain;
    out["content_path"] = page.page.content_path;
    out["content"] = page.content;
    out["format"] = page.page.format;
    out["word_count"] = page.page.word_count;
    out["indexed_at"] = page.page.indexed_at;
    return out;
}

ordered_json to_json(const SearchResult& result) {
    ordered_json pages = ordered_json::array();
    for (const auto& page : result.pages) pages.push_back(to_json(page));
    ordered_json out;
    out["pages"] = std::move(pages);
    out["total"] = result.pages.size();
    return out;
}

std::optional<fs::path> resolve_db_path() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && fs::path(data_home).is_absolute()) {
        return fs::path(data_home) / "Velk Browser" / "web_archive.db";
    }
    const auto home = paths::home();
    if (!home) return std::nullopt;
    return *home / ".local/share/Velk Browser/web_archive.db";
}

Answer<Connection> open_readonly(const std::optional<fs::path>& db) {
    if (!db) return std::unexpected(std::string(no_path));
    std::error_code error;
    (void)fs::status(*db, error);
    if (error) return std::unexpected(fmt::format("web_archive.db not found at {}", db->native()));
    auto opened = Connection::open(
        *db, {.read_only = true, .create = false, .busy_timeout = std::chrono::milliseconds(5000)});
    if (!opened) return std::unexpected(fmt::format("Cannot open web_archive.db: {}", opened.error().message));
    return std::move(*opened);
}

base::Result<WebPage> row_to_page(const Statement& row) {
    auto read = row.row<std::int64_t, std::string, std::string, std::string, std::string, std::string, std::int64_t,
                        std::int64_t, std::string>();
    if (!read) return base::failed(read);
    auto& [id, url, title, domain, snippet, content_path, word_count, indexed_at, format] = *read;
    return WebPage{id,
                   std::move(url),
                   std::move(title),
                   std::move(domain),
                   std::move(snippet),
                   std::move(content_path),
                   word_count,
                   indexed_at,
                   std::move(format)};
}

std::int64_t count_pages(const std::optional<fs::path>& db) {
    auto archive = open_readonly(db);
    if (!archive) return 0;
    auto count = archive->query_row<std::int64_t>("SELECT COUNT(*) FROM pages");
    return count && *count ? **count : 0;
}

Answer<std::vector<WebPage>> recent_pages(const std::optional<fs::path>& db, std::int64_t limit) {
    auto archive = open_readonly(db);
    if (!archive) return std::unexpected(std::move(archive.error()));
    return query_pages(*archive, fmt::format("SELECT {} FROM pages ORDER BY indexed_at DESC LIMIT ?1", columns),
                       clamped(limit, recent_cap));
}

Answer<SearchResult> search_pages(const std::optional<fs::path>& db, std::string_view query, std::int64_t limit) {
    auto archive = open_readonly(db);
    if (!archive) return std::unexpected(std::move(archive.error()));
    const std::int64_t most = clamped(limit, search_cap);
    auto matched = query_pages(*archive,
                               "SELECT p.id, p.url, p.title, p.domain, p.snippet, p.content_path, p.word_count, "
                               "p.indexed_at, p.format FROM pages p JOIN pages_fts ON p.id = pages_fts.rowid "
                               "WHERE pages_fts MATCH ?1 ORDER BY bm25(pages_fts) LIMIT ?2",
                               query, most);
    if (matched) return SearchResult{std::move(*matched)};
    auto plain = query_pages(*archive,
                             fmt::format("SELECT {} FROM pages WHERE title LIKE ?1 ESCAPE '\\' OR snippet LIKE ?1 "
                                         "ESCAPE '\\' ORDER BY indexed_at DESC LIMIT ?2",
                                         columns),
                             like_pattern(query), most);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return SearchResult{std::move(*plain)};
}

Answer<std::optional<ArchivedPageContent>> get_page_content(const std::optional<fs::path>& db, std::string_view url) {
    auto archive = open_readonly(db);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto statement = archive->prepare(fmt::format("SELECT {} FROM pages WHERE url = ?1", columns));
    if (!statement) return std::unexpected(std::move(statement.error().message));
    if (auto bound = statement->bind_all(url); !bound) return std::unexpected(std::move(bound.error().message));
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::move(stepped.error().message));
    if (!*stepped) return std::optional<ArchivedPageContent>();
    auto page = row_to_page(*statement);
    if (!page) return std::unexpected(std::move(page.error().message));
    auto content = read_content_file(db, page->content_path);
    if (!content) return std::unexpected(std::move(content.error()));
    return std::optional(ArchivedPageContent{std::move(*page), std::move(*content)});
}

Answer<std::string> read_content_file(const std::optional<fs::path>& db, std::string_view content_path) {
    if (content_path.empty()) return std::string();
    if (!db) return std::unexpected(std::string(no_path));
    if (!db->has_parent_path()) return std::unexpected(std::string("web_archive.db has no parent directory"));
    auto file = inside(db->parent_path(), content_path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto text = base::read_file(*file, content_cap);
    if (!text) {
        const auto& error = text.error();
        if (error.code == 0) return std::unexpected(error.message);
        return std::unexpected(fmt::format("read {}: {}", file->native(), std::strerror(error.code)));
    }
    if (!base::is_valid_utf8(*text)) {
        return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", file->native()));
    }
    return std::string(strip_front_matter(*text));
}

std::string_view strip_front_matter(std::string_view text) {
    if (text.size() < 4) return text;
    std::string_view rest;
    if (text.starts_with("---\n")) {
        rest = text.substr(4);
    } else if (text.starts_with("---\r\n")) {
        rest = text.substr(5);
    } else {
        return text;
    }
    if (const auto end = rest.find("\n---\n"); end != std::string_view::npos) {
        std::string_view body = rest.substr(end + 5);
        body.remove_prefix(std::min(body.find_first_not_of('\n'), body.size()));
        return body;
    }
    if (const auto end = rest.find("\r\n---\r\n"); end != std::string_view::npos) {
        std::string_view body = rest.substr(end + 7);
        body.remove_prefix(std::min(body.find_first_not_of("\r\n"), body.size()));
        return body;
    }
    return text;
}

}  // namespace velk_terminal::browser::archive

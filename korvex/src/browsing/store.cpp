#include "korvex/browsing/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/uuid.hpp"
#include "korvex/browsing/page_rules.hpp"
#include "korvex/db/page_copies.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/secrets.hpp"
#include "velk_text/chars.hpp"

namespace korvex::browsing {
namespace {

namespace text_index = db::text_index;
using db::page_copies::copy_body;
using db::page_copies::copy_content;
using db::page_copies::copy_read_most;
using db::page_copies::page_path;

// Marks are looked up by page through idx_marks_page, named: without
// statistics the planner takes idx_marks_motivation for "page_url = ? AND
// motivation = ?" and walks every mark of that kind for each page.

// A page stays while any of these hold for it.
constexpr std::string_view has_mark = "EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1)";
// Pages whose entries one transaction writes: copies are read whole, so
// the write lock is held for a few files at a time.
constexpr std::size_t missing_entries_per_batch = 32;
constexpr std::string_view has_reading = "EXISTS (SELECT 1 FROM readings WHERE page_url = ?1)";

base::Result<bool> holds(Connection& connection, std::string_view sql, std::string_view url) {
    auto row = connection.query_row<std::int64_t>(sql, url);
    if (!row) return base::failed(row);
    return row->value_or(0) != 0;
}

base::Result<bool> page_has(Connection& connection, std::string_view condition, std::string_view url) {
    return holds(connection, fmt::format("SELECT {}", condition), url);
}

// The copy goes with its row; one that cannot be removed is left behind.
void remove_copy(const Folder& folder, std::string_view content_path) {
    if (content_path.empty()) return;
    ::unlink((folder / content_path).c_str());
}

// Deletes the page and its copy unless `keeps_it` still holds for it.
base::Result<void> drop_page_unless(Connection& connection, const Folder& folder, std::string_view url,
                                    std::string_view keeps_it) {
    auto kept = page_has(connection, keeps_it, url);
    if (!kept) return base::failed(kept);
    if (*kept) return {};
    auto path = connection.query_row<std::string>("SELECT content_path FROM pages WHERE url = ?1", url);
    if (!path) return base::failed(path);
    auto deleted = connection.execute("DELETE FROM pages WHERE url = ?1", url);
    if (!deleted) return base::failed(deleted);
    if (*path) remove_copy(folder, **path);
    return {};
}

// Inserts a mark of the page with empty body and selector unless one of that
// motivation exists: one statement, so concurrent callers make one.
base::Result<void> add_page_mark(Connection& connection, std::string_view url, std::string_view motivation,
                                 std::int64_t at) {
    auto inserted = connection.execute(
        "INSERT INTO marks (id, page_url, motivation, body, selector, created_at, updated_at) "
        "SELECT ?1, ?2, ?3, '', '', ?4, ?4 "
        "WHERE NOT EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = ?2 AND motivation = ?3)",
        base::uuid_v4(), url, motivation, at);
    if (!inserted) return base::failed(inserted);
    return {};
}

base::Result<void> write_mark_entry(Connection& connection, std::int64_t rowid, const std::string& body) {
    const std::array<std::optional<std::string>, 1> texts{body};
    return text_index::write_entry(connection, text_index::marks_fts, rowid, texts);
}

base::Result<void> delete_mark_entry(Connection& connection, std::int64_t rowid) {
    auto deleted = connection.execute("DELETE FROM marks_fts WHERE rowid = ?1", rowid);
    if (!deleted) return base::failed(deleted);
    return {};
}

std::string first_chars(std::string_view text, std::size_t most) {
    const std::u32string chars = velk_text::to_chars(text);
    return velk_text::to_utf8(std::u32string_view(chars).substr(0, most));
}

std::string last_chars(std::string_view text, std::size_t most) {
    const std::u32string chars = velk_text::to_chars(text);
    return velk_text::to_utf8(std::u32string_view(chars).substr(chars.size() - std::min(chars.size(), most)));
}

void escape_into(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::int64_t at_least_zero(std::int64_t value) { return value < 0 ? 0 : value; }

}  // namespace

// ---- records ----

nlohmann::ordered_json to_json(const KeptPage& page) {
    return {{"id", page.id},           {"url", page.url},         {"title", page.title},
            {"domain", page.domain},   {"snippet", page.snippet}, {"kept_at", page.kept_at},
            {"liked", page.liked},     {"note", page.note}};
}

nlohmann::ordered_json to_json(const Copy& copy) {
    return {{"url", copy.url},   {"title", copy.title}, {"domain", copy.domain},
            {"text", copy.text}, {"at", copy.at},       {"kept", copy.kept}};
}

nlohmann::ordered_json to_json(const Quote& quote) {
    return {{"exact", quote.exact}, {"prefix", quote.prefix}, {"suffix", quote.suffix}};
}

nlohmann::ordered_json to_json(const Passage& passage) {
    return {{"id", passage.id}, {"quote", to_json(passage.quote)}, {"note", passage.note}, {"at", passage.at}};
}

nlohmann::ordered_json to_json(const Marks& marks) {
    return {{"kept", marks.kept}, {"liked", marks.liked}, {"note", marks.note}};
}

nlohmann::ordered_json to_json(const Visit& visit) {
    return {{"url", visit.url},         {"title", visit.title},       {"domain", visit.domain},
            {"snippet", visit.snippet}, {"kind", visit.kind},         {"seconds", visit.seconds},
            {"duration", visit.duration}, {"position", visit.position}, {"channel", visit.channel},
            {"at", visit.at},           {"read", visit.read},         {"kept", visit.kept},
            {"liked", visit.liked},     {"note", visit.note},         {"highlights", visit.highlights}};
}

base::Result<Quote> quote_from_json(const nlohmann::json& json) {
    const auto text_at = [&](const char* key, bool required) -> base::Result<std::string> {
        if (!json.is_object()) return base::fail(base::ErrorKind::invalid_input, "a quote is an object");
        const auto found = json.find(key);
        if (found == json.end()) {
            if (required) return base::fail(base::ErrorKind::invalid_input, fmt::format("missing field `{}`", key));
            return std::string();
        }
        if (!found->is_string()) {
            return base::fail(base::ErrorKind::invalid_input, fmt::format("field `{}` is not a string", key));
        }
        return found->get<std::string>();
    };
    auto exact = text_at("exact", true);
    if (!exact) return base::failed(exact);
    auto prefix = text_at("prefix", false);
    if (!prefix) return base::failed(prefix);
    auto suffix = text_at("suffix", false);
    if (!suffix) return base::failed(suffix);
    return Quote{std::move(*exact), std::move(*prefix), std::move(*suffix)};
}

std::string selector_of(const Quote& quote) {
    std::string out = "{\"exact\":";
    escape_into(out, quote.exact);
    out += ",\"prefix\":";
    escape_into(out, quote.prefix);
    out += ",\"suffix\":";
    escape_into(out, quote.suffix);
    out += '}';
    return out;
}

// ---- pages and keeps ----

base::Result<std::int64_t> write_page(Connection& connection, const Folder& folder, const Page& page) {
    const std::string relative = page_path(page.url);
    const Folder path = folder / relative;
    if (auto made = base::ensure_private_dir(path.parent_path()); !made) return base::failed(made);
    const std::string masked = secrets::masked_and_found(page.text).text;
    if (auto written = base::write_file_atomic(path, copy_content(page.title, page.url, masked), 0600); !written) {
        return base::failed(written);
    }
    auto upserted = connection.execute(
        "INSERT INTO pages (url, title, domain, snippet, content_path, word_count, indexed_at, format) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'markdown') "
        "ON CONFLICT (url) DO UPDATE SET title = excluded.title, domain = excluded.domain, "
        "snippet = excluded.snippet, content_path = excluded.content_path, word_count = excluded.word_count, "
        "indexed_at = excluded.indexed_at",
        page.url, page.title, domain_of(page.url), snippet_of(masked), relative, word_count(masked), page.at);
    if (!upserted) return base::failed(upserted);
    auto id = connection.query_row<std::int64_t>("SELECT id FROM pages WHERE url = ?1", page.url);
    if (!id) return base::failed(id);
    if (!*id) return base::fail(base::ErrorKind::database, "the page row went while it was written");
    const std::array<std::optional<std::string>, 2> texts{page.title, masked};
    if (auto entry = text_index::write_entry(connection, text_index::pages_fts, **id, texts); !entry) {
        return base::failed(entry);
    }
    return **id;
}

base::Result<std::int64_t> keep_page(Connection& connection, const Folder& folder, const Page& page) {
    auto id = write_page(connection, folder, page);
    if (!id) return id;
    if (auto kept = add_page_mark(connection, page.url, "bookmarking", page.at); !kept) return base::failed(kept);
    return id;
}

base::Result<bool> keep_known(Connection& connection, std::string_view url, std::int64_t at) {
    auto known = holds(connection, "SELECT EXISTS (SELECT 1 FROM pages WHERE url = ?1)", url);
    if (!known || !*known) return known;
    if (auto kept = add_page_mark(connection, url, "bookmarking", at); !kept) return base::failed(kept);
    return true;
}

base::Result<void> unkeep(Connection& connection, const Folder& folder, std::string_view url) {
    auto removed = connection.execute("DELETE FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1 AND motivation = 'bookmarking'", url);
    if (!removed) return base::failed(removed);
    return drop_page_unless(connection, folder, url, fmt::format("{} OR {}", has_mark, has_reading));
}

base::Result<bool> is_kept(Connection& connection, std::string_view url) {
    return holds(connection,
                 "SELECT EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1 AND motivation = 'bookmarking')", url);
}

base::Result<std::vector<KeptPage>> kept_pages(Connection& connection, std::int64_t limit) {
    auto rows = connection.query_all<std::int64_t, std::string, std::string, std::string, std::string, std::int64_t,
                                     std::int64_t, std::string>(
        "SELECT p.id, p.url, p.title, p.domain, p.snippet, p.indexed_at, "
        "EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'assessing'), "
        "COALESCE((SELECT body FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'commenting' AND selector = '' "
        "ORDER BY created_at, rowid LIMIT 1), '') "
        "FROM pages p WHERE EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'bookmarking') "
        "ORDER BY p.indexed_at DESC, p.id DESC LIMIT ?1",
        limit);
    if (!rows) return base::failed(rows);
    std::vector<KeptPage> pages;
    pages.reserve(rows->size());
    for (auto& [id, url, title, domain, snippet, kept_at, liked, note] : *rows) {
        pages.push_back({id, std::move(url), std::move(title), std::move(domain), std::move(snippet), kept_at,
                         liked != 0, std::move(note)});
    }
    return pages;
}

base::Result<std::optional<Copy>> copy_of(Connection& connection, const Folder& folder, std::string_view url) {
    auto row = connection.query_row<std::string, std::string, std::string, std::int64_t, std::int64_t>(
        "SELECT p.url, p.title, p.domain, "
        "MAX(COALESCE((SELECT last_at FROM readings WHERE page_url = p.url), 0), p.indexed_at), "
        "EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'bookmarking') "
        "FROM pages p WHERE p.url = ?1",
        url);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Copy>();
    auto& [page_url, title, domain, at, kept] = **row;
    auto content = base::read_file(folder / page_path(url), copy_read_most);
    std::string body = content ? copy_body(*content) : std::string();
    return Copy{std::move(page_url), std::move(title), std::move(domain), std::move(body), at, kept != 0};
}

// ---- readings ----

base::Result<void> remember_read(Connection& connection, const Folder& folder, const Reading& reading) {
    auto was_read = is_read(connection, reading.url);
    if (!was_read) return base::failed(was_read);
    if (!reading.new_visit && !*was_read) return {};

    auto known = holds(connection, "SELECT EXISTS (SELECT 1 FROM pages WHERE url = ?1)", reading.url);
    if (!known) return base::failed(known);
    bool rewrite = !*known;
    if (*known && reading.text && reading.new_visit) {
        auto marked = page_has(connection, has_mark, reading.url);
        if (!marked) return base::failed(marked);
        rewrite = !*marked;
    }
    if (rewrite) {
        const Page page{reading.url, reading.title, reading.text.value_or(std::string()), reading.at};
        if (auto written = write_page(connection, folder, page); !written) return base::failed(written);
    }
    auto upserted = connection.execute(
        "INSERT INTO readings (page_url, kind, seconds, visits, duration, position, channel, first_at, last_at) "
        "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?7) "
        "ON CONFLICT (page_url) DO UPDATE SET kind = excluded.kind, seconds = seconds + excluded.seconds, "
        "visits = visits + ?8, duration = MAX(duration, excluded.duration), position = excluded.position, "
        "channel = CASE WHEN excluded.channel = '' THEN channel ELSE excluded.channel END, "
        "last_at = excluded.last_at",
        reading.url, reading.kind, at_least_zero(reading.seconds), at_least_zero(reading.duration),
        at_least_zero(reading.position), velk_text::trim_space(reading.channel), reading.at,
        reading.new_visit ? 1 : 0);
    if (!upserted) return base::failed(upserted);
    return {};
}

base::Result<bool> is_read(Connection& connection, std::string_view url) {
    return page_has(connection, has_reading, url);
}

base::Result<void> forget_read(Connection& connection, const Folder& folder, std::string_view url) {
    auto removed = connection.execute("DELETE FROM readings WHERE page_url = ?1", url);
    if (!removed) return base::failed(removed);
    return drop_page_unless(connection, folder, url, has_mark);
}

base::Result<std::vector<std::string>> site_reads(Connection& connection, std::string_view site) {
    std::string_view trimmed = site;
    const std::string kept = velk_text::trim_space(site);
    trimmed = kept;
    while (trimmed.starts_with("www.")) trimmed.remove_prefix(4);
    const std::string domain = velk_text::lower_text(trimmed);
    // substr and length rather than LIKE, so "_" and "%" of the site stay literal.
    return connection.query_all<std::string>(
        "SELECT p.url FROM pages p JOIN readings r ON r.page_url = p.url "
        "WHERE p.domain = ?1 OR (length(p.domain) > length(?1) "
        "AND substr(p.domain, length(p.domain) - length(?1)) = '.' || ?1)",
        domain);
}

base::Result<std::int64_t> forget_site(Connection& connection, const Folder& folder, std::string_view site) {
    auto urls = site_reads(connection, site);
    if (!urls) return base::failed(urls);
    for (const auto& url : *urls) {
        if (auto forgotten = forget_read(connection, folder, url); !forgotten) return base::failed(forgotten);
    }
    return static_cast<std::int64_t>(urls->size());
}

base::Result<std::vector<Visit>> web_history(Connection& connection, std::int64_t limit) {
    std::vector<Visit> visits;
    auto walked = connection.for_each(
        "SELECT p.url, p.title, p.domain, p.snippet, COALESCE(r.kind, 'page'), COALESCE(r.seconds, 0), "
        "COALESCE(r.duration, 0), COALESCE(r.position, 0), COALESCE(r.channel, ''), "
        "MAX(COALESCE(r.last_at, 0), p.indexed_at, "
        "    COALESCE((SELECT MAX(updated_at) FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url), 0)) AS at, "
        "r.page_url IS NOT NULL, "
        "EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'bookmarking'), "
        "EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'assessing'), "
        "COALESCE((SELECT body FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND motivation = 'commenting' AND selector = '' "
        "ORDER BY created_at, rowid LIMIT 1), ''), "
        "(SELECT COUNT(*) FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url AND selector != '') "
        "FROM pages p LEFT JOIN readings r ON r.page_url = p.url "
        "WHERE r.page_url IS NOT NULL OR EXISTS (SELECT 1 FROM marks INDEXED BY idx_marks_page WHERE page_url = p.url) "
        "ORDER BY at DESC LIMIT ?1",
        [&](const base::sqlite::Statement& row) -> base::Result<void> {
            auto values = row.row<std::string, std::string, std::string, std::string, std::string, std::int64_t,
                                  std::int64_t, std::int64_t, std::string, std::int64_t, std::int64_t, std::int64_t,
                                  std::int64_t, std::string, std::int64_t>();
            if (!values) return base::failed(values);
            auto& [url, title, domain, snippet, kind, seconds, duration, position, channel, at, read, kept, liked,
                   note, highlights] = *values;
            visits.push_back({std::move(url), std::move(title), std::move(domain), std::move(snippet),
                              std::move(kind), seconds, duration, position, std::move(channel), at, read != 0,
                              kept != 0, liked != 0, std::move(note), highlights});
            return {};
        },
        limit);
    if (!walked) return base::failed(walked);
    return visits;
}

// ---- marks ----

base::Result<std::vector<RecentReading>> readings_between(Connection& connection, std::int64_t start_s,
                                                          std::int64_t end_s, std::int64_t limit) {
    auto rows = connection.query_all<std::string, std::string, std::string, std::string, std::string, std::int64_t>(
        "SELECT p.url, CASE WHEN p.title <> '' THEN p.title ELSE p.domain END, p.domain, r.kind, r.channel, r.last_at\n"
        "FROM readings r JOIN pages p ON p.url = r.page_url\n"
        "WHERE r.last_at >= ?1 AND r.last_at < ?2 ORDER BY r.last_at DESC LIMIT ?3",
        start_s, end_s, limit);
    if (!rows) return base::failed(rows);
    std::vector<RecentReading> out;
    out.reserve(rows->size());
    for (auto& [url, title, domain, kind, channel, last_at] : *rows)
        out.push_back(
            {std::move(url), std::move(title), std::move(domain), std::move(kind), std::move(channel), last_at});
    return out;
}

base::Result<std::vector<KeptAt>> kept_between(Connection& connection, std::int64_t start_s, std::int64_t end_s,
                                               std::int64_t limit) {
    auto rows = connection.query_all<std::string, std::string, std::string, std::int64_t>(
        "SELECT p.url, CASE WHEN p.title <> '' THEN p.title ELSE p.domain END, p.domain, MAX(m.created_at)\n"
        "FROM marks m JOIN pages p ON p.url = m.page_url\n"
        "WHERE m.motivation = 'bookmarking' AND m.created_at >= ?1 AND m.created_at < ?2\n"
        "GROUP BY p.url ORDER BY 4 DESC LIMIT ?3",
        start_s, end_s, limit);
    if (!rows) return base::failed(rows);
    std::vector<KeptAt> out;
    out.reserve(rows->size());
    for (auto& [url, title, domain, at] : *rows)
        out.push_back({std::move(url), std::move(title), std::move(domain), at});
    return out;
}

base::Result<std::optional<UnfinishedPlay>> latest_unfinished_play(Connection& connection, std::int64_t since_s,
                                                                   std::int64_t least_position_s,
                                                                   double unfinished_below) {
    auto row =
        connection
            .query_row<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>(
                "SELECT p.url, CASE WHEN p.title <> '' THEN p.title ELSE p.domain END, CASE WHEN r.channel <> '' THEN "
                "r.channel ELSE p.domain END,\n"
                "r.kind, r.position, r.duration, r.last_at\n"
                "FROM readings r JOIN pages p ON p.url = r.page_url\n"
                "WHERE r.kind IN ('video', 'audio') AND r.last_at >= ?1 AND r.duration > 0\n"
                "AND r.position >= ?2 AND r.position < r.duration * ?3\n"
                "ORDER BY r.last_at DESC LIMIT 1",
                since_s, least_position_s, unfinished_below);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<UnfinishedPlay>();
    auto& [url, title, line, kind, position, duration, last_at] = **row;
    return UnfinishedPlay{std::move(url), std::move(title), std::move(line), std::move(kind),
                          position,       duration,         last_at};
}

base::Result<std::optional<KeptAt>> latest_page_read(Connection& connection, std::int64_t since_s) {
    auto row = connection.query_row<std::string, std::string, std::string, std::int64_t>(
        "SELECT p.url, CASE WHEN p.title <> '' THEN p.title ELSE p.domain END, p.domain, r.last_at\n"
        "FROM readings r JOIN pages p ON p.url = r.page_url\n"
        "WHERE r.kind = 'page' AND r.last_at >= ?1 ORDER BY r.last_at DESC LIMIT 1",
        since_s);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<KeptAt>();
    auto& [url, title, domain, at] = **row;
    return KeptAt{std::move(url), std::move(title), std::move(domain), at};
}

base::Result<std::optional<std::int64_t>> first_read_at(Connection& connection, std::string_view url) {
    return connection.query_row<std::int64_t>("SELECT first_at FROM readings WHERE page_url = ?1", url);
}

base::Result<std::string> mark_passage(Connection& connection, std::string_view url, const Quote& quote,
                                       std::string_view note, std::int64_t at) {
    const std::string exact = velk_text::trim_space(quote.exact);
    if (exact.empty()) return base::fail(base::ErrorKind::invalid_input, std::string(no_words_chosen));
    if (velk_text::to_chars(exact).size() > passage_most) {
        return base::fail(base::ErrorKind::invalid_input, std::string(passage_too_long));
    }
    // Immediate: the test for the page's keep and for an earlier mark of the
    // passage hold until the mark is written.
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto kept = is_kept(connection, url);
    if (!kept) return base::failed(kept);
    if (!*kept) return base::fail(base::ErrorKind::invalid_input, std::string(page_not_kept));

    const std::string selector =
        selector_of({exact, last_chars(quote.prefix, quote_context), first_chars(quote.suffix, quote_context)});
    const std::string body = velk_text::trim_space(note);
    const std::string_view motivation = body.empty() ? "highlighting" : "commenting";
    auto found = connection.query_row<std::int64_t, std::string>(
        "SELECT rowid, id FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1 AND selector = ?2 "
        "AND motivation IN ('highlighting', 'commenting') ORDER BY rowid LIMIT 1",
        url, selector);
    if (!found) return base::failed(found);
    std::int64_t rowid = 0;
    std::string id;
    if (*found) {
        std::tie(rowid, id) = std::move(**found);
        auto updated = connection.execute(
            "UPDATE marks SET motivation = ?2, body = ?3, updated_at = ?4 WHERE rowid = ?1", rowid, motivation,
            body, at);
        if (!updated) return base::failed(updated);
    } else {
        id = base::uuid_v4();
        auto inserted = connection.execute(
            "INSERT INTO marks (id, page_url, motivation, body, selector, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            id, url, motivation, body, selector, at);
        if (!inserted) return base::failed(inserted);
        rowid = connection.last_insert_rowid();
    }
    auto entry = body.empty() ? delete_mark_entry(connection, rowid) : write_mark_entry(connection, rowid, body);
    if (!entry) return base::failed(entry);
    if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    return id;
}

base::Result<std::vector<Passage>> passages_of(Connection& connection, std::string_view url) {
    auto rows = connection.query_all<std::string, std::string, std::string, std::int64_t>(
        "SELECT id, selector, body, created_at FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1 AND selector != '' "
        "AND motivation IN ('highlighting', 'commenting') ORDER BY created_at, rowid",
        url);
    if (!rows) return base::failed(rows);
    std::vector<Passage> passages;
    for (auto& [id, selector, body, at] : *rows) {
        const auto json = nlohmann::json::parse(selector, nullptr, false);
        auto quote = quote_from_json(json);
        if (!quote) continue;
        passages.push_back({std::move(id), std::move(*quote), std::move(body), at});
    }
    return passages;
}

base::Result<void> set_note(Connection& connection, std::string_view url, std::string_view note, std::int64_t at) {
    const std::string body = velk_text::trim_space(note);
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto found = connection.query_row<std::int64_t>(
        "SELECT rowid FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1 AND motivation = 'commenting' AND selector = '' "
        "ORDER BY created_at, rowid LIMIT 1",
        url);
    if (!found) return base::failed(found);
    if (!*found && body.empty()) return {};
    if (!*found) {
        auto inserted = connection.execute(
            "INSERT INTO marks (id, page_url, motivation, body, selector, created_at, updated_at) "
            "VALUES (?1, ?2, 'commenting', ?3, '', ?4, ?4)",
            base::uuid_v4(), url, body, at);
        if (!inserted) return base::failed(inserted);
        if (auto entry = write_mark_entry(connection, connection.last_insert_rowid(), body); !entry) return entry;
    } else if (!body.empty()) {
        auto updated =
            connection.execute("UPDATE marks SET body = ?2, updated_at = ?3 WHERE rowid = ?1", **found, body, at);
        if (!updated) return base::failed(updated);
        if (auto entry = write_mark_entry(connection, **found, body); !entry) return entry;
    } else {
        // The trigger takes the entry with the row.
        auto deleted = connection.execute("DELETE FROM marks WHERE rowid = ?1", **found);
        if (!deleted) return base::failed(deleted);
    }
    return transaction->commit();
}

base::Result<bool> set_liked(Connection& connection, std::string_view url, bool liked, std::int64_t at) {
    if (liked) {
        if (auto added = add_page_mark(connection, url, "assessing", at); !added) return base::failed(added);
        return true;
    }
    auto removed = connection.execute("DELETE FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1 AND motivation = 'assessing'", url);
    if (!removed) return base::failed(removed);
    return false;
}

base::Result<Marks> marks_of(Connection& connection, std::string_view url) {
    auto rows = connection.query_all<std::string, std::string>(
        "SELECT motivation, body FROM marks INDEXED BY idx_marks_page WHERE page_url = ?1 AND selector = '' ORDER BY created_at, rowid", url);
    if (!rows) return base::failed(rows);
    Marks marks;
    bool noted = false;
    for (auto& [motivation, body] : *rows) {
        marks.kept = marks.kept || motivation == "bookmarking";
        marks.liked = marks.liked || motivation == "assessing";
        if (motivation == "commenting" && !noted) {
            marks.note = std::move(body);
            noted = true;
        }
    }
    return marks;
}

// ---- the index ----

base::Result<std::int64_t> write_missing_entries(Connection& connection, const Folder& folder) {
    auto lacking = connection.query_all<std::int64_t>(
        "SELECT id FROM pages WHERE id NOT IN (SELECT rowid FROM pages_fts) ORDER BY id");
    if (!lacking) return base::failed(lacking);
    std::int64_t written = 0;
    for (std::size_t next = 0; next < lacking->size();) {
        // The copy is read under the write lock, so a page kept meanwhile
        // never gets its older words back.
        auto transaction = connection.begin_immediate();
        if (!transaction) return base::failed(transaction);
        for (const std::size_t end = std::min(lacking->size(), next + missing_entries_per_batch); next < end; ++next) {
            const std::int64_t id = (*lacking)[next];
            auto row = connection.query_row<std::string, std::string>("SELECT url, title FROM pages WHERE id = ?1", id);
            if (!row) return base::failed(row);
            if (!*row) continue;  // forgotten meanwhile
            auto& [url, title] = **row;
            auto content = base::read_file(folder / page_path(url), copy_read_most);
            const std::array<std::optional<std::string>, 2> texts{std::move(title),
                                                                  content ? copy_body(*content) : std::string()};
            if (auto entry = text_index::write_entry(connection, text_index::pages_fts, id, texts); !entry) {
                return base::failed(entry);
            }
            ++written;
        }
        if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    }
    return written;
}

}  // namespace korvex::browsing

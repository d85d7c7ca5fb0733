#include "velk_terminal/commands/web_content.hpp"

#include <unicode/uchar.h>

#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::web_content {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velk_terminal::commands::web_content";
constexpr std::size_t path_part_chars = 50;

constexpr std::string_view test_page = R"(
        <html>
        <head>
            <title>{0}</title>
            <script>console.log('test');</script>
            <style>body {{ margin: 0; }}</style>
        </head>
        <body>
            <h1>{0}</h1>
            <p>This is a test article with some content.</p>
            <p>It has several paragraphs for testing the text extraction.</p>
            <div class="ad">Advertisement</div>
            <p>More content after the ad.</p>
        </body>
        </html>)";

// Letters and digits of any script and "-" stay; everything else is "_".
std::string file_safe(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < text.size() && taken < max_chars; ++taken) {
        const char32_t c = velk_text::next_char(text, at);
        if (c == U'-' || u_isalnum(static_cast<UChar32>(c))) velk_text::append_char(out, c);
        else out += '_';
    }
    return out;
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const bool space = velk_text::is_space(velk_text::next_char(text, at));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

bool is_blank(std::string_view text) { return word_count(text) == 0; }

// The PDF's text, or why not; every failure falls back to the HTML.
base::Result<std::string> try_extract_pdf_text(const Services& s, std::string_view url, bool check_type_first) {
    const auto limits = [](base::http::Method method, std::string_view address) {
        return base::http::Request{.method = method, .url = std::string(address), .max_body_bytes = max_pdf_bytes,
                                   .stall_limit = std::chrono::seconds(30), .time_limit = std::chrono::minutes(2),
                                   .follow_redirects = true};
    };
    if (auto allowed = base::http::check_address(url); !allowed) return base::failed(allowed);
    if (check_type_first) {
        auto head = base::http::fetch(limits(base::http::Method::head, url), [](std::string_view) -> base::Result<void> { return {}; });
        const auto type = head ? head->header("content-type") : std::nullopt;
        if (!type || !base::ascii_lower(*type).starts_with("application/pdf"))
            return base::fail(base::ErrorKind::invalid_input, "Content-Type is not PDF");
    }
    auto folder = base::PrivateTempDir::create();
    if (!folder) return base::failed(folder);
    auto file = folder->create_file("pdf_" + base::uuid_v4() + ".pdf");
    if (!file) return base::with_context(base::Result<std::string>(base::failed(file)), "Failed to write temp PDF");
    auto got = base::http::fetch_to_fd(limits(base::http::Method::get, url), file->fd.get());
    if (!got) return base::fail(got.error().kind, "Failed to download PDF: " + got.error().message);
    if (got->status < 200 || got->status > 299)
        return base::fail(base::ErrorKind::network, "PDF download failed with status " + base::http::status_text(got->status));
    auto text = s.read(file->path, "pdf");
    if (!text) {
        base::log::error("korvex::extractor", "PDF {}: {} — left to the OCR stage", file->path.native(), text.error().message);
        return std::string();
    }
    return text;
}

std::string html_text(const Services& s, std::string_view html) {
    if (is_blank(html)) return {};
    auto folder = base::PrivateTempDir::create();
    if (!folder) return {};
    auto file = folder->create_file("page.html");
    if (!file || !base::write_all(file->fd.get(), html)) return {};
    auto text = s.read(file->path, "html_text");
    if (!text) base::log::warn(log_target, "the page's text could not be read: {}", text.error().message);
    return text.value_or("");
}

base::Result<std::int64_t> store(const Services& s, std::string_view url, std::string_view title, const std::string& text) {
    const std::int64_t words = static_cast<std::int64_t>(word_count(text));
    auto db = s.open_app_db();
    if (!db) return base::failed(db);
    // Two first saves of one address at once meet here: the second updates.
    auto inserted = db->query_row<std::int64_t>(
        "INSERT INTO web_content (url, title, domain, content_path, content_type, word_count, size_bytes, saved_at) "
        "VALUES (?1, ?2, ?3, '', ?4, ?5, 0, CURRENT_TIMESTAMP) ON CONFLICT(url) DO NOTHING RETURNING id",
        std::string(url), std::string(title), extract_domain(url), classify_content_type(url), words);
    if (!inserted) return base::failed(inserted);
    std::int64_t id = 0;
    if (inserted->has_value()) {
        id = **inserted;
    } else {
        base::log::info(log_target, "Updating existing content for URL: {}", base::http::host_of(url));
        auto known = db->query_row<std::int64_t>("SELECT id FROM web_content WHERE url = ?1", std::string(url));
        if (!known) return base::failed(known);
        id = known->value_or(0);
    }
    if (auto made = base::ensure_private_dir(s.content_dir); !made)
        return base::fail(made.error().kind, "Failed to create content directory: " + made.error().message);
    const fs::path file = s.content_dir / url_to_filename(url, id);
    if (auto written = base::write_file_atomic(file, text); !written)
        return base::fail(written.error().kind, "Failed to write content file: " + written.error().message);
    auto updated = db->execute(
        "UPDATE web_content SET title = ?1, content_path = ?2, word_count = ?3, size_bytes = ?4, "
        "updated_at = CASE WHEN content_path = '' THEN updated_at ELSE CURRENT_TIMESTAMP END WHERE id = ?5",
        std::string(title), file.native(), words, static_cast<std::int64_t>(text.size()), id);
    if (!updated) return base::failed(updated);
    base::log::info(log_target, "✅ Web content archived: {} ({} words, {} bytes)", base::http::host_of(url), words,
                    text.size());
    return id;
}

}  // namespace

bool looks_like_pdf_url(std::string_view url) {
    const std::string lower = base::ascii_lower(url);
    if (lower.ends_with(".pdf") || lower.find("format=pdf") != std::string::npos ||
        lower.find("download=pdf") != std::string::npos)
        return true;
    const auto parsed = base::Url::parse(url);
    if (!parsed) return false;
    const std::string path = base::ascii_lower(parsed->pathname());
    return path.ends_with(".pdf") || path.find("/pdf/") != std::string::npos;
}

std::string classify_content_type(std::string_view url) {
    const std::string lower = base::ascii_lower(url);
    const auto has = [&lower](std::initializer_list<std::string_view> parts) {
        return std::ranges::any_of(parts, [&lower](std::string_view part) { return lower.find(part) != std::string::npos; });
    };
    if (looks_like_pdf_url(url)) return "PDF";
    if (has({"/docs/", "/documentation/"})) return "Documentation";
    if (has({"/blog/", "/post/"})) return "Blog";
    if (has({"/news/", "/article/"})) return "News";
    if (has({"twitter.com", "x.com/", "reddit.com", "news.ycombinator.com"})) return "Social";
    return "Article";
}

std::string extract_domain(std::string_view url) {
    const auto parsed = base::Url::parse(url);
    if (!parsed || parsed->hostname().empty()) return "unknown";
    return parsed->hostname();
}

std::string url_to_filename(std::string_view url, std::int64_t id) {
    const auto parsed = base::Url::parse(url);
    std::string host = parsed && !parsed->hostname().empty() ? file_safe(parsed->hostname(), SIZE_MAX) : "unknown";
    std::string path = "index";
    if (parsed && !parsed->has_opaque_path()) {
        std::string joined;
        std::string_view rest = parsed->pathname();
        if (rest.starts_with('/')) rest.remove_prefix(1);
        for (const char c : rest) joined += c == '/' ? '_' : c;
        path = file_safe(joined, path_part_chars);
    }
    const std::string head = std::to_string(id) + "_";
    const std::string tail = "_" + path + ".txt";
    // A long host would make a name the file system refuses.
    const std::size_t room = max_file_name_bytes - std::min(max_file_name_bytes, head.size() + tail.size());
    return head + std::string(base::utf8_prefix(host, room)) + tail;
}

Reader reader_processes(fs::path program) {
    namespace pool = korvex::extractor::reader_pool;
    struct Readers {
        fs::path program;
        std::mutex lock;
        std::unique_ptr<pool::ReaderPool> started;
    };
    auto readers = std::make_shared<Readers>();
    readers->program = std::move(program);
    return [readers](const fs::path& file, std::string_view reader) -> base::Result<std::string> {
        pool::ReaderPool* running = nullptr;
        {
            const std::lock_guard held(readers->lock);
            if (!readers->started) {
                auto made = pool::ReaderPool::start({.program = readers->program, .workers = 1,
                                                     .memory_limit_bytes = std::size_t{1} << 30,
                                                     .time_limit = std::chrono::seconds(60)});
                if (!made) return base::failed(made);
                readers->started = std::move(*made);
            }
            running = readers->started.get();
        }
        auto read = running->read({.reader = std::string(reader), .path = file});
        if (!read) return base::failed(read);
        return std::move(read->text);
    };
}

base::Result<std::int64_t> save_web_content(const Services& s, std::string_view url, std::string_view title,
                                            std::string_view html) {
    base::log::info(log_target, "save_web_content_internal: {}", base::http::host_of(url));
    std::string text;
    const bool pdf = looks_like_pdf_url(url);
    if (!is_blank(html) && !pdf) {
        text = html_text(s, html);
    } else {
        auto from_pdf = try_extract_pdf_text(s, url, !pdf);
        if (from_pdf && !is_blank(*from_pdf)) text = std::move(*from_pdf);
        else {
            if (from_pdf) base::log::warn(log_target, "PDF extraction returned empty content for {}", base::http::host_of(url));
            else base::log::warn(log_target, "PDF extraction skipped/failed for {}: {}", base::http::host_of(url), from_pdf.error().message);
            text = html_text(s, html);
        }
    }
    return store(s, url, title, text);
}

base::Result<void> register_web_content_commands(router::Router& router, Services services) {
    if (!services.open_app_db || !services.read || services.content_dir.empty())
        return base::fail(base::ErrorKind::invalid_input, "saved pages need velk.db, a folder and a reader");
    const auto s = std::make_shared<const Services>(std::move(services));
    if (auto installed = router.handle("test_save_web_content", [s](const router::Args& args) -> router::Answer {
            router::ArgReader read(args);
            const auto url = read.required<std::string>("url");
            const auto title = read.required<std::string>("title");
            if (read.failed()) return read.error();
            auto saved = save_web_content(*s, url, title, fmt::format(fmt::runtime(test_page), title));
            if (!saved) return router::answer_error(saved.error());
            return *saved;
        });
        !installed)
        return installed;
    return router.handle("get_web_content_count", [s](const router::Args&) -> router::Answer {
        auto db = s->open_app_db();
        if (!db) return router::answer_error(db.error());
        auto count = db->query_row<std::int64_t>("SELECT COUNT(*) FROM web_content");
        if (!count) return router::answer_error(count.error());
        return count->value_or(0);
    });
}

}  // namespace velk_terminal::commands::web_content

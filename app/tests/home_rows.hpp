#pragma once
// The home views' fixture: a real korvex.db (with a current and a second
// device) and a real velk.db beside it, both from their own schema code, and
// terse writers for files, contents, kinds, pages, readings, marks and kept
// searches. Times are Unix seconds unless named _ms.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "velk_terminal/commands/searches.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

struct FileRow {
    std::string id;
    std::string path;
    std::string file_type = "pdf";
    std::optional<std::int64_t> created_at = std::nullopt;
    std::optional<std::int64_t> modified_at = std::nullopt;
    std::int64_t indexed_at = 0;
    std::optional<std::int64_t> captured_at = std::nullopt;
    std::optional<std::string> content_hash = std::nullopt;
    std::optional<std::int64_t> size_bytes = 1000;
    std::string index_status = "indexed";
    std::optional<std::string> index_error = std::nullopt;
    std::optional<std::string> device = std::nullopt;  // the current device when none
};

struct HomeRows : korvex_testing::EngineRows {
    std::filesystem::path app_path = temp.path() / "velk.db";
    velk_terminal::db::AppDatabase app_database{app_path};
    base::sqlite::Connection app = open_app();

    base::sqlite::Connection open_app() {
        ok(app_database.init());
        return ok(app_database.open());
    }

    // New connections per call, as the commands open them.
    std::function<base::Result<base::sqlite::Connection>()> app_db() const {
        return [this] { return app_database.open(); };
    }
    std::function<base::Result<base::sqlite::Connection>()> engine_db() const {
        return [path = db_path] { return korvex::db::open_sync_ro(path); };
    }

    std::string add(const FileRow& f) {
        const std::filesystem::path path(f.path);
        ok(db.execute("INSERT INTO files (id, device_id, uri, path, parent_dir, filename, file_type, size_bytes, "
                      "content_hash, created_at, modified_at, captured_at, indexed_at, source, index_status, "
                      "index_error) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'auto_scan', ?13, "
                      "?14)",
                      f.id, f.device.value_or(device), f.path,
                      path.has_parent_path() ? std::optional(path.parent_path().string()) : std::nullopt,
                      path.filename().string(), f.file_type, f.size_bytes, f.content_hash, f.created_at,
                      f.modified_at, f.captured_at, f.indexed_at, f.index_status, f.index_error));
        return f.id;
    }

    // A kind tag with its catalogue row (replacing the catalogue's); answers the tag's id.
    std::int64_t kind(std::string_view key, std::string_view label, std::optional<std::string> label_zh = {},
                      std::optional<std::string> parent = {}) {
        const std::int64_t id = tag_def("kind:" + std::string(key), "kind");
        ok(db.execute("INSERT OR REPLACE INTO kinds (tag_id, label, label_zh, parent, origin, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, 'catalog', 0)",
                      id, label, label_zh, parent));
        return id;
    }
    std::int64_t tag_def(const std::string& name, std::optional<std::string> family) {
        // The schema brings the kind catalogue's own tags; theirs are reused.
        ok(db.execute("INSERT INTO tag_defs (name, family, created_at) VALUES (?1, ?2, 0) ON CONFLICT(name) DO NOTHING",
                      name, family));
        return ok(db.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = ?1", name)).value();
    }
    void tag(std::string_view file, std::int64_t tag_id, std::int64_t created_at = 0,
             std::string_view source = "system") {
        ok(db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) VALUES (?1, ?2, ?3, ?4)", file,
                      tag_id, source, created_at));
    }

    void page(std::string_view url, std::string_view title, std::string_view domain) {
        ok(db.execute("INSERT INTO pages (url, title, domain, indexed_at) VALUES (?1, ?2, ?3, 0)", url, title,
                      domain));
    }
    void reading(std::string_view url, std::string_view kind, std::int64_t last_at, std::string_view channel = "",
                 std::int64_t position = 0, std::int64_t duration = 0) {
        ok(db.execute("INSERT INTO readings (page_url, kind, channel, position, duration, first_at, last_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                      url, kind, channel, position, duration, last_at));
    }
    void mark(std::string_view id, std::string_view url, std::string_view motivation, std::int64_t created_at) {
        ok(db.execute("INSERT INTO marks (id, page_url, motivation, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                      id, url, motivation, created_at));
    }

    // The kept-searches table as the asking side makes it.
    void kept_searches_table() { ok(velk_terminal::commands::searches::table(app)); }
    void kept_search(std::string_view id, std::int64_t at_ms, std::string_view question, std::string_view story,
                     std::string_view fresh = "[]", std::int64_t checked_ms = 0,
                     std::optional<std::int64_t> updated_ms = {}) {
        ok(app.execute("INSERT INTO kept_searches (id, at_ms, updated_ms, question, story, fresh, checked_ms) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       id, at_ms, updated_ms.value_or(at_ms), question, story, fresh, checked_ms));
    }
};

}  // namespace velk_testing

/*
 * Builds a fresh database while its members initialise: the file is opened, its schema set up and
 * two devices rows inserted before a test's first statement. The writers all go through the one
 * connection and hand each result to ok. A test normally starts with a files row, whose returned
 * id is what the content, field, embedding and passage writers take, then checks the outcome with
 * the counting helpers at the end.
 */
#pragma once
// A real engine database in a private temp folder, with a current device
// and a second device beside it, and terse writers for the rows the work
// queues read. The devices rows are written directly: registering would fix
// the process-wide device id that other tests of this program start without.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/database.hpp"
#include "velk_testing/support.hpp"

namespace korvex_testing {

using velk_testing::ok;

// The order of the members matters: each initialiser uses those above it, so the path needs the
// folder, the connection needs the path and both devices need the connection. Destruction runs in
// reverse, so the connection goes before the folder that holds its file.
struct EngineRows {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    std::filesystem::path db_path = temp.path() / "korvex.db";
    base::sqlite::Connection db = open();
    std::string device = add_device("0123456789abcdef0123456789abcdef", true);
    std::string other_device = add_device("0000000000000000000000000000beef", false);

    // Reads only db_path, which is why it can run while db is still being initialised. A later
    // call gives a separate connection to the same file and runs the schema set-up on it again.
    base::sqlite::Connection open() const {
        auto connection = ok(korvex::db::open_sync(db_path));
        ok(korvex::db::schema::init(connection));
        return connection;
    }

    // Sets is_current on the new row only; rows added earlier keep their own flag.
    std::string add_device(const std::string& id, bool current) {
        ok(db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                      "VALUES (?1, 'a device', 'desktop', 'linux', 0, 0, ?2)",
                      id, current));
        return id;
    }

    // A `files` row; the id is the address unless given, so results read plainly.
    std::string file(std::string_view address, std::optional<std::int64_t> modified_at = 100,
                     std::optional<std::int64_t> size = 1000, std::optional<std::string> on_device = {},
                     std::optional<std::string> id = {}) {
        const std::string row_id = id.value_or(std::string(address));
        const auto dot = address.rfind('.');
        // The text after the last dot: "a.tar.gz" gives "gz", "notes" gives no extension, and
        // "notes." gives an empty one.
        const std::optional<std::string> ext =
            dot == std::string_view::npos ? std::nullopt : std::optional<std::string>(address.substr(dot + 1));
        // ?3 is bound once and used three times, so uri, path and filename all equal the address.
        ok(db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, size_bytes, "
                      "modified_at, indexed_at, last_scanned_at, source) "
                      "VALUES (?1, ?2, ?3, ?3, ?3, 'other', ?4, ?5, ?6, 0, 0, 'auto_scan')",
                      row_id, on_device.value_or(device), address, ext, size, modified_at));
        return row_id;
    }

    void content(std::string_view id, std::string_view text, std::int64_t indexed_at = 100,
                 std::string_view extraction_type = "txt_read", std::optional<std::string> ocr_engine = {}) {
        ok(db.execute("INSERT INTO file_content (file_id, full_text, extraction_type, ocr_engine, indexed_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      id, text, extraction_type, ocr_engine, indexed_at));
        // Copies the row just written, so it must come second: before it, the SELECT would find
        // nothing to index. Sharing the rowid ties a full-text match to its file_content row.
        ok(db.execute("INSERT INTO file_content_fts (rowid, full_text) "
                      "SELECT rowid, full_text FROM file_content WHERE file_id = ?1",
                      id));
    }

    // A replaced row is deleted first, so a value_num it held is not carried over.
    void text_field(std::string_view id, std::string_view key, std::string_view value, std::string_view extractor) {
        ok(db.execute(
            "INSERT OR REPLACE INTO file_fields (file_id, key, value_text, extractor) VALUES (?1, ?2, ?3, ?4)", id, key,
            value, extractor));
    }

    void number_field(std::string_view id, std::string_view key, double value, std::string_view extractor) {
        ok(db.execute("INSERT OR REPLACE INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, ?2, ?3, ?4)",
                      id, key, value, extractor));
    }

    // The vector is a fixed single byte; only file, model and time vary.
    void embedding(std::string_view id, std::string_view model, std::int64_t indexed_at) {
        ok(db.execute("INSERT INTO embeddings (file_id, model_name, model_version, vector, dimensions, use_case, "
                      "indexed_at) VALUES (?1, ?2, '1', x'00', 1, 'text', ?3)",
                      id, model, indexed_at));
    }

    void passage(std::string_view id, std::string_view model, std::int64_t seq, std::int64_t indexed_at) {
        ok(db.execute("INSERT INTO passages (file_id, model_name, seq, char_start, char_end, vector, dimensions, "
                      "indexed_at) VALUES (?1, ?2, ?3, 0, 1, x'00', 1, ?4)",
                      id, model, seq, indexed_at));
    }

    std::int64_t count(std::string_view sql, std::string_view arg) {
        // Needs a query that yields a row. COUNT(*) does so even when nothing matches, giving 0.
        return ok(db.query_row<std::int64_t>(sql, arg)).value();
    }
    // Rows of any table keyed by file_id, and full-text entries matching a word.
    std::int64_t rows_of(std::string_view table, std::string_view id) {
        // A table name cannot be a bound parameter, so it is joined into the SQL and must be a
        // plain identifier; the id is still bound.
        return count(std::string("SELECT COUNT(*) FROM ") + std::string(table) + " WHERE file_id = ?1", id);
    }
    // Counts matching entries, not occurrences: a word twice in one text adds 1. MATCH parses its
    // argument as a full-text query, so operators and quotes in it have meaning.
    std::int64_t fts_hits(std::string_view word) {
        return count("SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH ?1", word);
    }
};

}  // namespace korvex_testing

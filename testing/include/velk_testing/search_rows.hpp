#pragma once
// An engine database for search: files with chosen names, paths, times,
// hashes and statuses, their stored text written to the full-text index as
// the extractor writes it, fields and tags; and the store over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/db/text_index.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/search/store.hpp"
#include "velk_testing/engine_rows.hpp"

namespace korvex_testing {

struct FileRow {
    std::string id{};
    std::string path{};  // the name is its last component, the extension what follows its last dot
    std::optional<std::string> device{};  // the current device when absent
    std::optional<std::int64_t> size = 1000;
    std::optional<std::int64_t> modified_at = 100;
    std::optional<std::int64_t> created_at = 100;
    std::optional<std::int64_t> captured_at{};
    std::optional<std::string> content_hash{};
    std::string index_status = "indexed";
};

struct TextRow {
    std::string text{};
    std::string extraction_type = "txt_read";
    std::optional<std::string> ocr_engine{};
    std::optional<double> ocr_confidence{};
    std::optional<std::string> preview{};
};

struct SearchRows : EngineRows {
    std::string put(const FileRow& row) {
        const std::string name = row.path.substr(row.path.rfind('/') + 1);
        const auto dot = name.rfind('.');
        const std::optional<std::string> ext =
            dot == std::string::npos ? std::nullopt : std::optional<std::string>(name.substr(dot + 1));
        ok(db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, size_bytes, "
                      "modified_at, created_at, captured_at, content_hash, index_status, indexed_at, source) "
                      "VALUES (?1, ?2, ?3, ?3, ?4, 'other', ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, 'auto_scan')",
                      row.id, row.device.value_or(device), row.path, name, ext, row.size, row.modified_at,
                      row.created_at, row.captured_at, row.content_hash, row.index_status));
        return row.id;
    }

    // The stored text and its full-text entry.
    void text(std::string_view id, const TextRow& row) {
        ok(db.execute("INSERT INTO file_content (file_id, full_text, preview_text, extraction_type, ocr_engine, "
                      "ocr_confidence, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)",
                      id, row.text, row.preview, row.extraction_type, row.ocr_engine, row.ocr_confidence));
        ok(korvex::db::text_index::index_file(db, id));
    }

    void tag(std::string_view id, std::string_view name, std::string_view source, std::optional<double> confidence) {
        ok(db.execute("INSERT OR IGNORE INTO tag_defs (name, created_at) VALUES (?1, 0)", name));
        ok(db.execute("INSERT INTO file_tags (file_id, tag_id, source, confidence, created_at) "
                      "SELECT ?1, id, ?3, ?4, 0 FROM tag_defs WHERE name = ?2",
                      id, name, source, confidence));
    }

    // A whole-file vector of a model, stored as the embedding store writes it.
    void vector(std::string_view id, std::string_view model, const std::vector<float>& values) {
        ok(db.execute("INSERT OR REPLACE INTO embeddings (file_id, model_name, model_version, vector, dimensions, "
                      "use_case, indexed_at) VALUES (?1, ?2, '1', ?3, ?4, 'document', 0)",
                      id, model, blob(values), static_cast<std::int64_t>(values.size())));
    }

    // One passage of the text model over characters [start, end).
    void passage(std::string_view id, std::int64_t seq, std::int64_t start, std::int64_t end,
                 const std::vector<float>& values) {
        ok(db.execute("INSERT OR REPLACE INTO passages (file_id, model_name, seq, char_start, char_end, vector, "
                      "dimensions, indexed_at) VALUES (?1, 'bge_m3_int8', ?2, ?3, ?4, ?5, ?6, 0)",
                      id, seq, start, end, blob(values), static_cast<std::int64_t>(values.size())));
    }

    static std::vector<std::uint8_t> blob(const std::vector<float>& values) {
        return korvex::db::vector_blob::bytes(values);
    }

    korvex::search::store::SearchStore store(korvex::search::store::Catalogues catalogues = {}) const {
        return ok(korvex::search::store::SearchStore::open(db_path, std::move(catalogues)));
    }

    // Leaves the database without the tables search reads.
    void drop_search_tables() {
        ok(db.execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE file_content_fts; DROP TABLE file_content; "
                            "DROP TABLE file_fields; DROP TABLE file_tags; DROP VIEW file_tags_view; "
                            "DROP TABLE files;"));
    }
};

}  // namespace korvex_testing

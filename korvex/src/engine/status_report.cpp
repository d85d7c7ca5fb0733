#include "korvex/engine/status_report.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "korvex/db/database.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/file_types.hpp"
#include "korvex/search/unread.hpp"

namespace korvex::engine {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;

constexpr std::array<std::string_view, 10> archive_exts = {"zip",     "tar",  "gz",  "tgz", "tar.gz",
                                                           "tar.bz2", "tbz2", "bz2", "rar", "7z"};

base::Result<std::int64_t> single(Connection& connection, std::string_view sql) {
    auto row = connection.query_row<std::int64_t>(sql);
    if (!row) return base::failed(row);
    return row->value_or(0);
}

// Texts that hold more than ASCII white space, of files that did not fail,
// counted without loading a text: every row, less the blank ones (found by
// their index; a blank text is short), less the failed files' ones (found by
// the index of files not yet indexed). The cascade from files leaves no text
// without its file.
constexpr std::string_view ascii_text = "trim(COALESCE(c.full_text, ''), ' ' || char(9, 10, 11, 12, 13)) <> ''";
const std::string content_with_text =
    "SELECT (SELECT COUNT(*) FROM file_content) - "
    "(SELECT COUNT(*) FROM file_content c WHERE TRIM(COALESCE(full_text, ''), char(9, 10, 11, 12, 13, 32, 133, 160, "
    "5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) = '' "
    "AND NOT " +
    std::string(ascii_text) +
    ") - "
    "(SELECT COUNT(*) FROM files f JOIN file_content c ON c.file_id = f.id "
    "WHERE f.index_status != 'indexed' AND f.index_status = 'failed' AND " +
    std::string(ascii_text) + ")";

base::Result<void> counts(Connection& connection, IndexStatus& status) {
    const std::pair<std::string_view, std::int64_t*> queries[] = {
        {"SELECT COUNT(*) FROM files", &status.files},
        {"SELECT COUNT(*) FROM file_content", &status.content_rows},
        {content_with_text, &status.content_with_text},
        {"SELECT COUNT(*) FROM file_tags WHERE source = 'system'", &status.system_tags},
        {"SELECT COUNT(*) FROM file_tags WHERE source IS NOT 'system'", &status.user_tags},
        {"SELECT COUNT(*) FROM file_fields", &status.fields},
    };
    for (const auto& [sql, field] : queries) {
        auto value = single(connection, sql);
        if (!value) return base::failed(value);
        *field = *value;
    }
    auto managed = single(connection, "SELECT COALESCE(SUM(size_bytes), 0) FROM files");
    if (!managed) return base::failed(managed);
    status.managed_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *managed));
    return {};
}

base::Result<void> queues(Connection& connection, IndexStatus& status) {
    db::file_store::FileStore store(connection);
    // One walk over the files for every kind read: no name ends in two of
    // these lists' extensions, so this counts what one walk per list did.
    static const std::vector<std::string_view> read_kinds = [] {
        std::vector<std::string_view> all;
        for (const std::span<const std::string_view> list :
             {std::span<const std::string_view>(file_types::text_file_exts),
              std::span<const std::string_view>(db::file_store::picture_exts),
              std::span<const std::string_view>(db::file_store::audio_exts),
              std::span<const std::string_view>(db::file_store::video_exts),
              std::span<const std::string_view>(archive_exts)}) {
            all.insert(all.end(), list.begin(), list.end());
        }
        return all;
    }();
    auto waiting = store.count_needing_extraction(read_kinds);
    if (!waiting) return base::failed(waiting);
    status.queue_extract = *waiting;
    const std::pair<std::function<base::Result<std::uint64_t>()>, std::uint64_t*> rest[] = {
        {[&] { return store.count_needing_ocr(); }, &status.queue_ocr},
        {[&] { return store.count_needing_enrichment(enrich_version); }, &status.queue_enrich},
        {[&] { return store.count_needing_text_embedding(text_model); }, &status.queue_embed_text},
        {[&] { return store.count_needing_image_embedding(image_model); }, &status.queue_embed_image},
    };
    for (const auto& [count, field] : rest) {
        auto waiting = count();
        if (!waiting) return base::failed(waiting);
        *field = *waiting;
    }
    return {};
}

std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

nlohmann::ordered_json IndexStatus::to_json() const {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& [model, count] : embeddings) models.push_back({model, count});
    return nlohmann::ordered_json{{"files", files},
                                  {"content_rows", content_rows},
                                  {"content_with_text", content_with_text},
                                  {"system_tags", system_tags},
                                  {"user_tags", user_tags},
                                  {"fields", fields},
                                  {"embeddings", models},
                                  {"index_bytes", index_bytes},
                                  {"managed_bytes", managed_bytes},
                                  {"unread", search::unread_counts_json(unread)},
                                  {"queue_extract", queue_extract},
                                  {"queue_ocr", queue_ocr},
                                  {"queue_enrich", queue_enrich},
                                  {"queue_embed_text", queue_embed_text},
                                  {"queue_embed_image", queue_embed_image},
                                  {"waiting_for_model", waiting_for_model}};
}

base::Result<IndexStatus> measure_status(Connection& connection) {
    IndexStatus status;
    if (auto counted = counts(connection, status); !counted) return base::failed(counted);
    auto models = connection.query_all<std::string, std::int64_t>(
        "SELECT model_name, COUNT(*) FROM embeddings GROUP BY model_name ORDER BY model_name");
    if (!models) return base::failed(models);
    for (auto& [model, count] : *models) status.embeddings.emplace_back(std::move(model), count);
    if (auto waiting = queues(connection, status); !waiting) return base::failed(waiting);
    auto unread = search::unread::counts(connection);
    if (!unread) return base::failed(unread);
    status.unread = std::move(*unread);
    return status;
}

IndexStatus as_seen_here(IndexStatus status, const fs::path& db_path, ModelsHere here) {
    const std::pair<bool, std::uint64_t*> vectors[] = {{here.text, &status.queue_embed_text},
                                                       {here.image, &status.queue_embed_image}};
    for (const auto& [present, queue] : vectors) {
        if (present) continue;
        status.waiting_for_model += std::exchange(*queue, 0);
    }
    status.index_bytes = size_or_zero(db_path) + size_or_zero(fs::path(db_path.native() + "-wal"));
    return status;
}

base::Result<IndexStatus> status_report(const fs::path& db_path, ModelsHere here) {
    auto connection = db::open_sync_ro(db_path);
    if (!connection) return base::failed(connection);
    auto measured = measure_status(*connection);
    if (!measured) return base::failed(measured);
    return as_seen_here(std::move(*measured), db_path, here);
}

}  // namespace korvex::engine

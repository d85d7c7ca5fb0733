#include "korvex/db/file_store.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "base/sqlite_rows.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/file_types.hpp"

namespace korvex::db::file_store {

constinit const std::array<std::string_view, 10> picture_exts = {"jpg", "jpeg", "png", "webp", "bmp",
                                                                 "tif", "tiff", "gif", "heic", "heif"};
constinit const std::array<std::string_view, 7> audio_exts = {"mp3", "m4a", "flac", "aac", "ogg", "wav", "wma"};
constinit const std::array<std::string_view, 11> video_exts = {"mp4", "mov", "avi", "mkv",  "webm", "flv",
                                                               "wmv", "m4v", "mpg", "mpeg", "3gp"};
constinit const std::array<std::string_view, 2> mail_exts = {"eml", "emlx"};

namespace {

using base::sqlite::Connection;
using error_handling::ErrorKind;
using Strings = std::vector<std::string_view>;

const std::string current_device = "device_id = (SELECT id FROM devices WHERE is_current = 1)";
const std::string f_current_device = "f." + current_device;
// Every row walked in the table's order, for a walk that needs no order and
// reads each of the device's rows: by the device index, each row cost a
// lookup in the table besides, and such walks run at every start.
constexpr std::string_view files_in_table_order = "files f NOT INDEXED";
const std::string not_asset_or_member = " AND uri NOT LIKE 'photos-library://%' AND uri NOT LIKE 'archive://%'";
// A row on disk has uri = path; the (device_id, uri) index finds it, the
// path test keeps the lookup exact.
const std::string this_path = "uri = ?1 AND path = ?1 AND " + current_device;

// Trimmed of ASCII and Unicode white space, the text is not empty: read
// from the row, for a file whose text is loaded anyway.
const std::string white_space =
    "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, "
    "8232, 8233, 8239, 8287, 12288)";
const std::string has_text = "WHERE TRIM(COALESCE(c.full_text, ''), " + white_space + ") != ''";
// The same told by the index of blank texts (spelled as the index is, which
// is how SQLite picks it), so a listing of many files never loads a text.
const std::string blank_texts =
    "SELECT file_id FROM file_content WHERE TRIM(COALESCE(full_text, ''), " + white_space + ") = ''";
const std::string has_text_listed = "WHERE c.file_id NOT IN (" + blank_texts + ")";
// Blank once spaces alone are trimmed: only a blank text can be, so the text
// itself is read only for those.
const std::string spaces_only =
    "CASE WHEN c.file_id IN (" + blank_texts + ") THEN TRIM(COALESCE(c.full_text, '')) = '' ELSE 0 END";
// The columns of file_content a queue tests, without walking a text to reach them.
const std::string content_times = "file_content c INDEXED BY idx_content_indexed";

const std::string newest_first = " ORDER BY COALESCE(f.modified_at, 0) DESC";
constexpr std::string_view work_pair_columns = "f.id, COALESCE(f.path, f.uri)";

std::string ends_with_any(std::span<const std::string_view> extensions) {
    return file_types::build_extension_clause("COALESCE(f.path, f.uri)", extensions);
}

// Pictures, mail or sound: the schema's kinds indexes hold this condition
// for picture_exts, mail_exts and audio_and_video(), which is how SQLite
// picks them.
std::string of_kind(std::span<const std::string_view> extensions) {
    return file_types::build_stored_extension_clause("f.file_extension", "COALESCE(f.path, f.uri)", extensions);
}

Strings audio_and_video() {
    Strings both(audio_exts.begin(), audio_exts.end());
    both.insert(both.end(), video_exts.begin(), video_exts.end());
    return both;
}

// Pictures (or mail, or sound) with content but without the marker field
// `marker` under the extractor ?1.
std::string without_marker(std::span<const std::string_view> extensions, std::string_view marker) {
    return "SELECT f.id, COALESCE(f.path, f.uri) FROM files f JOIN file_content c ON c.file_id = f.id WHERE " +
           of_kind(extensions) + " AND " + f_current_device +
           " AND NOT EXISTS (SELECT 1 FROM file_fields m WHERE m.file_id = f.id AND m.key = '" + std::string(marker) +
           "' AND m.extractor = ?1)";
}

// The files of the recognition queue; `listed`, as a listing of many files,
// tells blank texts by their index and the files holding a field by one set
// gathered for the statement, not a look-up per file.
constexpr std::string_view pages_to_recognise = "pdf_pages_without_text";
constexpr std::string_view scans_to_recognise = "archive_scans";
constexpr std::string_view recognition_fields_extractor = "extract_v1";

std::string ocr_rows(std::string_view columns, bool redo, bool listed) {
    const std::string pdf = "LOWER(COALESCE(f.file_extension, '')) = 'pdf'";
    const auto field = [listed](std::string_view key) {
        const std::string held =
            "key = '" + std::string(key) + "' AND extractor = '" + std::string(recognition_fields_extractor) + "'";
        return listed ? "f.id IN (SELECT file_id FROM file_fields WHERE " + held + ")"
                      : "EXISTS (SELECT 1 FROM file_fields ff WHERE ff.file_id = f.id AND " + held + ")";
    };
    const std::string blank = listed ? spaces_only : "TRIM(COALESCE(c.full_text, '')) = ''";
    return "SELECT " + std::string(columns) +
           " FROM files f JOIN file_content c INDEXED BY idx_content_reading ON c.file_id = f.id WHERE " +
           std::string(redo ? "(c.ocr_engine IS NOT NULL OR " : "(c.ocr_engine IS NULL AND ") + "((" + blank +
           " AND (" + of_kind(picture_exts) + " OR " + pdf + "))" + " OR (" + pdf + " AND " +
           field(pages_to_recognise) + ")" + " OR " + field(scans_to_recognise) + ")) AND " + f_current_device +
           " AND f.uri NOT LIKE 'archive://%'";
}

// Every file the recognition queue can hold has a blank text or one of the
// fields that name what is left to recognise: a few files, found by the
// blank texts' index and one pass over the fields, where the queue's own
// test walks the whole catalogue.
const std::string ocr_candidates = blank_texts + " UNION SELECT file_id FROM file_fields WHERE key IN ('" +
                                   std::string(pages_to_recognise) + "', '" + std::string(scans_to_recognise) +
                                   "') AND extractor = '" + std::string(recognition_fields_extractor) + "'";

// The queue's files among those candidates, each tested as one row by
// itself: asked as a filter on the files, SQLite walks every file of the
// device to apply it.
std::string ocr_waiting() {
    return "FROM (" + ocr_candidates + ") w WHERE EXISTS (" + ocr_rows("1", false, false) + " AND f.id = w.file_id)";
}

constexpr std::string_view ocr_columns =
    "f.id, COALESCE(f.path, f.uri), LOWER(COALESCE(f.file_extension, '')), "
    "TRIM(COALESCE(c.full_text, '')) != '' AND COALESCE(c.extraction_type, '') != 'ocr'";

std::string ocr_order() {
    // An archive ranks by its smallest scanned member.
    const std::string smallest_scan =
        "(SELECT MIN(m.size_bytes) FROM file_fields sf, json_each(sf.value_text) j "
        "JOIN files m ON m.device_id = f.device_id AND m.uri = 'archive://' || f.path || '!/' || j.value "
        "WHERE sf.file_id = f.id AND sf.key = 'archive_scans' AND json_valid(sf.value_text))";
    return " ORDER BY COALESCE(" + smallest_scan + ", f.size_bytes, 3000000) ASC, COALESCE(f.modified_at, 0) DESC";
}

std::string ocr_selection(bool redo) { return ocr_rows(ocr_columns, redo, true) + ocr_order() + " LIMIT ?1"; }

// Files are picked by their marker alone, walking the (device, modified)
// index from the place given (?2, ?3) down, so a pass that asks from where
// it stopped never walks the files it already took; what the enricher reads
// of each is fetched for the picked ones only.
// The text c read since its file's marker m (under ?1) was written, or never classified.
const std::string unclassified =
    "(m.file_id IS NULL OR COALESCE(m.value_num, 0) < c.indexed_at OR COALESCE(m.extractor, '') != ?1)";
std::string enrichment_waiting() {
    return "FROM files f JOIN " + content_times +
           " ON c.file_id = f.id "
           "LEFT JOIN file_fields m ON m.file_id = f.id AND m.key = 'classified_at' WHERE " +
           unclassified + " AND " + f_current_device +
           " AND COALESCE(f.modified_at, 0) <= ?2 AND (COALESCE(f.modified_at, 0) < ?2 OR f.rowid < ?3)";
}
// The whole queue in no order, walked in the texts' index file by file:
// each marker and file looked up lands next to the last one, where a walk
// of the files reads each row and looks up its text and marker far apart.
const std::string unclassified_texts =
    "FROM " + content_times + " LEFT JOIN file_fields m ON m.file_id = c.file_id AND m.key = 'classified_at' WHERE " +
    unclassified + " AND EXISTS (SELECT 1 FROM files f WHERE f.id = c.file_id AND " + f_current_device + ")";

const std::string enrichment_selection =
    "SELECT f.id, COALESCE(f.path, f.uri), COALESCE(c.full_text, ''), "
    "(SELECT ff.value_text FROM file_fields ff WHERE ff.file_id = f.id AND ff.key = 'camera_make'), "
    "c.indexed_at, c.ocr_blocks, "
    "(SELECT ff.value_num FROM file_fields ff WHERE ff.file_id = f.id AND ff.key = 'gps_lat'), "
    "(SELECT ff.value_num FROM file_fields ff WHERE ff.file_id = f.id AND ff.key = 'gps_lon'), "
    "EXISTS (SELECT 1 FROM file_fields ff WHERE ff.file_id = f.id AND ff.key = 'place_name'), picked.at, picked.row "
    "FROM (SELECT f.id AS id, COALESCE(f.modified_at, 0) AS at, f.rowid AS row " +
    enrichment_waiting() +
    " ORDER BY COALESCE(f.modified_at, 0) DESC, f.rowid DESC LIMIT ?4) picked "
    "JOIN files f ON f.id = picked.id JOIN file_content c ON c.file_id = f.id ORDER BY picked.at DESC, picked.row DESC";

// The files of the text-vector queue: `columns` of each, unordered, from
// `files` (f), the text test as `text_test` spells it.
std::string text_embedding_rows(std::string_view columns, bool redo, const std::string& text_test,
                                std::string_view files = "files f") {
    return "SELECT " + std::string(columns) + " FROM " + std::string(files) + " JOIN " + content_times +
           " ON c.file_id = f.id LEFT JOIN embeddings e ON e.file_id = f.id AND e.model_name = ?1 " + text_test +
           " AND " + f_current_device + (redo ? "" : " AND (e.file_id IS NULL OR e.indexed_at < c.indexed_at)");
}

const std::string text_embedding_order = " ORDER BY c.indexed_at DESC";

std::string text_embedding_selection(bool redo) {
    return text_embedding_rows("f.id, c.full_text", redo, has_text_listed) + text_embedding_order + " LIMIT ?2";
}

std::string passages_rows(std::string_view columns, bool redo, const std::string& text_test) {
    return "SELECT " + std::string(columns) + " FROM files f JOIN " + content_times +
           " ON c.file_id = f.id "
           "LEFT JOIN (SELECT file_id, MAX(indexed_at) AS at FROM passages WHERE model_name = ?1 GROUP BY file_id) p "
           "ON p.file_id = f.id " +
           text_test + " AND " + f_current_device + (redo ? "" : " AND (p.file_id IS NULL OR p.at < c.indexed_at)");
}

const std::string passages_order = " ORDER BY COALESCE(f.size_bytes, 3000000) ASC, c.indexed_at DESC";

std::string passages_selection(bool redo) {
    return passages_rows("f.id, c.full_text", redo, has_text_listed) + passages_order + " LIMIT ?2";
}

std::string image_embedding_rows(std::string_view columns, bool redo) {
    return "SELECT " + std::string(columns) +
           " FROM files f "
           "LEFT JOIN embeddings e ON e.file_id = f.id AND e.model_name = ?1 WHERE " +
           of_kind(picture_exts) + " AND " + f_current_device +
           (redo ? "" : " AND (e.file_id IS NULL OR e.indexed_at < COALESCE(f.modified_at, 0))");
}

std::string image_embedding_selection(bool redo) {
    return image_embedding_rows(work_pair_columns, redo) + newest_first + " LIMIT ?2";
}

// A statement in its plain and its redo form, built once.
class Forms {
public:
    explicit Forms(std::string (*build)(bool)) : plain_(build(false)), redo_(build(true)) {}
    const std::string& operator[](bool redo) const { return redo ? redo_ : plain_; }

private:
    std::string plain_;
    std::string redo_;
};

std::string displayed(const std::filesystem::path& path) { return base::to_valid_utf8(path.native()); }

// A text as stored: the text itself when it is UTF-8, as nearly every text
// is, else its replaced form kept in `replaced` (a deque, so the views stay
// put).
std::string_view stored_text(std::string_view text, std::deque<std::string>& replaced) {
    return base::is_valid_utf8(text) ? text : std::string_view(replaced.emplace_back(base::to_valid_utf8(text)));
}

std::optional<std::string_view> stored_text_or_null(const std::optional<std::string>& text,
                                                    std::deque<std::string>& replaced) {
    if (!text) return std::nullopt;
    return stored_text(*text, replaced);
}

// Each path as stored_text keeps it: a batch's paths are not copied to be
// looked up. `bytes_of` gives an item's path bytes.
template <class Items, class BytesOf>
std::vector<std::string_view> stored_paths(const Items& items, BytesOf bytes_of, std::deque<std::string>& replaced) {
    std::vector<std::string_view> paths;
    paths.reserve(std::size(items));
    for (const auto& item : items) paths.push_back(stored_text(std::invoke(bytes_of, item), replaced));
    return paths;
}

// Each record's path as stored_text keeps it.
std::vector<std::string_view> stored_paths_of(std::span<const FileRecord> files, std::deque<std::string>& replaced) {
    return stored_paths(
        files, [](const FileRecord& file) -> std::string_view { return file.path.native(); }, replaced);
}

// The paths as rows of one column, c0, for a statement to read as bound_rows.
base::sqlite::BoundRows path_rows(std::span<const std::string_view> paths) {
    base::sqlite::BoundRows rows(1);
    rows.reserve(paths.size());
    for (const auto& path : paths) rows.add({path});
    return rows;
}

// The places of `paths` in the order of their bytes, those named twice in
// the order given.
std::vector<std::size_t> in_path_order(std::span<const std::string_view> paths, std::vector<std::size_t> places) {
    std::ranges::stable_sort(places, {}, [&](std::size_t i) { return paths[i]; });
    return places;
}

// The extension's ASCII letters lower-cased; none without one or when it is
// not valid UTF-8.
std::optional<std::string> stored_extension(const std::filesystem::path& path) {
    const std::string ext = path.extension().native();
    if (ext.size() < 2 || !base::is_valid_utf8(ext)) return std::nullopt;
    std::string lower = ext.substr(1);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return lower;
}

template <class Record, class... Columns, class... Args>
base::Result<std::vector<Record>> rows_of(Connection& connection, const std::string& sql, const Args&... args) {
    std::vector<Record> records;
    auto walked = connection.for_each(
        sql,
        [&records](const base::sqlite::Statement& row) -> base::Result<void> {
            auto cells = stored_text::row<Columns...>(row);
            if (!cells) return base::failed(cells);
            records.push_back(std::make_from_tuple<Record>(std::move(*cells)));
            return {};
        },
        args...);
    if (!walked) return base::failed(walked);
    return records;
}

// The rows of `rowids` the statement still yields, in the order given; the
// rowid is its last parameter.
template <class Record, class... Columns, class... Args>
base::Result<std::vector<Record>> rows_among(Connection& connection, const std::string& sql,
                                             std::span<const std::int64_t> rowids, const Args&... args) {
    std::vector<Record> rows;
    for (const std::int64_t rowid : rowids) {
        auto row = rows_of<Record, Columns...>(connection, sql, args..., rowid);
        if (!row) return base::failed(row);
        std::ranges::move(*row, std::back_inserter(rows));
    }
    return rows;
}

std::unexpected<ProcessingError> processing_error(const base::Error& error) {
    return std::unexpected(ProcessingError::from_db_error(error));
}

// The registered current device, the one every queue reads back.
StoreResult<std::string> current_device_id(Connection& connection) {
    auto device = connection.query_row<std::string>("SELECT id FROM devices WHERE is_current = 1");
    if (!device) return processing_error(device.error());
    if (!*device) return std::unexpected(ProcessingError{"no current device is registered", ErrorKind::permanent});
    return std::move(**device);
}

std::vector<std::size_t> every_place(std::size_t count) {
    std::vector<std::size_t> places(count);
    std::iota(places.begin(), places.end(), std::size_t{0});
    return places;
}

}  // namespace

FileStore::FileStore(Connection& connection, UnixClock now)
    : connection_(connection), now_(now ? std::move(now) : UnixClock(&base::unix_seconds)) {}

std::int64_t FileStore::now() const { return std::max<std::int64_t>(now_(), 0); }

StoreResult<std::string> FileStore::upsert_file(const FileRecord& file) {
    auto ids = upsert_files(std::span(&file, 1));
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::move(ids->front());
}

StoreResult<std::vector<std::string>> FileStore::upsert_files(std::span<const FileRecord> files) {
    if (files.empty()) return std::vector<std::string>();
    auto device = current_device_id(connection_);
    if (!device) return std::unexpected(std::move(device.error()));

    std::deque<std::string> replaced;
    const auto paths = stored_paths_of(files, replaced);
    // Every row the batch replaces, found by one statement.
    auto found = connection_.query_all<std::string, std::string>(
        "SELECT r.c0, f.id FROM bound_rows(?1) AS r CROSS JOIN files AS f WHERE f.device_id = ?2 AND f.uri = r.c0",
        path_rows(paths), *device);
    if (!found) return processing_error(found.error());
    // The id of each path's row, found or made, keyed by views of the paths
    // (`found` and `paths` outlive the map) and hashed: a batch holds
    // thousands of paths.
    std::unordered_map<std::string_view, std::string> id_of_path;
    id_of_path.reserve(paths.size());
    for (auto& [path, id] : *found) id_of_path.insert_or_assign(path, std::move(id));
    // Each path without a row yet gets a new id, all of them drawn at once
    // (one spare for each time such a path is named again).
    std::size_t unknown_paths = 0;
    for (const auto& path : paths) unknown_paths += id_of_path.try_emplace(path).first->second.empty() ? 1 : 0;
    auto new_ids = base::uuid_v4s(unknown_paths);
    auto next_new_id = new_ids.begin();

    // A path without a row is inserted where the batch first names it, and
    // replaced where it names it again, after the insert: a path met twice
    // is one row, written last. REPLACE would make the name index look for
    // an entry of a new rowid first.
    std::vector<std::string> ids;
    ids.reserve(files.size());
    std::vector<std::size_t> new_places;
    std::vector<std::size_t> replacing_places;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string& id = id_of_path.at(paths[i]);
        const bool is_new = id.empty();
        if (is_new) id = std::move(*next_new_id++);
        ids.push_back(id);
        (is_new ? new_places : replacing_places).push_back(i);
    }
    if (auto written = write_rows(*device, files, paths, ids, new_places, replacing_places); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return ids;
}

StoreResult<std::vector<std::string>> FileStore::insert_files(std::span<const FileRecord> files) {
    if (files.empty()) return std::vector<std::string>();
    auto device = current_device_id(connection_);
    if (!device) return std::unexpected(std::move(device.error()));
    std::deque<std::string> replaced;
    const auto paths = stored_paths_of(files, replaced);
    auto ids = base::uuid_v4s(files.size());
    if (auto written = write_rows(*device, files, paths, ids, every_place(files.size()), {}); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return ids;
}

StoreResult<void> FileStore::write_rows(std::string_view device, std::span<const FileRecord> files,
                                        std::span<const std::string_view> paths, std::span<const std::string> ids,
                                        std::span<const std::size_t> new_places,
                                        std::span<const std::size_t> replacing_places) {
    const std::int64_t now_secs = now();
    std::deque<std::string> replaced;
    // The cells below are views of `ids`, `paths`, `extensions`, the records
    // and `replaced`, none of which moves until the statements have run.
    std::vector<std::optional<std::string>> extensions;
    extensions.reserve(files.size());
    for (const auto& file : files) extensions.push_back(stored_extension(file.path));
    const auto rows_at = [&](std::span<const std::size_t> places) {
        base::sqlite::BoundRows rows(13);
        rows.reserve(places.size());
        for (const std::size_t i : places) {
            const auto& file = files[i];
            const auto& extension = extensions[i];
            using base::sqlite::BoundRows;
            rows.add(
                {ids[i], paths[i], stored_text(file.filename, replaced), stored_text(file.parent_dir, replaced),
                 stored_text(file.file_type, replaced), BoundRows::cell(extension),
                 BoundRows::cell(file_types::mime_type_for_extension(extension.value_or(""))), file.size_bytes,
                 file.created_at, file.modified_at, BoundRows::cell(stored_text_or_null(file.content_hash, replaced)),
                 std::int64_t{file.is_hidden ? 1 : 0}, BoundRows::cell(stored_text_or_null(file.repo_url, replaced))});
        }
        return rows;
    };
    // One statement for each kind of row: each statement inside the transaction writes what the name index holds
    // pending, so a statement per file would leave a segment per file to merge. Rows go in by path, so the inserts
    // into the address and folder indexes land beside each other rather than all over the b-tree; a path named
    // twice keeps its order, the later write last.
    constexpr std::string_view columns =
        "INTO files (id, device_id, path, filename, parent_dir, file_type, file_extension, mime_type, size_bytes, "
        "created_at, modified_at, content_hash, hash_algorithm, is_hidden, last_scanned_at, sync_state, repo_url, "
        "indexed_at, source, uri, captured_at) "
        "SELECT r.c0, ?2, r.c1, r.c2, r.c3, r.c4, r.c5, r.c6, r.c7, r.c8, r.c9, r.c10, 'blake3', r.c11, ?3, 'local', "
        "r.c12, ?3, 'auto_scan', r.c1, ";
    const auto write = [&](std::string_view verb, std::string_view captured_at,
                           std::span<const std::size_t> places) -> StoreResult<void> {
        if (places.empty()) return {};
        const auto rows = rows_at(in_path_order(paths, {places.begin(), places.end()}));
        auto written = connection_.execute(fmt::format("{} {}{} FROM bound_rows(?1) AS r", verb, columns, captured_at),
                                           rows, device, now_secs);
        if (!written) return processing_error(written.error());
        return {};
    };
    if (auto inserted = write("INSERT", "NULL", new_places); !inserted) return inserted;
    // The rewrite keeps the capture time extraction read from the picture.
    return write("INSERT OR REPLACE", "(SELECT captured_at FROM files WHERE id = r.c0)", replacing_places);
}

StoreResult<std::optional<FileTimes>> FileStore::get_file_metadata(const std::filesystem::path& path) {
    auto row = connection_.query_row<std::int64_t, std::int64_t, std::int64_t>(
        "SELECT modified_at, last_scanned_at, COALESCE(size_bytes, -1) FROM files WHERE " + this_path, displayed(path));
    if (!row) return processing_error(row.error());
    if (!*row) return std::optional<FileTimes>();
    return std::optional<FileTimes>(std::make_from_tuple<FileTimes>(**row));
}

StoreResult<std::vector<std::optional<FileTimes>>> FileStore::files_metadata(std::span<const std::string_view> paths) {
    std::deque<std::string> replaced;
    const auto shown = stored_paths(paths, std::identity(), replaced);
    // Asked in the order of their stored bytes, the rows are met in the
    // order of the (device_id, uri) index and, as a batch writes its rows by
    // path, mostly of the table: in the walk's order each lookup jumped to
    // other pages, and a start read each page several times over.
    std::vector<std::size_t> order = every_place(shown.size());
    std::ranges::sort(order, {}, [&](std::size_t i) { return shown[i]; });
    std::vector<std::string_view> in_order;
    in_order.reserve(order.size());
    for (const std::size_t i : order) in_order.push_back(shown[i]);
    // CROSS JOIN keeps the paths outside, each row then found by the (device_id, uri) index.
    // Each row comes back by its place in the sorted paths: no path is copied or hashed again.
    static const std::string sql =
        "SELECT r.rowid - 1, f.modified_at, f.last_scanned_at, COALESCE(f.size_bytes, -1) FROM bound_rows(?1) AS r "
        "CROSS JOIN files AS f WHERE f.uri = r.c0 AND f.path = r.c0 AND f." +
        current_device;
    auto rows = connection_.query_all<std::int64_t, std::int64_t, std::int64_t, std::int64_t>(sql, path_rows(in_order));
    if (!rows) return processing_error(rows.error());
    std::vector<std::optional<FileTimes>> times(paths.size());
    for (const auto& [place, modified, scanned, size] : *rows) {
        if (static_cast<std::size_t>(place) < order.size())
            times[order[static_cast<std::size_t>(place)]] = FileTimes{modified, scanned, size};
    }
    return times;
}

StoreResult<void> FileStore::update_last_scanned(const std::filesystem::path& path) {
    auto stamped =
        connection_.execute("UPDATE files SET last_scanned_at = ?2 WHERE " + this_path, displayed(path), now());
    if (!stamped) return processing_error(stamped.error());
    return {};
}

StoreResult<void> FileStore::mark_deleted(const std::filesystem::path& path) {
    const std::string text = displayed(path);
    auto hashed = connection_.query_row<std::string>(
        "SELECT filename FROM files WHERE " + this_path + " AND content_hash IS NOT NULL", text);
    if (!hashed) return processing_error(hashed.error());
    if (auto deleted = connection_.execute("DELETE FROM files WHERE " + this_path, text); !deleted) {
        return processing_error(deleted.error());
    }
    if (auto members = archive_members::forget_members(connection_, path); !members) {
        return processing_error(members.error());
    }
    if (*hashed) {
        if (auto marked = archive_members::read_again_archives_naming(connection_, **hashed); !marked) {
            return processing_error(marked.error());
        }
    }
    return {};
}

base::Result<std::vector<StaleFileRecord>> FileStore::find_stale_files(std::int64_t recent_since,
                                                                       std::int64_t recent_scanned_before,
                                                                       std::int64_t old_scanned_before,
                                                                       std::int64_t limit) {
    // In the table's order: by the (device, modified) index every row cost a
    // lookup in the table besides, in no order the table's pages keep, and a
    // start that finds few stale rows reads every one.
    static const std::string sql =
        "SELECT path, modified_at FROM " + std::string(files_in_table_order) +
        " WHERE ((last_scanned_at IS NULL) "
        "OR (modified_at > ?1 AND last_scanned_at < ?2) OR (modified_at <= ?1 AND last_scanned_at < ?3)) AND " +
        current_device + not_asset_or_member + " LIMIT ?4";
    return rows_of<StaleFileRecord, std::string, std::int64_t>(connection_, sql, recent_since, recent_scanned_before,
                                                               old_scanned_before, limit);
}

base::Result<std::size_t> FileStore::forget_unread(const std::function<bool(std::string_view)>& skip) {
    static const std::string sql = "SELECT id, path FROM " + std::string(files_in_table_order) + " WHERE " +
                                   current_device + not_asset_or_member + " AND path IS NOT NULL";
    std::vector<std::pair<std::string, std::string>> chosen;
    // Read in place: a start asks this of every row, and keeps few.
    auto walked = connection_.for_each(sql, [&](const base::sqlite::Statement& statement) {
        const std::string_view path = statement.column_text(1);
        if (skip(path)) chosen.emplace_back(statement.column_text(0), path);
    });
    if (!walked) return base::failed(walked);
    for (const auto& [id, path] : chosen) {
        if (auto deleted = connection_.execute("DELETE FROM files WHERE id = ?1", id); !deleted) {
            return base::failed(deleted);
        }
        if (auto members = archive_members::forget_members(connection_, path); !members) return base::failed(members);
    }
    return chosen.size();
}

base::Result<std::optional<std::string>> FileStore::forgetting_rules() {
    static const std::string sql = "SELECT digest FROM forgetting_rules WHERE " + current_device;
    auto row = connection_.query_row<std::string>(sql);
    if (!row) return base::failed(row);
    return std::move(*row);
}

base::Result<void> FileStore::set_forgetting_rules(const std::optional<std::string>& digest) {
    static const std::string forget = "DELETE FROM forgetting_rules WHERE " + current_device;
    static const std::string keep =
        "INSERT OR REPLACE INTO forgetting_rules (device_id, digest) "
        "SELECT id, ?1 FROM devices WHERE is_current = 1";
    auto written = digest ? connection_.execute(keep, *digest) : connection_.execute(forget);
    if (!written) return base::failed(written);
    return {};
}

base::Result<std::optional<PathAndName>> FileStore::path_and_name(std::string_view file_id) {
    auto row = connection_.query_row<std::string, std::string>(
        "SELECT COALESCE(path, uri), COALESCE(filename, '') FROM files WHERE id = ?1", file_id);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<PathAndName>();
    return std::optional<PathAndName>(std::make_from_tuple<PathAndName>(std::move(**row)));
}

namespace {

// The files of the extraction queue: `columns` of each, unordered, from
// `files` (f). SQLite tests a condition on f alone for every file, before it
// looks up the text; inside the CASE the path is lowered and matched only for
// files whose text is missing or older, so a start over current texts matches
// none.
std::string extraction_rows(std::string_view columns, std::span<const std::string_view> extensions, bool redo,
                            std::string_view files = "files f") {
    const std::string wanted = redo ? ends_with_any(extensions)
                                    : "CASE WHEN c.file_id IS NULL OR c.indexed_at < COALESCE(f.modified_at, 0) THEN " +
                                          ends_with_any(extensions) + " ELSE 0 END";
    return "SELECT " + std::string(columns) + " FROM " + std::string(files) + " LEFT JOIN " + content_times +
           " ON c.file_id = f.id WHERE " + wanted + " AND " + f_current_device + " AND f.uri NOT LIKE 'archive://%'";
}

std::string extraction_selection(std::span<const std::string_view> extensions, bool redo) {
    return extraction_rows(work_pair_columns, extensions, redo) + newest_first + " LIMIT ?1";
}

// The rows a queue's unordered rows yield, counted.
template <class... Args>
base::Result<std::uint64_t> count_rows(base::sqlite::Connection& connection, const std::string& rows,
                                       const Args&... args) {
    auto row = connection.query_row<std::int64_t>("SELECT COUNT(*) FROM (" + rows + ")", args...);
    if (!row) return base::failed(row);
    return static_cast<std::uint64_t>(row->value_or(0));
}

}  // namespace

base::Result<std::vector<WorkPair>> FileStore::needing_extraction(std::span<const std::string_view> extensions,
                                                                  bool redo, std::int64_t limit) {
    return rows_of<WorkPair, std::string, std::string>(connection_, extraction_selection(extensions, redo), limit);
}

base::Result<std::vector<std::int64_t>> FileStore::extraction_queue(std::span<const std::string_view> extensions,
                                                                    bool redo) {
    return connection_.query_all<std::int64_t>(extraction_rows("f.rowid", extensions, redo) + newest_first +
                                               ", f.rowid DESC");
}

// A file the queue holds without `redo` has no text, or a text read before
// the file's time, a time then later than the oldest reading of any text.
// Those few candidates come from two narrow indexes, where the queue's own
// test reads every row of the catalogue, as each start asks.
const std::string extraction_candidates =
    "SELECT f.rowid AS candidate FROM files f WHERE NOT EXISTS (SELECT 1 FROM file_content c WHERE c.file_id = f.id) "
    "UNION ALL SELECT f.rowid FROM files f WHERE " +
    f_current_device + " AND COALESCE(f.modified_at, 0) > (SELECT MIN(indexed_at) FROM file_content)";

base::Result<bool> FileStore::any_needing_extraction(std::span<const std::string_view> extensions, bool redo) {
    // With `redo` every file of the kinds waits: the walk stops at the first.
    const std::string sql = redo ? extraction_rows("1", extensions, true, files_in_table_order)
                                 : "SELECT 1 FROM (" + extraction_candidates + ") w WHERE EXISTS (" +
                                       extraction_rows("1", extensions, false) + " AND f.rowid = w.candidate)";
    auto row = connection_.query_row<std::int64_t>(sql + " LIMIT 1");
    if (!row) return base::failed(row);
    return row->has_value();
}

base::Result<std::vector<WorkPair>> FileStore::needing_extraction_among(std::span<const std::string_view> extensions,
                                                                        bool redo,
                                                                        std::span<const std::int64_t> rowids) {
    const std::string sql = extraction_rows(work_pair_columns, extensions, redo) + " AND f.rowid = ?1";
    return rows_among<WorkPair, std::string, std::string>(connection_, sql, rowids);
}

base::Result<std::vector<WorkPair>> FileStore::needing_exif_facts(std::string_view extractor, std::int64_t limit) {
    static const std::string sql = without_marker(picture_exts, "exif_read") + newest_first + " LIMIT ?2";
    return rows_of<WorkPair, std::string, std::string>(connection_, sql, extractor, limit);
}

base::Result<std::vector<WorkPair>> FileStore::needing_mail_facts(std::string_view extractor, std::int64_t limit) {
    static const std::string sql = without_marker(mail_exts, "mail_read") + newest_first + " LIMIT ?2";
    return rows_of<WorkPair, std::string, std::string>(connection_, sql, extractor, limit);
}

base::Result<std::vector<WorkPair>> FileStore::needing_speech(std::string_view extractor, std::int64_t retry_after_secs,
                                                              std::int64_t limit) {
    static const std::string sql =
        without_marker(audio_and_video(), "speech_read") +
        " AND NOT EXISTS (SELECT 1 FROM file_fields t WHERE t.file_id = f.id AND t.key = 'speech_tried' "
        "AND t.value_num > ?3)" +
        newest_first + " LIMIT ?2";
    return rows_of<WorkPair, std::string, std::string>(connection_, sql, extractor, limit, now() - retry_after_secs);
}

base::Result<std::vector<OcrItem>> FileStore::needing_ocr(std::int64_t limit, bool redo) {
    static const Forms sql(&ocr_selection);
    return rows_of<OcrItem, std::string, std::string, std::string, bool>(connection_, sql[redo], limit);
}

base::Result<std::vector<EnrichItem>> FileStore::needing_enrichment(std::string_view extractor, std::int64_t limit,
                                                                    EnrichPlace after) {
    return rows_of<EnrichItem, std::string, std::string, stored_text::Text, std::optional<std::string>, std::int64_t,
                   std::optional<std::string>, std::optional<double>, std::optional<double>, bool, std::int64_t,
                   std::int64_t>(connection_, enrichment_selection, extractor, after.modified_at, after.row, limit);
}

base::Result<bool> FileStore::any_needing_enrichment(std::string_view extractor) {
    static const std::string sql = "SELECT 1 " + unclassified_texts + " LIMIT 1";
    auto row = connection_.query_row<std::int64_t>(sql, extractor);
    if (!row) return base::failed(row);
    return row->has_value();
}

base::Result<std::vector<TextPair>> FileStore::needing_text_embedding(std::string_view model, bool redo,
                                                                      std::int64_t limit) {
    static const Forms sql(&text_embedding_selection);
    return rows_of<TextPair, std::string, stored_text::Text>(connection_, sql[redo], model, limit);
}

base::Result<std::vector<TextPair>> FileStore::needing_passages(std::string_view model, bool redo, std::int64_t limit) {
    static const Forms sql(&passages_selection);
    return rows_of<TextPair, std::string, stored_text::Text>(connection_, sql[redo], model, limit);
}

base::Result<std::vector<WorkPair>> FileStore::needing_image_embedding(std::string_view model, bool redo,
                                                                       std::int64_t limit) {
    static const Forms sql(&image_embedding_selection);
    return rows_of<WorkPair, std::string, std::string>(connection_, sql[redo], model, limit);
}

base::Result<std::vector<std::int64_t>> FileStore::text_embedding_queue(std::string_view model, bool redo) {
    return connection_.query_all<std::int64_t>(
        text_embedding_rows("f.rowid", redo, has_text_listed) + text_embedding_order + ", f.rowid DESC", model);
}

base::Result<std::vector<TextPair>> FileStore::needing_text_embedding_among(std::string_view model, bool redo,
                                                                            std::span<const std::int64_t> rowids) {
    const std::string sql = text_embedding_rows("f.id, c.full_text", redo, has_text) + " AND f.rowid = ?2";
    return rows_among<TextPair, std::string, stored_text::Text>(connection_, sql, rowids, model);
}

base::Result<std::vector<std::int64_t>> FileStore::passages_queue(std::string_view model, bool redo) {
    return connection_.query_all<std::int64_t>(
        passages_rows("f.rowid", redo, has_text_listed) + passages_order + ", f.rowid DESC", model);
}

base::Result<std::vector<TextPair>> FileStore::needing_passages_among(std::string_view model, bool redo,
                                                                      std::span<const std::int64_t> rowids) {
    const std::string sql = passages_rows("f.id, c.full_text", redo, has_text) + " AND f.rowid = ?2";
    return rows_among<TextPair, std::string, stored_text::Text>(connection_, sql, rowids, model);
}

base::Result<std::vector<std::int64_t>> FileStore::image_embedding_queue(std::string_view model, bool redo) {
    return connection_.query_all<std::int64_t>(image_embedding_rows("f.rowid", redo) + newest_first + ", f.rowid DESC",
                                               model);
}

base::Result<std::vector<WorkPair>> FileStore::needing_image_embedding_among(std::string_view model, bool redo,
                                                                             std::span<const std::int64_t> rowids) {
    const std::string sql = image_embedding_rows(work_pair_columns, redo) + " AND f.rowid = ?2";
    return rows_among<WorkPair, std::string, std::string>(connection_, sql, rowids, model);
}

base::Result<std::vector<std::int64_t>> FileStore::ocr_queue(bool redo) {
    return connection_.query_all<std::int64_t>(ocr_rows("f.rowid", redo, true) + ocr_order() + ", f.rowid DESC");
}

base::Result<bool> FileStore::any_needing_ocr() {
    static const std::string sql = "SELECT 1 " + ocr_waiting() + " LIMIT 1";
    auto row = connection_.query_row<std::int64_t>(sql);
    if (!row) return base::failed(row);
    return row->has_value();
}

base::Result<std::vector<OcrItem>> FileStore::needing_ocr_among(bool redo, std::span<const std::int64_t> rowids) {
    const std::string sql = ocr_rows(ocr_columns, redo, false) + " AND f.rowid = ?1";
    return rows_among<OcrItem, std::string, std::string, std::string, bool>(connection_, sql, rowids);
}

base::Result<std::uint64_t> FileStore::count_needing_extraction(std::span<const std::string_view> extensions) {
    return count_rows(connection_, extraction_rows("1", extensions, false, files_in_table_order));
}

base::Result<std::uint64_t> FileStore::count_needing_ocr() {
    static const std::string sql = "SELECT 1 " + ocr_waiting();
    return count_rows(connection_, sql);
}

base::Result<std::uint64_t> FileStore::count_needing_enrichment(std::string_view extractor) {
    static const std::string sql = "SELECT 1 " + unclassified_texts;
    return count_rows(connection_, sql, extractor);
}

base::Result<std::uint64_t> FileStore::count_needing_text_embedding(std::string_view model) {
    static const std::string sql = text_embedding_rows("1", false, has_text_listed, files_in_table_order);
    return count_rows(connection_, sql, model);
}

base::Result<std::uint64_t> FileStore::count_needing_image_embedding(std::string_view model) {
    static const std::string sql = image_embedding_rows("1", false);
    return count_rows(connection_, sql, model);
}

}  // namespace korvex::db::file_store

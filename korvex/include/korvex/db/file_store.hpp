#pragma once
// The one writer of the scanner's `files` rows and the one place where every
// later stage of the content pipeline selects its work. A stage's work is
// exactly what its query returns; a stage marks a file done only by writing
// the rows (content, fields, vectors) that make its query stop returning it.
//
// Every query sees only the current device's rows and ends with a limit
// (a batch size, or INT64_MAX to count). Lookups by path are limited to the
// current device too, so another device's copy of the same path is never
// read, stamped or deleted here.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/error_handling.hpp"

namespace korvex::db::file_store {

using error_handling::ProcessingError;
template <class T>
using StoreResult = std::expected<T, ProcessingError>;

// Extension lists of the queues, matched against the tail of the address.
extern const std::array<std::string_view, 10> picture_exts;
extern const std::array<std::string_view, 7> audio_exts;
extern const std::array<std::string_view, 11> video_exts;
extern const std::array<std::string_view, 2> mail_exts;

// What the cataloger knows of a file on disk.
struct FileRecord {
    std::filesystem::path path;  // absolute; stored as displayed (invalid UTF-8 replaced)
    std::string filename;
    std::string parent_dir;
    std::string file_type;
    std::int64_t size_bytes = 0;
    std::int64_t created_at = 0;
    std::int64_t modified_at = 0;
    std::optional<std::string> content_hash;
    bool is_hidden = false;
    std::optional<std::string> repo_url;
};

struct FileTimes {
    std::int64_t modified_at;
    std::int64_t last_scanned_at;
    std::int64_t size_bytes = -1;  // -1 when the row has none
    bool operator==(const FileTimes&) const = default;
};

struct StaleFileRecord {
    std::string path;
    std::int64_t modified_at;
    bool operator==(const StaleFileRecord&) const = default;
};

struct PathAndName {
    std::string path;
    std::string name;
    bool operator==(const PathAndName&) const = default;
};

// A file to work on: its id and its address (path, or uri when there is none).
struct WorkPair {
    std::string id;
    std::string path;
    bool operator==(const WorkPair&) const = default;
};

// A file and its stored text, never blank.
struct TextPair {
    std::string id;
    std::string text;
    bool operator==(const TextPair&) const = default;
};

struct OcrItem {
    std::string id;
    std::string path;
    std::string extension;  // lower-cased; empty when none
    bool has_other_text;    // stored text is not blank and not made by recognition
    bool operator==(const OcrItem&) const = default;
};

// A place in the enrichment queue's order (newest modification first, then
// the latest catalogued): a pass asks for the files after the last it took.
// The default is the head of the queue.
struct EnrichPlace {
    std::int64_t modified_at = std::numeric_limits<std::int64_t>::max();
    std::int64_t row = std::numeric_limits<std::int64_t>::max();
};

struct EnrichItem {
    std::string id;
    std::string path;
    std::string text;  // empty when none
    std::optional<std::string> camera_make;
    std::int64_t content_indexed_at;
    std::optional<std::string> ocr_blocks;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
    bool has_place_name;
    std::int64_t modified_at = 0;  // with row, the file's place in the queue
    std::int64_t row = 0;
    EnrichPlace place() const { return {modified_at, row}; }
    bool operator==(const EnrichItem&) const = default;
};

// Unix seconds; injectable so tests can fix "now".
using UnixClock = std::function<std::int64_t()>;

class FileStore {
public:
    // Borrows the connection for the store's life; owns no cache and no lock.
    explicit FileStore(base::sqlite::Connection& connection, UnixClock now = {});

    // Records a new or changed file of the current device (the `devices` row
    // marked current; none is a permanent error) and answers its id, kept
    // when the path already has a row. The row is replaced whole: its content, full-text
    // entry, fields, tags, vectors and passages go by cascade and its status
    // is 'pending' again, so every stage finds the file anew.
    StoreResult<std::string> upsert_file(const FileRecord& file);
    // As upsert_file for each, the ids in order: the paths without a row,
    // each named once, by one INSERT, the others by one INSERT OR REPLACE. A
    // path given twice is one row with the later facts.
    StoreResult<std::vector<std::string>> upsert_files(std::span<const FileRecord> files);
    // As upsert_files for paths the caller found without a row in the same
    // transaction, each named once: they are not looked up again. A path
    // that has a row fails the statement, writing none of them.
    StoreResult<std::vector<std::string>> insert_files(std::span<const FileRecord> files);
    StoreResult<std::optional<FileTimes>> get_file_metadata(const std::filesystem::path& path);
    // As get_file_metadata for each path, in one statement: each path's row,
    // none where it has none, in the order of `paths`. The paths are views of
    // their bytes, so a batch's paths need not be copied to be asked.
    StoreResult<std::vector<std::optional<FileTimes>>> files_metadata(std::span<const std::string_view> paths);
    StoreResult<void> update_last_scanned(const std::filesystem::path& path);
    // Deletes the row, forgets the members of an archive at the path, and
    // when the file had been hashed marks archives whose listing names it.
    StoreResult<void> mark_deleted(const std::filesystem::path& path);

    // Rows the revalidation pass should look at again (never Photos assets
    // or archive members). No order.
    base::Result<std::vector<StaleFileRecord>> find_stale_files(std::int64_t recent_since,
                                                                std::int64_t recent_scanned_before,
                                                                std::int64_t old_scanned_before, std::int64_t limit);
    // Deletes the rows on disk for which `skip`, given each row's path,
    // answers true, with their archive members; answers how many were chosen.
    base::Result<std::size_t> forget_unread(const std::function<bool(std::string_view)>& skip);
    // The digest of the path rules this device last forgot by, if any; setting
    // none forgets it.
    base::Result<std::optional<std::string>> forgetting_rules();
    base::Result<void> set_forgetting_rules(const std::optional<std::string>& digest);
    base::Result<std::optional<PathAndName>> path_and_name(std::string_view file_id);

    // Text missing or older than the file (all of them with `redo`); newest first.
    base::Result<std::vector<WorkPair>> needing_extraction(std::span<const std::string_view> extensions, bool redo,
                                                           std::int64_t limit);
    // The same queue listed once, as rowids in the same order: a pass that
    // walks it reads each catalogue row once, however long the queue, where
    // asking needing_extraction again after each batch would walk past every
    // file done so far.
    base::Result<std::vector<std::int64_t>> extraction_queue(std::span<const std::string_view> extensions, bool redo);
    // Whether that queue holds any file, asked by one walk that stops at the
    // first: a start over current texts need not list each kind's queue.
    base::Result<bool> any_needing_extraction(std::span<const std::string_view> extensions, bool redo);
    // The files of `rowids` that still need their text, in the order given.
    base::Result<std::vector<WorkPair>> needing_extraction_among(std::span<const std::string_view> extensions,
                                                                 bool redo, std::span<const std::int64_t> rowids);
    base::Result<std::vector<WorkPair>> needing_exif_facts(std::string_view extractor, std::int64_t limit);
    base::Result<std::vector<WorkPair>> needing_mail_facts(std::string_view extractor, std::int64_t limit);
    // Audio and video without a transcript marker, except those tried within
    // the last `retry_after_secs`.
    base::Result<std::vector<WorkPair>> needing_speech(std::string_view extractor, std::int64_t retry_after_secs,
                                                       std::int64_t limit);
    // Pictures and PDFs without text, PDFs with pages without text, archives
    // with scanned members; smallest work first.
    base::Result<std::vector<OcrItem>> needing_ocr(std::int64_t limit, bool redo);
    // Files whose enrichment marker under `extractor` is missing, older than
    // their content or of another version, from `after` on.
    base::Result<std::vector<EnrichItem>> needing_enrichment(std::string_view extractor, std::int64_t limit,
                                                             EnrichPlace after = {});
    // Whether that queue holds any file, asked without walking the files by
    // age: a start over classified files need not walk the whole queue.
    base::Result<bool> any_needing_enrichment(std::string_view extractor);
    base::Result<std::vector<TextPair>> needing_text_embedding(std::string_view model, bool redo, std::int64_t limit);
    // Short files first.
    base::Result<std::vector<TextPair>> needing_passages(std::string_view model, bool redo, std::int64_t limit);
    base::Result<std::vector<WorkPair>> needing_image_embedding(std::string_view model, bool redo,
                                                                std::int64_t limit);

    // The vector and recognition queues walked as extraction's is: listed once
    // as rowids in the queue's order without loading a text, then the listed
    // files that still wait, with what their work reads, in the order given.
    base::Result<std::vector<std::int64_t>> text_embedding_queue(std::string_view model, bool redo);
    base::Result<std::vector<TextPair>> needing_text_embedding_among(std::string_view model, bool redo,
                                                                     std::span<const std::int64_t> rowids);
    base::Result<std::vector<std::int64_t>> passages_queue(std::string_view model, bool redo);
    base::Result<std::vector<TextPair>> needing_passages_among(std::string_view model, bool redo,
                                                               std::span<const std::int64_t> rowids);
    base::Result<std::vector<std::int64_t>> image_embedding_queue(std::string_view model, bool redo);
    base::Result<std::vector<WorkPair>> needing_image_embedding_among(std::string_view model, bool redo,
                                                                      std::span<const std::int64_t> rowids);
    base::Result<std::vector<std::int64_t>> ocr_queue(bool redo);
    // Whether ocr_queue(false) holds any file, asked of the few files that can
    // be in it: a start with nothing to recognise need not walk the catalogue.
    base::Result<bool> any_needing_ocr();
    base::Result<std::vector<OcrItem>> needing_ocr_among(bool redo, std::span<const std::int64_t> rowids);

    // How many files each queue above holds without a limit, counted in SQL
    // so that a large catalogue is never listed just to be measured.
    base::Result<std::uint64_t> count_needing_extraction(std::span<const std::string_view> extensions);
    base::Result<std::uint64_t> count_needing_ocr();
    base::Result<std::uint64_t> count_needing_enrichment(std::string_view extractor);
    base::Result<std::uint64_t> count_needing_text_embedding(std::string_view model);
    base::Result<std::uint64_t> count_needing_image_embedding(std::string_view model);

private:
    std::int64_t now() const;
    // Writes each file of `device` under its id and its path as stored
    // (`paths`): those at `new_places` by one INSERT, those at
    // `replacing_places` by one INSERT OR REPLACE.
    StoreResult<void> write_rows(std::string_view device, std::span<const FileRecord> files,
                                 std::span<const std::string_view> paths, std::span<const std::string> ids,
                                 std::span<const std::size_t> new_places,
                                 std::span<const std::size_t> replacing_places);

    base::sqlite::Connection& connection_;
    UnixClock now_;
};

}  // namespace korvex::db::file_store

#pragma once
// The only writer of extracted text. A reader's text is stored in its
// storable form (NUL characters dropped, secrets masked) with a preview, the
// `holds_secrets` marker follows the masking, and the file's full-text entry
// is rewritten with every change. The same module holds the start-up steps
// that bring text kept by older readers forward.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/stored_text.hpp"

namespace korvex::db::content_store {

using base::sqlite::AsyncConnection;
using base::sqlite::Connection;

inline constexpr std::size_t preview_chars = 500;

// Unix seconds; tests fix it. A reading before 1970 is stored as 0.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

struct Storable {
    std::string text;
    bool masked = false;  // masking changed the text
    bool operator==(const Storable&) const = default;
};

Storable storable_marked(std::string_view text);
// The same for a text given away, made storable in its own storage.
Storable storable_taken(std::string text);

// A reader's text made ready for the writer, away from it: storable and
// packed, with its preview. The text itself is not kept, so a reading that
// waits for the writer holds only its packed form.
struct Prepared {
    stored_text::Packed packed;
    std::string preview;
    bool masked = false;         // masking changed the text
    std::size_t text_bytes = 0;  // the storable text's length
};
Prepared prepared(std::string text);
// The first preview_chars characters (Unicode scalar values, not bytes).
std::string preview_of(std::string_view text);
// Whitespace-separated words (Unicode White_Space).
std::size_t word_count(std::string_view text);

// Recognised text as the recognition service hands it over.
struct RecognisedText {
    std::string text;
    std::string engine;
    std::optional<std::string> blocks;
    std::optional<float> confidence;
};

class ContentStore {
public:
    // Every operation runs as one job and one transaction on the shared
    // read-write connection, so the statements of one operation never
    // interleave with another write, and a row never stands without its entry.
    explicit ContentStore(std::shared_ptr<AsyncConnection> connection, UnixClock now = {});

    // A reader's text replaces the row; recognition columns are cleared.
    base::Result<void> upsert(std::string file_id, std::string text, std::string extraction_type) const;
    // Recognised text replaces the row (inserted when missing).
    base::Result<void> apply_ocr(std::string file_id, RecognisedText recognised) const;
    // Recognised text added to a natively read row; never inserts, never
    // removes the secrets marker, keeps the stored text when the new one is empty.
    base::Result<void> apply_ocr_supplement(std::string file_id, RecognisedText recognised) const;
    base::Result<void> mark_failed(std::string file_id, std::string error) const;
    base::Result<void> mark_indexed(std::string file_id) const;

private:
    template <class Job>
    base::Result<void> run(Job job) const;
    std::int64_t now() const;

    std::shared_ptr<AsyncConnection> connection_;
    UnixClock now_;
};

// The writes of ContentStore::upsert, mark_failed and mark_indexed inside
// the caller's transaction, so that a batch of files is stored at once; the
// text is already storable (made so where it was read, off the writer).
// write_text leaves the full-text entry to the caller (text_index::index_file),
// to be written after the batch's other rows: FTS5 writes its pending entries
// out as a segment at every statement savepoint, and those rows' statements
// open one each, so entries mixed with them cost a segment per file.
base::Result<void> write_text(Connection& connection, std::string_view file_id, const Storable& stored,
                              std::string_view extraction_type, std::int64_t indexed_at);
// The same with the text prepared already, so that packing too happens off
// the writer.
base::Result<void> write_text(Connection& connection, std::string_view file_id, const Prepared& prepared,
                              std::string_view extraction_type, std::int64_t indexed_at);
base::Result<void> write_failed(Connection& connection, std::string_view file_id, std::string_view error);
base::Result<void> write_indexed(Connection& connection, std::string_view file_id);

// Whether this device's file at `path` had secrets masked in its stored text.
base::Result<bool> holds_secrets_at(Connection& connection, std::string_view path);

// ---- start-up steps ----

// Counts the hidden scanned pages of a PDF; never fails (an error counts none).
// Given by the caller so that the PDF is parsed where hostile files are parsed;
// without one the scan step leaves every PDF for a later start.
using HiddenScanCount = std::function<std::size_t(const std::filesystem::path&)>;

inline constexpr std::int64_t scan_check_mark = 1794681621;
inline constexpr std::int64_t scan_check_max_bytes = 30'000'000;
inline constexpr std::string_view masking_version_description =
    "Secrets masked in text kept before 2026-10-30 (korvex::secrets): data only, no table changed";

base::Result<std::size_t> count_words_read_by_ocr(Connection& connection);
base::Result<void> read_again_files_failed_before(Connection& connection);
base::Result<std::size_t> read_again_short_scans_read_before(Connection& connection,
                                                             const HiddenScanCount& hidden_scans);
// `data_folder` holds the database and the pages' Markdown copies; a copy
// whose path leaves it is never read nor written.
base::Result<std::size_t> mask_secrets_kept_before(Connection& connection, const std::filesystem::path& data_folder,
                                                   std::int64_t now);

struct StartupContext {
    std::filesystem::path data_folder;
    HiddenScanCount hidden_scans;
    UnixClock now;
};

// The ten steps in order, the last packing the texts kept before
// (stored_text); the first failure stops them, with that step's description
// as the error's context.
base::Result<void> run_startup_steps(Connection& connection, const StartupContext& context);

}  // namespace korvex::db::content_store

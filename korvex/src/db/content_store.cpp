/*
 * Keeps the text read from files in file_content, with secrets masked, in step with the full-text
 * index and with marker rows in file_fields. The ContentStore methods that take text mask and
 * time-stamp it first, then hand run a job that writes the row, the holds_secrets marker and the
 * index entry in one transaction. The free write_ functions do the row part on a connection the
 * caller supplies, and leave the transaction to that caller. An indexed_at of -1 marks a row to be
 * read again, which is why the clocks here are clamped to 0 or more. run_startup_steps brings rows
 * kept earlier up to date, in a fixed order.
 */
#include "korvex/db/content_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/db/page_copies.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/secrets.hpp"
#include "velk_text/chars.hpp"

namespace korvex::db::content_store {
namespace {

constexpr std::string_view log_target = "korvex::db::content_store";

// Rows of file_content whose file belongs to this device.
constexpr std::string_view this_device_rows =
    "file_id IN (SELECT id FROM files WHERE device_id = (SELECT id FROM devices WHERE is_current = 1))";
// Both halves are needed: apply_ocr_supplement sets ocr_engine but leaves extraction_type as it
// was, so the type alone would miss such rows. The steps that use this leave recognised rows
// alone, since write_text sets the OCR columns to NULL when a text is read again.
constexpr std::string_view not_recognised = "ocr_engine IS NULL AND extraction_type != 'ocr'";
// Spelled so that SQLite picks the index of files not yet indexed, which an
// equality alone does not imply.
constexpr std::string_view failed_files = "index_status != 'indexed' AND index_status = 'failed'";

// Applied by run to whatever error a job ends with. The start-up steps do not pass through here;
// they add the step's description instead.
base::Error database_error(base::Error error) {
    error.message = "Database error: " + error.message;
    return error;
}

// One numeric field of the file, in place of whatever that key held.
base::Result<void> set_number(Connection& connection, std::string_view file_id, std::string_view key, double value,
                              std::string_view extractor) {
    // The conflict branch clears value_text and confidence as well, so a key that held a text or a
    // rated value does not keep parts of it beside the new number.
    auto written = connection.execute(
        "INSERT INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (file_id, key) DO UPDATE SET value_text = NULL, value_num = excluded.value_num, "
        "confidence = NULL, extractor = excluded.extractor",
        file_id, key, value, extractor);
    if (!written) return base::failed(written);
    return {};
}

// The row's presence is the marker: holds_secrets_at tests only that it exists and does not look
// at the 1.
base::Result<void> set_holds_secrets(Connection& connection, std::string_view file_id) {
    return set_number(connection, file_id, "holds_secrets", 1, "secrets_v1");
}

// For writes that replace the whole text. The marker must then go when the new text holds nothing
// to mask, or the file would go on being reported for a secret that is no longer kept.
// apply_ocr_supplement calls set_holds_secrets directly instead, because it may keep the old text.
base::Result<void> follow_masking(Connection& connection, std::string_view file_id, bool masked) {
    if (masked) return set_holds_secrets(connection, file_id);
    auto deleted = connection.execute("DELETE FROM file_fields WHERE file_id = ?1 AND key = 'holds_secrets'", file_id);
    if (!deleted) return base::failed(deleted);
    return {};
}

// A text with its secrets masked, and whether any were found. Found, not
// "changed": the masker also repairs invalid UTF-8, which is no secret.
struct Masked {
    std::string text;
    bool found = false;
};

Masked masked(std::string_view text) {
    auto result = secrets::masked_and_found(text);
    return {std::move(result.text), !result.found.empty()};
}

// Blocks that were absent stay absent and are stored as NULL, distinct from an empty string. The
// found flag is dropped here, so a caller that needs it has to ask masked itself, as
// texts_needing_masks does.
std::optional<std::string> masked_blocks(const std::optional<std::string>& blocks) {
    if (!blocks) return std::nullopt;
    return masked(*blocks).text;
}

// Runs one statement of a step, discarding the change count.
base::Result<void> run_statement(Connection& connection, const std::string& sql) {
    auto done = connection.execute(sql);
    if (!done) return base::failed(done);
    return {};
}

// ---- the masking step's pages ----

// The Markdown copy named by a page, when it lies inside the data folder.
// Absolute names, ".." and links leading out are refused: the name comes
// from the database, and the step rewrites what it names.
std::optional<std::filesystem::path> page_copy_path(const std::filesystem::path& data_folder,
                                                    std::string_view content_path) {
    if (content_path.empty() || data_folder.empty()) return std::nullopt;
    const std::filesystem::path relative(content_path);
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
    if (std::ranges::any_of(relative, [](const auto& part) { return part == ".."; })) return std::nullopt;
    std::error_code error;
    // canonical needs the folder to exist, and fails otherwise, so a missing data folder refuses
    // every name. Both sides are resolved before they are compared; otherwise a data folder that
    // is itself reached through a link would not match its own contents.
    const auto folder = std::filesystem::canonical(data_folder, error);
    if (error) return std::nullopt;
    // The weak form accepts a copy that does not exist yet or any more; reading it then fails in
    // mask_page, which goes on to the snippet.
    const auto resolved = std::filesystem::weakly_canonical(folder / relative, error);
    if (error) return std::nullopt;
    // Compared part by part, not as strings: for the folder /a/data, the path /a/data2/x differs
    // at the third name and is refused, though its text starts with the same characters. A path
    // equal to the folder is refused too, since it names no copy.
    const auto [folder_end, unused] = std::ranges::mismatch(folder, resolved);
    if (folder_end != folder.end() || resolved == folder) return std::nullopt;
    return resolved;
}

// One row of pages as mask_page needs it. content_path is relative to the data folder and goes
// through page_copy_path before it is opened.
struct Page {
    std::int64_t id;
    std::string title;
    std::string snippet;
    std::string content_path;
};

// Masks one page; answers whether anything of it changed.
base::Result<bool> mask_page(Connection& connection, const std::filesystem::path& data_folder, const Page& page) {
    bool content_changed = false;
    if (auto copy = page_copy_path(data_folder, page.content_path)) {
        if (auto content = base::read_file(*copy, page_copies::copy_read_most)) {
            Masked masked_content = masked(*content);
            if (masked_content.found) {
                content_changed = true;
                if (base::write_file_atomic(*copy, masked_content.text)) {
                    // Indexed as the page was first: its words, not the heading and address lines.
                    const std::array<std::optional<std::string>, 2> texts{page.title,
                                                                          page_copies::copy_body(masked_content.text)};
                    auto entry = text_index::write_entry(connection, text_index::pages_fts, page.id, texts);
                    if (!entry) return base::failed(entry);
                }
            }
        }
    }
    // The snippet is masked apart from the copy, since a secret may stand in either one alone. The
    // row is updated if either held one; when both come back without a find, nothing is written
    // and the page is not counted.
    const Masked snippet = masked(page.snippet);
    if (!content_changed && !snippet.found) return false;
    auto updated = connection.execute("UPDATE pages SET snippet = ?1 WHERE id = ?2", snippet.text, page.id);
    if (!updated) return base::failed(updated);
    return true;
}

base::Result<std::size_t> mask_pages(Connection& connection, const std::filesystem::path& data_folder) {
    // The whole list is read before the first page is changed, so the updates do not run under an
    // open walk of the same table.
    auto pages = connection.query_all<std::int64_t, std::string, std::string, std::string>(
        "SELECT id, title, snippet, content_path FROM pages ORDER BY id");
    if (!pages) return base::failed(pages);
    std::size_t changed = 0;
    for (auto& [id, title, snippet, content_path] : *pages) {
        auto page_changed = mask_page(connection, data_folder, Page{id, title, snippet, content_path});
        if (!page_changed) return base::failed(page_changed);
        changed += *page_changed ? 1 : 0;
    }
    return changed;
}

// A row of file_content that held a secret. By the time one is made, text and blocks are already
// masked, and store_masked writes them as they are.
struct KeptText {
    std::string file_id;
    std::string text;
    std::optional<std::string> blocks;
};

// Collects first and writes nothing, so that store_masked does not update file_content while this
// query is still walking it. Unlike most of the start-up steps, it does not ask for this device's
// files: a secret is masked whichever device the row belongs to.
base::Result<std::vector<KeptText>> texts_needing_masks(Connection& connection) {
    std::vector<KeptText> changed;
    auto walked = connection.for_each(
        "SELECT file_id, full_text, ocr_blocks FROM file_content "
        "WHERE COALESCE(full_text, '') != '' OR ocr_blocks IS NOT NULL",
        [&changed](const base::sqlite::Statement& row) -> base::Result<void> {
            auto file_id = row.get<std::string>(0);
            if (!file_id) return base::failed(file_id);
            auto text = stored_text::read(row, 1);
            if (!text) return base::failed(text);
            auto blocks = row.get<std::optional<std::string>>(2);
            if (!blocks) return base::failed(blocks);
            // A row can get here with a NULL text, because blocks alone are enough for the query;
            // it is masked as an empty string.
            Masked masked_text = masked(text->value_or(""));
            const bool blocks_found = *blocks && masked(**blocks).found;
            // One find in either the text or the blocks is enough to rewrite both. Rows without
            // one are dropped at once, so only the changed texts stay in memory.
            if (!masked_text.found && !blocks_found) return {};
            changed.push_back({std::move(*file_id), std::move(masked_text.text), masked_blocks(*blocks)});
            return {};
        });
    if (!walked) return base::failed(walked);
    return changed;
}

// Expects a transaction opened by the caller, as the row, its marker and its index entry have to
// change together. mask_secrets_kept_before holds one around all the rows.
base::Result<void> store_masked(Connection& connection, const KeptText& kept, std::int64_t now) {
    // full_text holds either plain text or a packed blob. Both forms are bound, and COALESCE takes
    // the text when there is one and the blob when it is NULL. That is why other queries here ask
    // for typeof(full_text) = 'text' before searching in the column.
    const stored_text::Packed packed = stored_text::pack(kept.text);
    auto updated = connection.execute(
        "UPDATE file_content SET full_text = COALESCE(?2, ?6), preview_text = ?3, ocr_blocks = ?4, indexed_at = ?5 "
        "WHERE file_id = ?1",
        kept.file_id, packed.text(), preview_of(kept.text), kept.blocks, now, packed.blob());
    if (!updated) return base::failed(updated);
    if (auto marked = set_holds_secrets(connection, kept.file_id); !marked) return marked;
    // index_file is given only the file's id, not its text, so it has to come after the row is
    // written. The same order holds in each writer below.
    return text_index::index_file(connection, kept.file_id);
}

}  // namespace

// Clamped so that a clock set before 1970 cannot give a negative time: -1 in indexed_at means
// "read again", and the start-up steps skip values below 0.
std::int64_t system_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Storable storable_marked(std::string_view text) { return storable_taken(std::string(text)); }

// NULs go before the masking, not after. A secret with a NUL in its middle, such as "ab\0cd", is
// then seen whole as "abcd"; in the other order it could pass the masker in two halves and be
// joined afterwards.
Storable storable_taken(std::string text) {
    std::erase(text, '\0');
    auto result = secrets::masked_and_found_owned(std::move(text));
    return {std::move(result.text), !result.found.empty()};
}

// Does the costly part of a write, masking and packing, without a connection, so a caller can
// finish it before opening a transaction and pass the result to write_text. text_bytes is the size
// of the masked text before packing, not what the column takes.
Prepared prepared(std::string text) {
    Storable storable = storable_taken(std::move(text));
    return {.packed = stored_text::pack(storable.text),
            .preview = preview_of(storable.text),
            .masked = storable.masked,
            .text_bytes = storable.text.size()};
}

// Cuts after whole characters, not bytes. In "héllo" the é takes two bytes, so after two
// characters end is 3 and the cut falls behind it. A text shorter than preview_chars is taken
// whole, and an empty one gives an empty preview.
std::string preview_of(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t chars = 0; chars < preview_chars && end < text.size(); ++chars) {
        end += base::next_utf8(text, end).length;
    }
    return base::to_valid_utf8(text.substr(0, end));
}

// Counts the places where a word starts, so runs of spaces and spaces at either end add nothing.
// In "a  bc", a makes it 1, the two spaces only clear in_word, b makes it 2 and c adds none.
// next_char moves at forward, which is why the loop has no step of its own.
std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const bool space = velk_text::is_space(velk_text::next_char(text, at));
        words += (!space && !in_word) ? 1 : 0;
        in_word = !space;
    }
    return words;
}

ContentStore::ContentStore(std::shared_ptr<AsyncConnection> connection, UnixClock now)
    : connection_(std::move(connection)), now_(std::move(now)) {}

// An empty clock function falls back to the system's. The clamp is repeated here because a
// supplied clock may return a negative time, and -1 would mark a fresh row as one to be read
// again.
std::int64_t ContentStore::now() const { return std::max<std::int64_t>(0, now_ ? now_() : system_unix_seconds()); }

// One transaction a job: a row and its full-text entry are written together
// or not at all, which lets an open trust the indexes it finds in step.
template <class Job>
base::Result<void> ContentStore::run(Job job) const {
    // The job is captured by reference, so call_wait may return only once the job has run.
    auto done = connection_->call_wait([&job](Connection& connection) -> base::Result<void> {
        // An immediate transaction takes SQLite's write lock at the start. A job that had to
        // upgrade from reading to writing could be turned away halfway by another writer.
        auto transaction = connection.begin_immediate();
        if (!transaction) return base::failed(transaction);
        if (auto written = job(connection); !written) return written;
        // The merge has to follow the commit: the job's rows are then already stored, and a failed
        // merge can be logged and passed over without losing them.
        if (auto committed = transaction->commit(); !committed) return committed;
        // The job is done: an index left unmerged only costs searches a little.
        if (auto merged = text_index::merge_some(connection); !merged) {
            base::log::warn(log_target, "the text index was not merged: {}", merged.error().message);
        }
        return {};
    });
    if (!done) return std::unexpected(database_error(std::move(done.error())));
    return {};
}

base::Result<void> ContentStore::upsert(std::string file_id, std::string text, std::string extraction_type) const {
    // Captures are evaluated when the lambda is made, so the masking and the time stamp are done
    // before run opens the transaction, and the write lock is not held over them. The writers for
    // OCR text do the same.
    return run([file_id = std::move(file_id), stored = storable_taken(std::move(text)),
                type = std::move(extraction_type), indexed_at = now()](Connection& connection) -> base::Result<void> {
        if (auto written = write_text(connection, file_id, stored, type, indexed_at); !written) return written;
        return text_index::index_file(connection, file_id);
    });
}

// The recognised text replaces whatever was kept, and the type becomes 'ocr'. Because the old text
// is gone, the marker follows the new text in both directions, set or deleted.
base::Result<void> ContentStore::apply_ocr(std::string file_id, RecognisedText recognised) const {
    return run([file_id = std::move(file_id), stored = storable_taken(std::move(recognised.text)),
                engine = std::move(recognised.engine), blocks = masked_blocks(recognised.blocks),
                confidence = recognised.confidence, indexed_at = now()](Connection& connection) -> base::Result<void> {
        const std::string preview = preview_of(stored.text);
        const stored_text::Packed packed = stored_text::pack(stored.text);
        auto updated = connection.execute(
            "UPDATE file_content SET full_text = COALESCE(?2, ?8), preview_text = ?3, extraction_type = 'ocr', "
            "ocr_engine = ?4, ocr_blocks = ?5, ocr_confidence = ?6, indexed_at = ?7 WHERE file_id = ?1",
            file_id, packed.text(), preview, engine, blocks, confidence, indexed_at, packed.blob());
        if (!updated) return base::failed(updated);
        // SQLite counts matched rows even when their values stay the same, so 0 means that the
        // file has no row yet. The insert then makes one from the same values.
        if (*updated == 0) {
            auto inserted = connection.execute(
                "INSERT INTO file_content (file_id, full_text, preview_text, extraction_type, ocr_engine, "
                "ocr_blocks, ocr_confidence, indexed_at) VALUES (?1, COALESCE(?2, ?8), ?3, 'ocr', ?4, ?5, ?6, ?7)",
                file_id, packed.text(), preview, engine, blocks, confidence, indexed_at, packed.blob());
            if (!inserted) return base::failed(inserted);
        }
        if (auto marker = follow_masking(connection, file_id, stored.masked); !marker) return marker;
        return text_index::index_file(connection, file_id);
    });
}

// Adds recognition to a text that was read another way: extraction_type stays, and only ocr_engine
// tells that OCR took part. A file without a row in file_content gets none here, unlike in
// apply_ocr.
base::Result<void> ContentStore::apply_ocr_supplement(std::string file_id, RecognisedText recognised) const {
    return run([file_id = std::move(file_id), stored = storable_taken(std::move(recognised.text)),
                engine = std::move(recognised.engine), blocks = masked_blocks(recognised.blocks),
                confidence = recognised.confidence, indexed_at = now()](Connection& connection) -> base::Result<void> {
        const stored_text::Packed packed = stored_text::pack(stored.text);
        // ?7 is true when the recognised text is empty. The kept text then stays, while the
        // engine, blocks, confidence and time are still recorded; otherwise an empty result would
        // wipe a text that had been read properly.
        auto updated = connection.execute(
            "UPDATE file_content SET full_text = CASE WHEN ?7 THEN full_text ELSE COALESCE(?2, ?8) END, "
            "ocr_engine = ?3, ocr_blocks = ?4, ocr_confidence = ?5, indexed_at = ?6 WHERE file_id = ?1",
            file_id, packed.text(), engine, blocks, confidence, indexed_at, stored.text.empty(), packed.blob());
        if (!updated) return base::failed(updated);
        // The marker is only ever added here. With an empty result stored.masked is false although
        // the kept text may hold masked secrets, so deleting the marker on false would lose it.
        if (stored.masked) {
            if (auto marker = set_holds_secrets(connection, file_id); !marker) return marker;
        }
        return text_index::index_file(connection, file_id);
    });
}

base::Result<void> ContentStore::mark_failed(std::string file_id, std::string error) const {
    return run([file_id = std::move(file_id), error = std::move(error)](Connection& connection) {
        return write_failed(connection, file_id, error);
    });
}

base::Result<void> ContentStore::mark_indexed(std::string file_id) const {
    return run([file_id = std::move(file_id)](Connection& connection) { return write_indexed(connection, file_id); });
}

// For a caller that has a masked text but has not packed it. It builds the same Prepared as
// prepared() does, without masking a second time.
base::Result<void> write_text(Connection& connection, std::string_view file_id, const Storable& stored,
                              std::string_view extraction_type, std::int64_t indexed_at) {
    return write_text(connection, file_id,
                      Prepared{.packed = stored_text::pack(stored.text),
                               .preview = preview_of(stored.text),
                               .masked = stored.masked,
                               .text_bytes = stored.text.size()},
                      extraction_type, indexed_at);
}

// Writes the row and the marker but not the index entry. The caller has to call
// text_index::index_file afterwards in the same transaction, as upsert does, or searches would go
// on finding the old words.
base::Result<void> write_text(Connection& connection, std::string_view file_id, const Prepared& prepared,
                              std::string_view extraction_type, std::int64_t indexed_at) {
    const stored_text::Packed& packed = prepared.packed;
    // On conflict the OCR columns are set to NULL, because they describe the text that is being
    // replaced. This also brings the row back under not_recognised.
    auto written = connection.execute(
        "INSERT INTO file_content (file_id, full_text, preview_text, extraction_type, indexed_at) "
        "VALUES (?1, COALESCE(?2, ?6), ?3, ?4, ?5) ON CONFLICT (file_id) DO UPDATE SET full_text = excluded.full_text, "
        "preview_text = excluded.preview_text, extraction_type = excluded.extraction_type, "
        "indexed_at = excluded.indexed_at, ocr_engine = NULL, ocr_confidence = NULL, ocr_blocks = NULL",
        file_id, packed.text(), prepared.preview, extraction_type, indexed_at, packed.blob());
    if (!written) return base::failed(written);
    return follow_masking(connection, file_id, prepared.masked);
}

// Leaves file_content untouched, so a text read earlier survives a later failure. The 'reader_v1'
// recorded here matters at start-up: read_again_files_failed_before passes over failures with that
// name and picks up those with another or none.
base::Result<void> write_failed(Connection& connection, std::string_view file_id, std::string_view error) {
    auto status =
        connection.execute("UPDATE files SET index_status = 'failed', index_error = ?2 WHERE id = ?1", file_id, error);
    if (!status) return base::failed(status);
    return set_number(connection, file_id, "read_failed", static_cast<double>(system_unix_seconds()), "reader_v1");
}

// Undoes both halves of write_failed. A read_failed row left behind under an older reader's name
// would have the file's text marked to be read again at a later start.
base::Result<void> write_indexed(Connection& connection, std::string_view file_id) {
    auto status =
        connection.execute("UPDATE files SET index_status = 'indexed', index_error = NULL WHERE id = ?1", file_id);
    if (!status) return base::failed(status);
    auto field = connection.execute("DELETE FROM file_fields WHERE file_id = ?1 AND key = 'read_failed'", file_id);
    if (!field) return base::failed(field);
    return {};
}

// Answers false for a path that is not known as well as for one without the marker. The same path
// may stand under several devices, so only the current one's row counts.
base::Result<bool> holds_secrets_at(Connection& connection, std::string_view path) {
    auto found = connection.query_row<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM file_fields ff JOIN files f ON f.id = ff.file_id "
        "WHERE ff.key = 'holds_secrets' AND f.path = ?1 "
        "AND f.device_id = (SELECT id FROM devices WHERE is_current = 1))",
        path);
    if (!found) return base::failed(found);
    return found->value_or(0) != 0;
}

// ---- start-up steps ----

base::Result<std::size_t> count_words_read_by_ocr(Connection& connection) {
    // The texts are gathered first and the transaction opened afterwards, so the write lock is
    // held only for the inserts. All the texts picked are in memory at once; the missing
    // word_count keeps that to files not yet counted. INDEXED BY makes SQLite refuse the query if
    // the index is missing, rather than fall back to a full walk.
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    auto walked = connection.for_each(
        // Which rows were recognised is told from the index; only their texts
        // are read, and only their files looked up: a set of the device's
        // files would be built from every file each start.
        "SELECT file_id, full_text FROM file_content INDEXED BY idx_content_read_when WHERE (ocr_engine IS NOT NULL OR "
        "extraction_type = 'ocr') AND NOT EXISTS (SELECT 1 FROM file_fields WHERE file_fields.file_id = "
        "file_content.file_id AND key = 'word_count') AND EXISTS (SELECT 1 FROM files WHERE files.id = "
        "file_content.file_id AND files.device_id = (SELECT id FROM devices WHERE is_current = 1))",
        [&rows](const base::sqlite::Statement& row) -> base::Result<void> {
            auto file_id = row.get<std::string>(0);
            if (!file_id) return base::failed(file_id);
            auto text = stored_text::read(row, 1);
            if (!text) return base::failed(text);
            rows.emplace_back(std::move(*file_id), std::move(*text));
            return {};
        });
    if (!walked) return base::failed(walked);
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    for (const auto& [file_id, text] : rows) {
        // A NULL text is stored with a count of 0. The row has to be written even then, as its
        // presence keeps the file out of the next start's walk. OR IGNORE leaves a count alone
        // that is already there.
        auto inserted = connection.execute(
            "INSERT OR IGNORE INTO file_fields (file_id, key, value_num, extractor) "
            "VALUES (?1, 'word_count', ?2, 'extract_v1')",
            file_id, static_cast<std::int64_t>(word_count(text.value_or(""))));
        if (!inserted) return base::failed(inserted);
    }
    if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    return rows.size();
}

base::Result<void> read_again_files_failed_before(Connection& connection) {
    // Gives failures that have no record one under 'reader_v0', so that the second statement can
    // find them all in file_fields. NOT EXISTS makes it repeatable: at the next start the record
    // is there and nothing is added.
    auto recorded =
        run_statement(connection,
                      "INSERT INTO file_fields (file_id, key, value_num, extractor) "
                      "SELECT id, 'read_failed', 0, 'reader_v0' FROM files WHERE " +
                          std::string(failed_files) +
                          " AND NOT EXISTS "
                          "(SELECT 1 FROM file_fields WHERE file_fields.file_id = files.id AND key = 'read_failed')");
    if (!recorded) return recorded;
    // Driven by the failures' own index entries (every failure has its
    // number), and the device asked of those rows alone, so a start with
    // none walks neither the texts nor the files.
    return run_statement(connection,
                         "UPDATE file_content SET indexed_at = -1 WHERE file_id IN (SELECT file_id FROM file_fields "
                         "WHERE key = 'read_failed' AND value_num IS NOT NULL AND extractor IS NOT 'reader_v1') "
                         "AND indexed_at >= 0 AND " +
                             std::string(not_recognised) +
                             " AND EXISTS (SELECT 1 FROM files WHERE files.id = file_content.file_id AND "
                             "files.device_id = (SELECT id FROM devices WHERE is_current = 1))");
}

base::Result<std::size_t> read_again_short_scans_read_before(Connection& connection,
                                                             const HiddenScanCount& hidden_scans) {
    // Without a PDF reader nothing can be checked, and marking would be for good.
    if (!hidden_scans) return 0;
    auto candidates = connection.query_all<std::string, std::string, std::optional<std::int64_t>>(
        "SELECT f.id, f.path, f.size_bytes FROM files f JOIN file_content c ON c.file_id = f.id "
        "WHERE f.device_id = (SELECT id FROM devices WHERE is_current = 1) AND lower(f.file_extension) = 'pdf' "
        "AND c.extraction_type = 'pdf_native' AND c.indexed_at BETWEEN 0 AND ?1 AND c.ocr_engine IS NULL "
        "AND substr(f.uri, 1, 10) != 'archive://' AND NOT EXISTS (SELECT 1 FROM file_fields "
        "WHERE file_fields.file_id = f.id AND key = 'scan_checked') ORDER BY f.rowid",
        scan_check_mark);
    if (!candidates) return base::failed(candidates);
    std::size_t read_again = 0;
    for (const auto& [id, path, size] : *candidates) {
        // A file of unknown size counts as small and is looked into. A larger one is not opened,
        // because small is tested first, but it is still recorded as checked below.
        const bool small = !size || *size <= scan_check_max_bytes;
        if (small && hidden_scans(path) > 0) {
            // No scan_checked row is written in this branch. The -1 alone keeps the file out of
            // this query until it has been read again.
            auto marked = connection.execute("UPDATE file_content SET indexed_at = -1 WHERE file_id = ?1", id);
            if (!marked) return base::failed(marked);
            ++read_again;
            continue;
        }
        // Records that nothing was hidden, so the PDF is not opened again at each start. No
        // transaction is opened for the loop, so files settled before a failure keep their result.
        auto checked = connection.execute(
            "INSERT OR IGNORE INTO file_fields (file_id, key, value_num, extractor) "
            "VALUES (?1, 'scan_checked', ?2, 'scan_check_v1')",
            id, scan_check_mark);
        if (!checked) return base::failed(checked);
    }
    return read_again;
}

base::Result<std::size_t> mask_secrets_kept_before(Connection& connection, const std::filesystem::path& data_folder,
                                                   std::int64_t now) {
    // The row for version 8 in schema_version says that this work is finished. It is asked before
    // anything else, as the work walks every kept text and page.
    auto done = connection.query_row<std::int64_t>("SELECT EXISTS (SELECT 1 FROM schema_version WHERE version = 8)");
    if (!done) return base::failed(done);
    if (done->value_or(0) != 0) return 0;

    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto texts = texts_needing_masks(connection);
    if (!texts) return base::failed(texts);
    for (const auto& kept : *texts) {
        if (auto stored = store_masked(connection, kept, now); !stored) return base::failed(stored);
    }
    auto pages = mask_pages(connection, data_folder);
    if (!pages) return base::failed(pages);
    // Written in the same transaction as the masked rows: if a step before the commit fails, the
    // version is not recorded and the next start goes through the texts again.
    auto version =
        connection.execute("INSERT INTO schema_version (version, applied_at, description) VALUES (8, ?1, ?2)", now,
                           masking_version_description);
    if (!version) return base::failed(version);
    if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    return texts->size() + *pages;
}

// Meant to be run at each start. Steps that mark rows look only at times of 0 or more and set -1,
// so a marked row is not picked twice, and steps that add fields look for files still lacking
// them.
base::Result<void> run_startup_steps(Connection& connection, const StartupContext& context) {
    const std::string device = std::string(this_device_rows);
    const std::string plain = std::string(not_recognised);
    // Read once, so the masking and the packing stamp what they change with the same time.
    const std::int64_t now = std::max<std::int64_t>(0, context.now ? context.now() : system_unix_seconds());
    struct Step {
        std::string_view description;
        std::function<base::Result<void>()> run;
    };
    // Rows are picked through the index of read times, so a start reads the
    // texts of the rows a step changes, not every text.
    const std::string by_read_time = "UPDATE file_content INDEXED BY idx_content_read_when SET indexed_at = -1 WHERE ";
    // Building the list runs nothing: each entry owns its finished SQL and is executed only when
    // the loop below reaches it.
    auto statement = [&connection](std::string sql) {
        return [&connection, sql = std::move(sql)] { return run_statement(connection, sql); };
    };
    // Steps that report how many rows they changed are fitted to the common type here; the count
    // is dropped and an error is passed on.
    auto discard = [](auto result) -> base::Result<void> {
        if (!result) return base::failed(result);
        return {};
    };
    // The order carries meaning. Words of OCR texts are counted before the rows missing their
    // fields, and that later step skips recognised rows. The upper bounds limit a step to older
    // readings: a txt_read row at 1792900000 is still looked at, one at 1792900001 is not. The
    // search for a NUL casts to BLOB so that bytes are compared, and asks for typeof 'text' first,
    // because a packed text may hold zero bytes of its own.
    const std::array<Step, 10> steps{{
        {"mark files read before as indexed",
         statement("UPDATE files SET index_status = 'indexed' WHERE index_status != 'indexed' AND "
                   "index_status = 'pending' "
                   "AND EXISTS (SELECT 1 FROM file_content WHERE file_content.file_id = files.id)")},
        {"read again texts read in the wrong encoding",
         statement(by_read_time + "extraction_type = 'txt_read' AND indexed_at BETWEEN 0 AND 1792900000 AND " + device +
                   " AND typeof(full_text) = 'text' AND instr(full_text, char(65533)) > 0")},
        {"read again texts cut by a NUL",
         statement(by_read_time + "indexed_at BETWEEN 0 AND 1792930000 AND " + plain + " AND " + device +
                   " AND typeof(full_text) = 'text' AND instr(CAST(full_text AS BLOB), x'00') > 0")},
        {"read again archives for the documents inside",
         statement(by_read_time + "extraction_type = 'archive_extract' AND indexed_at BETWEEN 0 AND 1792935149 AND " +
                   device)},
        {"count the words OCR read", [&] { return discard(count_words_read_by_ocr(connection)); }},
        {"read again rows missing their fields",
         statement(by_read_time + "indexed_at BETWEEN 0 AND 1792933196 AND " + plain + " AND " + device +
                   " AND NOT EXISTS (SELECT 1 FROM file_fields "
                   "WHERE file_fields.file_id = file_content.file_id AND key = 'word_count')")},
        {"read again files an older reader failed on", [&] { return read_again_files_failed_before(connection); }},
        {"read again short scans for Vision",
         [&] { return discard(read_again_short_scans_read_before(connection, context.hidden_scans)); }},
        {"mask secrets in text kept before",
         [&] { return discard(mask_secrets_kept_before(connection, context.data_folder, now)); }},
        // Last: the steps above look for older texts in the form they were kept in.
        {"pack texts kept before", [&] { return discard(stored_text::pack_texts_kept_before(connection, now)); }},
    }};
    // The first failure ends the run, since later steps count on the earlier ones. What earlier
    // steps committed stays, and the next start begins again from the top.
    for (const auto& step : steps) {
        if (auto done = step.run(); !done) return std::unexpected(std::move(done.error()).context(step.description));
    }
    return {};
}

}  // namespace korvex::db::content_store

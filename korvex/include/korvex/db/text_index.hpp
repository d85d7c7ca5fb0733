#pragma once
// The contentless full-text indexes of korvex.db: file_content_fts over the
// text of files, marks_fts over the person's words on pages, pages_fts over
// kept pages, file_names_fts over the names of files and folder_names_fts over
// their folders (each folder once, in file_folders). They hold no
// copy of the text, and SQLite cannot apply the text rule in a trigger, so
// whoever writes a source row writes its entry here, as the row's texts
// segmented by velk_text; a trigger removes it with the row. Names are indexed
// as stored, by three-character pieces, so triggers write their entries too.
//
// bring_forward makes an opened database consistent: it replaces an index of
// an older form (one that kept a copy of the text, had other columns or lacks
// the prefix lists it is declared with), empties an index that
// fails FTS5's integrity check, drops entries whose row is gone, writes the
// entries rows lack, and rewrites them all when the text-rule version stored
// in PRAGMA user_version is older than text_rule (the pages' it only empties).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::db::text_index {

// The version of the text rule the entries were written with. Raise it with
// any change to velk_text's fold, segment or list of unspaced scripts.
inline constexpr std::int64_t text_rule = 2;

struct IndexedTable {
    std::string_view name;    // the FTS5 table
    std::string_view source;  // the table whose rows the entries stand for
    std::string_view key;     // the source column that is the entry's rowid
    std::span<const std::string_view> columns;  // index columns = source columns read, in order
    bool segmented = true;  // entries hold the texts segmented by velk_text; otherwise as stored
    // FTS5's automerge setting every open keeps on the index; none leaves FTS5's own.
    std::optional<std::int64_t> automerge{};
    // The prefix lengths FTS5 keeps lists for, as the schema declares them
    // (its "prefix = '...'" option); an index declared without them is of an
    // older form. None when the index keeps no prefix lists.
    std::string_view prefix{};
};

namespace detail {
inline constexpr std::array<std::string_view, 3> file_content_columns{"full_text", "doc_title", "doc_author"};
inline constexpr std::array<std::string_view, 1> marks_columns{"body"};
inline constexpr std::array<std::string_view, 2> pages_columns{"title", "content"};
inline constexpr std::array<std::string_view, 1> file_names_columns{"filename"};
inline constexpr std::array<std::string_view, 1> folder_names_columns{"folder"};
}  // namespace detail

// Merged only when asked: see merge_some. Search reads a question's words of
// four characters or more also as prefixes, and a prefix without a list of
// its own merges the lists of every word it begins ("file"* took 13 times
// "file"). FTS5 reads a prefix list only for a prefix of the list's length:
// the shortest prefixes begin the most words, and longer lists would cost
// more index than they save.
inline constexpr IndexedTable file_content_fts{.name = "file_content_fts",
                                               .source = "file_content",
                                               .key = "rowid",
                                               .columns = detail::file_content_columns,
                                               .automerge = 0,
                                               .prefix = "4 5"};
inline constexpr IndexedTable marks_fts{"marks_fts", "marks", "rowid", detail::marks_columns};
// Pages keep their words in Markdown files, so only the browsing code writes
// their entries (browsing::write_missing_entries after bring_forward or mend
// emptied them); bring_forward never writes one.
inline constexpr IndexedTable pages_fts{"pages_fts", "pages", "id", detail::pages_columns};
// Triggers write these entries; bring_forward writes those an older database lacks.
// A catalogue commits a segment or more of names with every batch, and
// FTS5's merges of four segments at a time rewrote each name again and again
// (about 7 % of a first catalogue's writing): these merge sixteen at a time,
// and a name is a few pieces looked up in each segment.
inline constexpr std::int64_t name_automerge = 16;
inline constexpr IndexedTable file_names_fts{.name = "file_names_fts",
                                             .source = "files",
                                             .key = "rowid",
                                             .columns = detail::file_names_columns,
                                             .segmented = false,
                                             .automerge = name_automerge};
inline constexpr IndexedTable folder_names_fts{.name = "folder_names_fts",
                                               .source = "file_folders",
                                               .key = "rowid",
                                               .columns = detail::folder_names_columns,
                                               .segmented = false,
                                               .automerge = name_automerge};
inline constexpr std::array<IndexedTable, 5> indexed_tables{file_content_fts, marks_fts, pages_fts, file_names_fts,
                                                            folder_names_fts};

// A files row's folder as the schema's index on files computes it: the path
// less the file name when it ends in "/" and the name, else the whole path.
// Cut as bytes, which for a UTF-8 path is the same folder, found without
// counting the path's characters.
inline constexpr std::string_view file_folder =
    "CASE WHEN substr(CAST(path AS BLOB), -length(CAST(filename AS BLOB)) - 1) = CAST('/' || filename AS BLOB) "
    "THEN CAST(substr(CAST(path AS BLOB), 1, length(CAST(path AS BLOB)) - length(CAST(filename AS BLOB))) AS TEXT) "
    "ELSE path END";

using Connection = base::sqlite::Connection;

// Writes the file's file_content_fts entry from its file_content row; a file
// without a row writes nothing.
base::Result<void> index_file(Connection& connection, std::string_view file_id);

// Replaces the entry `rowid` of `index` with one built from `texts`, one per
// column (absent: NULL), each segmented when the index is. Runs inside the caller's transaction
// when one is open. A count of texts other than the index's columns is
// SQLite's range error.
base::Result<void> write_entry(Connection& connection, const IndexedTable& index, std::int64_t rowid,
                               std::span<const std::optional<std::string>> texts);

// Brings the indexes forward after `schema` (the engine schema's text) has
// run; answers the number of entries written. Several connections may run it
// at once: the repairs take the write lock and the entries are written in
// short transactions, so none fails and none holds the others out for long.
// It opens its own transactions, so the caller must have none open.
base::Result<std::uint64_t> bring_forward(Connection& connection, std::string_view schema);
// The same for korvex.db's own schema, as every open of it runs, less
// FTS5's integrity check: that reads the whole index (over a second on a
// large catalogue), so it is left to mend, off the start-up path. The pass
// walks every index, so it runs only when the schema cookie or the text rule
// differs from those text_index_forward kept at the last finished pass:
// since then every writer has written each row and its entry in one
// transaction and triggers removed entries with their rows. An open that
// skips it only drops the folders no file is in any more.
base::Result<void> bring_forward(Connection& connection);
// bring_forward for korvex.db with the integrity check, whatever was kept: an
// unsound index is emptied and its entries written again, as after a death.
// Answers the entries written.
base::Result<std::uint64_t> mend(Connection& connection);

// file_content_fts merges its segments only when asked (FTS5's automerge is
// 0 on it; bring_forward and mend keep each index's setting): merged inside a writer's commit, a
// large index wrote tens of megabytes of log in one commit. Whoever commits
// entries to it runs merge_some after the commit, outside any transaction: up
// to merge_steps steps of about merge_step_pages pages each, each its own
// short transaction, so the log can be checkpointed between them. Stops early
// once a step finds nothing to merge; work left over is taken up by the next
// call, and the steps allow several times what a batch of texts needs.
inline constexpr int merge_steps = 16;
inline constexpr int merge_step_pages = 256;
base::Result<void> merge_some(Connection& connection);

// Whether FTS5's integrity check passes on the index; never fails.
bool sound(Connection& connection, const IndexedTable& index);

// Resets the index to a freshly created empty one of the same declaration,
// through its shadow tables: the virtual table itself stays, and with it the
// triggers and statements that name it.
base::Result<void> empty_unsound(Connection& connection, const IndexedTable& index);

// The schema text without its PRAGMA statements, which cannot run inside a
// transaction and have run already.
std::string without_pragmas(std::string_view schema);

}  // namespace korvex::db::text_index

#pragma once
// Why a catalogued file has no readable text: the facts read per file, the
// rule that turns them into a reason, and the count of all files by reason
// for the engine's status report. The search store applies the same
// statement and rule to a search's hits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/search/records.hpp"

namespace korvex::search::unread {

using search::UnreadReason;

struct UnreadRow {
    std::string index_status;
    std::string extension;  // lower case, no dot; empty when unknown
    std::optional<std::string> extraction_type;  // absent: no file_content row
    std::optional<std::string> ocr_engine;
    bool has_text = false;  // the stored text, trimmed, is not empty

    bool operator==(const UnreadRow&) const = default;
};

// SQL: whether the file `fc` (file_content, joined) has no text beyond white
// space, or no row. SQLite's TRIM takes only spaces by default, which would
// count a text of line breaks as text. Texts run to megabytes, so the blank
// ones are listed by the partial index idx_content_blank, whose condition is
// the inner one here word for word: the test then reads no text.
#define KORVEX_TEXT_IS_BLANK                                                                              \
    "(fc.file_id IS NULL OR fc.file_id IN (SELECT file_id FROM file_content WHERE "                            \
    "TRIM(COALESCE(full_text, ''), char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, " \
    "8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) = ''))"
inline constexpr std::string_view text_is_blank = KORVEX_TEXT_IS_BLANK;

// Six columns: the file id, then the fields of UnreadRow.
inline constexpr std::string_view unread_sql =
    "SELECT f.id, f.index_status, COALESCE(f.file_extension, ''), fc.extraction_type, fc.ocr_engine, "
    "NOT " KORVEX_TEXT_IS_BLANK
    " FROM files f LEFT JOIN file_content fc INDEXED BY idx_content_reading "
    "ON fc.file_id = f.id";
#undef KORVEX_TEXT_IS_BLANK

// One row of unread_sql; a column of the wrong type is the database error.
base::Result<std::pair<std::string, UnreadRow>> decode(const base::sqlite::Statement& row);

// None when the file has text and has not failed.
std::optional<UnreadReason> classify(const UnreadRow& row);

// Every device's files without text (or failed), counted by reason in a fixed
// order (failed, waiting for recognition, not yet extracted, no reader,
// recognition found nothing, nothing to read); reasons that count 0 are left out.
base::Result<std::vector<std::pair<UnreadReason, std::uint64_t>>> counts(base::sqlite::Connection& connection);

}  // namespace korvex::search::unread

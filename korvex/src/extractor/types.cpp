/*
 * Maps a file extension to the name of the extraction that handles it. Pictures are tested first,
 * then a table is searched from top to bottom, and whatever is left counts as text to read. A
 * separate list says which extensions are known plain text.
 */
#include "korvex/extractor/types.hpp"

#include <algorithm>
#include <array>

#include "korvex/db/archive_members.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/file_types.hpp"

namespace korvex::extractor {
namespace {

using Extensions = std::span<const std::string_view>;

// Compares exactly, so "PDF" or ".pdf" does not match the "pdf" entry.
bool listed(Extensions extensions, std::string_view extension) {
    return std::ranges::find(extensions, extension) != extensions.end();
}

// The table rows hold spans over these arrays, not copies, so the arrays need static storage.
constexpr std::string_view pdf[] = {"pdf"};
constexpr std::string_view doc[] = {"doc"};
constexpr std::string_view docx[] = {"docx"};
constexpr std::string_view spreadsheet[] = {"xls", "xlsx", "xlsb", "ods"};
constexpr std::string_view pptx[] = {"pptx"};
constexpr std::string_view mail[] = {"eml", "emlx"};
constexpr std::string_view iwork[] = {"key", "pages", "numbers"};
constexpr std::string_view ppt[] = {"ppt"};
constexpr std::string_view onenote[] = {"one"};
constexpr std::string_view epub[] = {"epub"};
constexpr std::string_view mobi[] = {"mobi", "azw", "azw3"};

struct Row {
    Extensions extensions;
    std::string_view type;
};

// In table order: the first row listing the extension decides. Pictures come
// before it (a test, not a list) and "txt_read" after it.
const std::array<Row, 14> rows{{
    {db::file_store::audio_exts, "audio_extract"},
    {db::file_store::video_exts, "video_extract"},
    {db::archive_members::archive_exts, "archive_extract"},
    {pdf, "pdf_native"},
    {doc, "doc_extract"},
    {docx, "docx_extract"},
    {spreadsheet, "xlsx_extract"},
    {pptx, "pptx_extract"},
    {mail, "email_parse"},
    {iwork, "iwork_spotlight"},
    {ppt, "ppt_spotlight"},
    {onenote, "onenote_parse"},
    {epub, "epub_parse"},
    {mobi, "mobi_parse"},
}};

// Counts from the front of text_file_exts, so the order there matters: an entry inserted among the
// first 52 pushes the last of them out. The list must hold at least 52 entries.
constexpr std::size_t plain_text_count = 52;

}  // namespace

std::span<const std::string_view> plain_text_extensions() {
    return std::span(file_types::text_file_exts).first(plain_text_count);
}

bool is_plain_text_extension(std::string_view extension) { return listed(plain_text_extensions(), extension); }

// The fallback does not ask is_plain_text_extension(), so "txt_read" alone does not mean the
// extension is a known text one.
std::string_view extraction_type_for(std::string_view extension) {
    if (file_types::is_image_extension(extension)) return "ocr";
    for (const auto& row : rows) {
        if (listed(row.extensions, extension)) return row.type;
    }
    return "txt_read";
}

}  // namespace korvex::extractor

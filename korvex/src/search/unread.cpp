/*
 * Explains why indexed files have no searchable text and counts them by reason. Each row of the
 * shared query is decoded into an UnreadRow, classified, and tallied in a map, which is then
 * written out in a fixed report order. The first failure to decode or read ends the count with
 * that error.
 */
#include "korvex/search/unread.hpp"

#include <array>
#include <map>

#include <fmt/format.h>

#include "korvex/file_types.hpp"

namespace korvex::search::unread {

namespace {

// Setting bit 0x20 lower-cases an ASCII letter ('P' 0x50 becomes 'p' 0x70), so any mix of case
// matches. The extension must come without its dot.
bool is_pdf(std::string_view extension) {
    return extension.size() == 3 && (extension[0] | 0x20) == 'p' && (extension[1] | 0x20) == 'd' &&
           (extension[2] | 0x20) == 'f';
}

// This list also decides what is reported: a reason missing here would be tallied but left out of
// the result.
constexpr std::array<UnreadReason, 6> report_order{UnreadReason::extraction_failed, UnreadReason::waiting_for_ocr,
                                                   UnreadReason::not_yet_extracted, UnreadReason::no_reader,
                                                   UnreadReason::ocr_found_nothing, UnreadReason::nothing_to_read};

}  // namespace

// Columns are taken by position, so their order and types must match the select list of the query
// that produced the row.
base::Result<std::pair<std::string, UnreadRow>> decode(const base::sqlite::Statement& row) {
    auto columns =
        row.row<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>, bool>();
    if (!columns) return base::failed(columns);
    auto& [id, status, extension, extraction_type, engine, has_text] = *columns;
    return std::pair{std::move(id), UnreadRow{std::move(status), std::move(extension), std::move(extraction_type),
                                              std::move(engine), has_text}};
}

// The order of the tests matters. A failed status wins even when text exists, and any other file
// with text is not unread. An extracted "PDF" without text is waiting for OCR while no engine is
// recorded, and counts as OCR having found nothing once one is.
std::optional<UnreadReason> classify(const UnreadRow& row) {
    if (row.index_status == "failed") return UnreadReason::extraction_failed;
    if (row.has_text) return std::nullopt;
    if (!row.extraction_type) {
        return file_types::extractor_serves(row.extension) ? UnreadReason::not_yet_extracted : UnreadReason::no_reader;
    }
    if (row.ocr_engine) return UnreadReason::ocr_found_nothing;
    if (file_types::is_image_extension(row.extension) || is_pdf(row.extension)) return UnreadReason::waiting_for_ocr;
    return UnreadReason::nothing_to_read;
}

base::Result<std::vector<std::pair<UnreadReason, std::uint64_t>>> counts(base::sqlite::Connection& connection) {
    const std::string sql = fmt::format("{} WHERE {} OR f.index_status = 'failed'", unread_sql, text_is_blank);
    std::map<UnreadReason, std::uint64_t> tally;
    auto walked = connection.for_each(sql, [&tally](const base::sqlite::Statement& statement) -> base::Result<void> {
        auto decoded = decode(statement);
        if (!decoded) return base::failed(decoded);
        if (const auto reason = classify(decoded->second)) ++tally[*reason];
        return {};
    });
    if (!walked) return base::failed(walked);
    std::vector<std::pair<UnreadReason, std::uint64_t>> result;
    for (const UnreadReason reason : report_order) {
        // Reasons with no files are left out rather than listed with zero.
        if (const auto found = tally.find(reason); found != tally.end()) result.emplace_back(reason, found->second);
    }
    return result;
}

}  // namespace korvex::search::unread

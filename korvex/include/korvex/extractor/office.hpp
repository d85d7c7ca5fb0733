#pragma once
// Office documents to plain text: Word paragraphs, spreadsheet cells and
// presentation slides with their notes. Each reader keeps no state and bounds
// what a hostile package can make it inflate.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "korvex/extractor/zip_entries.hpp"

namespace korvex::extractor::docx {

// One line per top-level paragraph: the text of its direct runs, run together.
// Tables, hyperlinks and tracked changes add nothing.
base::Result<std::string> extract_docx_blocking(std::string_view bytes, const zip::Limits& limits = {});
// The same, reading the parts straight from the file: pictures and media
// in the package are never loaded.
base::Result<std::string> extract_docx(const std::filesystem::path& path, const zip::Limits& limits = {});

}  // namespace korvex::extractor::docx

namespace korvex::extractor::xlsx {

// A sheet is skipped like an unreadable one when its used range spans more
// cells than this (its spaces alone would exhaust memory), when it holds more
// values than max_sheet_values (repeat counts can multiply a few cells) or
// when its values or its text outgrow the reading's text limit.
inline constexpr std::uint64_t max_range_cells = std::uint64_t{1} << 24;
inline constexpr std::uint64_t max_sheet_values = std::uint64_t{1} << 22;

// Every sheet's used range, row by row: each cell's text and a space, a
// newline after each row. The format follows the extension (exact case);
// any other extension tries each format in turn. XLSX, XLSB, XLS (Excel 5
// and later) and ODS are read.
base::Result<std::string> extract_xlsx_blocking(const std::filesystem::path& path, const zip::Limits& limits = {});

// The shortest decimal that reads back as `value`, never in exponent form.
std::string number_text(double value);

}  // namespace korvex::extractor::xlsx

namespace korvex::extractor::pptx {

// Slides in number order, then notes pages in number order, each page's
// paragraphs one per line and pages apart by a blank line.
base::Result<std::string> extract_pptx_bytes(std::string_view bytes, const zip::Limits& limits = {});
// The same, reading the slides straight from the file.
base::Result<std::string> extract_pptx(const std::filesystem::path& path, const zip::Limits& limits = {});

}  // namespace korvex::extractor::pptx

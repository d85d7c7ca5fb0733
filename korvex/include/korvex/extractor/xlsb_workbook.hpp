#pragma once
// The binary parts of XLSB workbooks (Excel 2007 and later): each part is a
// run of records whose type and size are written in one to four bytes of
// seven bits, with strings as UTF-16. A record or string that claims more
// bytes than its part holds makes the part damaged; nothing of it is used.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::extractor::xlsb {

// The relationship ids of the workbook part's sheets, in workbook order.
base::Result<std::vector<std::string>> sheet_relationships(std::string_view name, std::string_view part);

// The shared-string table, in index order.
base::Result<std::vector<std::string>> shared_strings(std::string_view name, std::string_view part);

// Takes each cell that holds a value, in stored order; an error it answers
// ends the reading with that error.
using CellSink = std::function<base::Result<void>(std::uint32_t row, std::uint32_t col, std::string text)>;

// The cells of a sheet part as the spreadsheet reader shows them: numbers in
// their shortest form, "true" or "false", error literals, strings. An unknown
// error code or a shared string past the table makes the sheet unreadable.
base::Result<void> read_cells(std::string_view name, std::string_view part, const std::vector<std::string>& strings,
                              const CellSink& sink);

}  // namespace korvex::extractor::xlsb

#pragma once
// The cells of legacy Excel workbooks (BIFF8, written by Excel 97 to 2003 and
// by most tools that still save .xls, and BIFF5, written by Excel 5 and 95),
// as the texts the spreadsheet reader shows: numbers in their shortest form,
// booleans, error literals, strings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::extractor::xls {

struct CellText {
    std::uint32_t row;
    std::uint32_t col;
    std::string text;
    bool operator==(const CellText&) const = default;
};

struct Worksheet {
    std::string name;
    base::Result<std::vector<CellText>> cells;  // the error of a sheet that cannot be read
};

// The worksheets of the workbook stream, in workbook order. A sheet holding
// more than `max_values` values is unreadable. Encrypted workbooks and those
// older than BIFF5 are refused.
base::Result<std::vector<Worksheet>> read_workbook(std::string_view stream, std::size_t max_values);

// Values that XLSB workbooks store the same way.
// The literal of a cell error code ("#DIV/0!"); none for an unknown code.
std::optional<std::string> error_literal(std::uint8_t code);
// An RK number: 30 bits of a double or of an integer, maybe divided by 100.
double rk_value(std::uint32_t rk);
// UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(std::u16string_view units);

}  // namespace korvex::extractor::xls

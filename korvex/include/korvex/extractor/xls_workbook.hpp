#pragma once
// The cells of legacy Excel workbooks (BIFF8, written by Excel 97 to 2003 and
// by most tools that still save .xls, and BIFF5, written by Excel 5 and 95),
// as the texts the spreadsheet reader shows: numbers in their shortest form,
// booleans, error literals, strings.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What one sheet may hold before it is unreadable: a string repeated in
// many cells would otherwise multiply a small stream many times over.
struct SheetLimits {
    std::size_t values;
    std::size_t text_bytes;  // of its values' text together
};

// Takes each worksheet as soon as it is read, so one is held at a time; an
// error it answers ends the reading with that error.
using SheetSink = std::function<base::Result<void>(Worksheet)>;

// The worksheets of the workbook stream, in workbook order. Encrypted
// workbooks and those older than BIFF5 are refused.
base::Result<void> read_workbook(std::string_view stream, const SheetLimits& limits, const SheetSink& sink);

// Values that XLSB workbooks store the same way.
// The literal of a cell error code ("#DIV/0!"); none for an unknown code.
std::optional<std::string> error_literal(std::uint8_t code);
// An RK number: 30 bits of a double or of an integer, maybe divided by 100.
double rk_value(std::uint32_t rk);
// UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(std::u16string_view units);

}  // namespace korvex::extractor::xls
